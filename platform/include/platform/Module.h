// Paths of loaded modules and of the running program.
#pragma once

#include <string>

namespace platform {

// Full path of the shared object (or executable) that contains the address.
std::string ModulePathOf(const void* address);
// Directory part of a path up to its last slash (without the slash).
std::string DirectoryOf(const std::string& path);
// Full path of the running executable.
std::string ExecutablePath();

}  // namespace platform
