// The SDK core's entry points: a host starts the SDK, creates one group per
// video area, logs in to media servers, passes JSON commands and window
// settings, and registers where events go.
#ifndef QLIX_SDKV_H
#define QLIX_SDKV_H

#include <stdint.h>

#include "sdkrecords.h"

// What the host receives for one event. The text lives only during the delivery.
struct videosdk_event_info {
    int32_t nCode;       // event code (answers to commands carry the command code + 0x200000)
    int32_t nTransNo;    // the host's transaction number when the SDK knows it, else the SDK's
    const char* pText;   // NUL-terminated JSON text, or null
    int32_t nTextLen;    // characters of pText without its NUL
    int32_t nValue;      // 3 for events of the decoder side and the SDK's own reports, else 0
    int32_t nReplyKind;
    int32_t nServerId;
};

// Data types of a delivery.
#define SDKV_DATA_SERVER 0x10001000u  // media server answers and the SDK's error events
#define SDKV_DATA_LOCAL 0x10001004u   // decoder side, connection, close and download reports

// A callback gets a pointer to this pair; a registered window message gets it as lParam.
struct videosdk_delivery {
    uint32_t nDataType;
    const videosdk_event_info* pEvent;
};

// A host callback receives its user pointer and the address of the delivery pair
// (a videosdk_delivery).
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
