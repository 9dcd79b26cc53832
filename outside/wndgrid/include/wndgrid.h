// The video window manager of a group: lays out the video windows inside the
// group's video parent window, hands them out to streams and takes them back,
// draws each window's top bar with its marks, and reports clicks to the group.
#ifndef QLIX_WNDGRID_H
#define QLIX_WNDGRID_H

#include <stdint.h>

#include "sdkrecords.h"

// Describes a window request: the manager fills up to 16 window handles.
struct WGM_WindowRequest {
    int32_t* pHandles;     // the 16 handles of the request block
    int32_t nZero;         // always 0
    uint8_t nCount;        // windows wanted, 1 to 16
    uint8_t bMulti;        // 1: a multi-window request
};

// Failure codes.
#define WGM_E_BADHANDLE 0x80060000u    // no such manager or window, or a setting that is no JSON object with "PARAM"
#define WGM_E_BADPARAM 0x80060001u     // argument or setting member out of range or of the wrong kind
#define WGM_E_NOWINDOW 0x80F00019u     // not enough free windows in the layout shown

// Events reported to the group (CCallbackInterface::Event, source 3, reply kind 3).
#define WGM_EVENT_CLOSEVIDEO 0x100007   // a video window was closed; transaction number = its task's
#define WGM_EVENT_SELCHANGE 0x100008    // another window was selected

// Layouts besides the plain window counts 1, 4, 8, 9, 16, 24, 25, 36, 48, 49, 64.
#define WGM_LAYOUT_TWO 2000     // two windows side by side
#define WGM_LAYOUT_ONE_PLUS_TWO 2001  // one large window with a column of two small ones at its right

extern "C" {
// Takes the maximum window count (1..64): layouts with more windows are refused.
int32_t WGM_SetVideoCount(const OCX_BASECONFIG* config);
// The audio output state of the SDK: while it is not 0, sound marks cannot be switched on.
int32_t WGM_set_sound_state(uint32_t soundState);
// A manager inside videoParent (a platform window handle); returns its handle (> 0) or -1.
// Its windows belong to the calling thread.
int32_t WGM_Create(void* videoParent, int32_t groupId, CCallbackInterface* group);
// Null text: lay the windows out again over the video parent's client area.
// Otherwise a JSON setting {"PARAM":{...}} with "COLORS" (array of {"PARNAME","COLORV"};
// "VIDEOTOPBARBG" is the top bar colour as 0x00BBGGRR) and "VIDEOWINDOW" (layout code).
int32_t WGM_UpdateWindow(int32_t handle, const char* text);
// Hands out request->nCount free windows of the layout shown, starting at the selected one.
int32_t WGM_GetAWindow(int32_t handle, const videosdk_cmd_info* cmd, WGM_WindowRequest* request);
int32_t WGM_FreeAWindow(int32_t handle, int32_t window);
// mode 1: sound mark (window 0: the group's sound, shown on the selected window);
// mode 2: recording mark. on: 1 or 0.
int32_t WGM_ControlByCmd(int32_t handle, int32_t window, int32_t mode, int32_t on);
int32_t WGM_Delete(int32_t handle);
// The layout shown; fills windows[] with the video windows in layout order (at most capacity).
int32_t WGM_GetLayout(int32_t handle, int32_t* windows, int32_t capacity);
// The selected video window, or 0.
int32_t WGM_GetSelected(int32_t handle);
}

#endif
