// Another implementation of the SDK entry points for the controls: a shared
// library that exports the twelve sdkv_ functions (for tests and tools).
#pragma once

#include <string>

class CSdkLoader {
public:
    // Loads the library and hands its functions to the control library;
    // false with the reason.
    static bool Use(const std::string& path, std::string* error);
};
