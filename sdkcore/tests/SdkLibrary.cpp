/*
 * Copies the library into a private temporary folder, with an optional settings file beside it.
 * Load opens that copy and looks up each sdkv entry point into the matching public function
 * pointer. Unload closes the handle, and the destructor calls it.
 */
#include "SdkLibrary.h"

#include <dlfcn.h>

#include <filesystem>

namespace fs = std::filesystem;

SdkLibrary::SdkLibrary(const char* settingsText) {
    if (settingsText) {
        testsupport::writeFile(SettingsPath(), settingsText);
    }
    fs::copy_file(QLIX3_LIBRARY, folder_.file("libqlix3.so"));
}

SdkLibrary::~SdkLibrary() { Unload(); }

bool SdkLibrary::Load() {
    // RTLD_NOW makes unresolved dependencies fail here rather than at first call, and RTLD_LOCAL
    // keeps this copy's symbols out of the global namespace.
    handle_ = dlopen(folder_.file("libqlix3.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        return false;
    }
    auto bind = [this](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle_, name));
        return fn != nullptr;
    };
    // The && chain stops at the first missing symbol, leaving later pointers untouched while the
    // handle stays open until Unload.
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
