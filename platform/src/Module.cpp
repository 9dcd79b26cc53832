/*
 * Finds files on disk for the running code. ModulePathOf asks the dynamic loader which loaded
 * object holds an address and resolves that object's path to a canonical one. DirectoryOf cuts off
 * the last path component, and ExecutablePath reads the program's own path from /proc. Each
 * returns an empty string when it has no answer.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform {

std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
        return {};
    }
    char resolved[PATH_MAX];
    // If realpath cannot resolve the loader's name, that name is returned unchanged.
    if (realpath(info.dli_fname, resolved) != nullptr) return resolved;
    return info.dli_fname;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return {};
    if (slash == 0) return path.substr(0, 1);  // the root keeps its slash
    return path.substr(0, slash);
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned count n.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, size_t(n));
}

}  // namespace platform
