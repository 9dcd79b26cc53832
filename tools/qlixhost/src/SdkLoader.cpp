/*
 * Opens a shared library with dlopen, looks up the twelve sdkv_ symbols into a CSdkvTable, and
 * passes the table to qlixctl_SetSdkvTable only when every lookup succeeded. On failure the error
 * holds the dlerror text, the name of the last symbol that was missing, or the control library's
 * refusal.
 */
#include "SdkLoader.h"

#include <dlfcn.h>

#include "qlixctl/qlixctl.h"

bool CSdkLoader::Use(const std::string& path, std::string* error) {
    // Kept loaded for the life of the process: the controls call into it to the end.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = why ? why : ("cannot load " + path);
        return false;
    }
    CSdkvTable table;
    bool all = true;
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        if (fn == nullptr) {
            *error = path + " has no " + name;
            all = false;
        }
    };
    bind(table.Init, "sdkv_Init");
    bind(table.UnInit, "sdkv_UnInit");
    bind(table.CreateUi, "sdkv_CreateUi");
    bind(table.DeleteUi, "sdkv_DeleteUi");
    bind(table.Login, "sdkv_login");
    bind(table.Logout, "sdkv_logout");
    bind(table.Netmsg, "sdkv_netmsg");
    bind(table.WindowMsg, "sdkv_windowmsg");
    bind(table.GetInfos, "sdkv_GetInfos");
    bind(table.SetInfos, "sdkv_SetInfos");
    bind(table.RegistIntCallback, "sdkv_RegistIntCallback");
    bind(table.RegistMessage, "sdkv_RegistMessage");
    if (!all) return false;
    if (!qlixctl_SetSdkvTable(&table)) {
        *error = "the control library refused the table";
        return false;
    }
    return true;
}
