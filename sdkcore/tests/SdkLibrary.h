// Loads a private copy of libqlix3.so from a folder of the test's own, so each
// test decides what settings file the library finds beside itself when it loads.
#pragma once

#include <string>

#include "sdkv.h"
#include "testsupport/TempDir.h"

class SdkLibrary {
public:
    // Makes a fresh folder, writes settingsText (if not null) as ocxsetting.ini
    // and copies the library there; call Load() to load it.
    explicit SdkLibrary(const char* settingsText);
    ~SdkLibrary();
    SdkLibrary(const SdkLibrary&) = delete;
    SdkLibrary& operator=(const SdkLibrary&) = delete;

    bool Load();
    void Unload();
    const std::string& Folder() const { return folder_.path(); }
    std::string SettingsPath() const { return folder_.file("ocxsetting.ini"); }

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

private:
    testsupport::TempDir folder_{"qlix3-test"};
    void* handle_ = nullptr;
};
