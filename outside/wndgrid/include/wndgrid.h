// The video window manager of a group: lays out the video windows inside the
// group's video parent window, hands them out to streams and takes them back.
#ifndef QLIX_WNDGRID_H
#define QLIX_WNDGRID_H

#include <stdint.h>

#include "sdkrecords.h"

// Describes a window request: the manager fills up to 16 window handles.
struct WGM_WindowRequest {
    int32_t* pHandles;     // the 16 handles of the request block
    int32_t nZero;         // always 0
    uint8_t nCount;        // windows wanted
    uint8_t bMulti;        // 1: a multi-window request
};

// Failure codes.
#define WGM_E_BADHANDLE 0x80060000u    // no such manager or window
#define WGM_E_NOWINDOW 0x80F00019u     // every window is in use
#define WGM_E_BADPARAM 0x80060001u     // argument out of range

extern "C" {
int32_t WGM_SetVideoCount(const OCX_BASECONFIG* config);
int32_t WGM_set_sound_state(uint32_t soundState);
// A manager inside videoParent (a platform window handle); returns its handle (> 0) or -1.
int32_t WGM_Create(void* videoParent, int32_t groupId, CCallbackInterface* group);
int32_t WGM_UpdateWindow(int32_t handle, const char* text);
int32_t WGM_GetAWindow(int32_t handle, const videosdk_cmd_info* cmd, WGM_WindowRequest* request);
int32_t WGM_FreeAWindow(int32_t handle, int32_t window);
int32_t WGM_ControlByCmd(int32_t handle, int32_t window, int32_t mode, int32_t on);
int32_t WGM_Delete(int32_t handle);
// The layout in use (window count or special code) and the windows it shows.
int32_t WGM_GetLayout(int32_t handle, int32_t* windows, int32_t capacity);
}

#endif
