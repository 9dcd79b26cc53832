// Common base through which the user-interface group objects of every library
// are deleted.
#pragma once

class CUiRoot {
public:
    CUiRoot() = default;
    virtual ~CUiRoot() = default;
};
