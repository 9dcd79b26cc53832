// The SDK entry points the control calls, as a table: by default the exports
// of libqlix3.so; a test or a host may put another implementation in their place
// before the first control is created.
#pragma once

#include "sdkv.h"

struct CSdkvTable {
    decltype(&sdkv_Init) Init = nullptr;
    decltype(&sdkv_UnInit) UnInit = nullptr;
    decltype(&sdkv_CreateUi) CreateUi = nullptr;
    decltype(&sdkv_DeleteUi) DeleteUi = nullptr;
    decltype(&sdkv_login) Login = nullptr;
    decltype(&sdkv_logout) Logout = nullptr;
    decltype(&sdkv_netmsg) Netmsg = nullptr;
    decltype(&sdkv_windowmsg) WindowMsg = nullptr;
    decltype(&sdkv_GetInfos) GetInfos = nullptr;
    decltype(&sdkv_SetInfos) SetInfos = nullptr;
    decltype(&sdkv_RegistIntCallback) RegistIntCallback = nullptr;
    decltype(&sdkv_RegistMessage) RegistMessage = nullptr;

    // True when every entry is set.
    bool Complete() const {
        return Init && UnInit && CreateUi && DeleteUi && Login && Logout && Netmsg && WindowMsg && GetInfos &&
               SetInfos && RegistIntCallback && RegistMessage;
    }
};
