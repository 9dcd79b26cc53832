// The SDK core's entry points: a host starts the SDK, creates one group per
// video area, logs in to media servers, passes JSON commands and window
// settings, and registers where events go.
#ifndef QLIX_SDKV_H
#define QLIX_SDKV_H

#include <stdint.h>

#include "sdkrecords.h"

// A host callback receives its user pointer and the address of the delivery pair
// {data type, address of the delivered event}.
typedef int32_t (*SDKV_EVENT_CALLBACK)(void* user, void* delivery);

#ifdef __cplusplus
extern "C" {
#endif

int32_t sdkv_Init(void);
int32_t sdkv_UnInit(void);
// parent: a window handle of the host; returns the new group identifier or -1.
int32_t sdkv_CreateUi(void* parent);
int32_t sdkv_DeleteUi(int32_t groupId);
int32_t sdkv_login(videosdk_userinfo* user);
int32_t sdkv_logout(int32_t groupId, int32_t serverId);
int32_t sdkv_netmsg(const videosdk_cmd_info* cmd);
int32_t sdkv_windowmsg(int32_t groupId, const char* text, int32_t unusedLength);
int32_t sdkv_GetInfos(int32_t type, void* buffer);
int32_t sdkv_SetInfos(int32_t type, const char* text, int32_t groupId);
int32_t sdkv_RegistIntCallback(void* user, SDKV_EVENT_CALLBACK callback, int32_t groupId);
int32_t sdkv_RegistMessage(void* window, uint32_t message, uint32_t wParam, int32_t groupId);

#ifdef __cplusplus
}
#endif

#endif
