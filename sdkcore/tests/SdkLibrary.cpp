#include "SdkLibrary.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

SdkLibrary::SdkLibrary(const char* settingsText) {
    std::string pattern = fs::temp_directory_path().string() + "/qlix3-test-XXXXXX";
    if (mkdtemp(pattern.data())) {
        folder_ = pattern;
    }
    if (settingsText) {
        std::ofstream(SettingsPath()) << settingsText;
    }
    fs::copy_file(QLIX3_LIBRARY, folder_ + "/libqlix3.so");
}

SdkLibrary::~SdkLibrary() {
    Unload();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

bool SdkLibrary::Load() {
    handle_ = dlopen((folder_ + "/libqlix3.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        return false;
    }
    auto bind = [this](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle_, name));
        return fn != nullptr;
    };
    return bind(Init, "sdkv_Init") && bind(UnInit, "sdkv_UnInit") && bind(CreateUi, "sdkv_CreateUi") &&
           bind(DeleteUi, "sdkv_DeleteUi") && bind(Login, "sdkv_login") && bind(Logout, "sdkv_logout") &&
           bind(Netmsg, "sdkv_netmsg") && bind(WindowMsg, "sdkv_windowmsg") &&
           bind(GetInfos, "sdkv_GetInfos") && bind(SetInfos, "sdkv_SetInfos") &&
           bind(RegistIntCallback, "sdkv_RegistIntCallback") && bind(RegistMessage, "sdkv_RegistMessage");
}

void SdkLibrary::Unload() {
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}
