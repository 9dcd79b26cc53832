/*
 * Maps an HRESULT to a readable name for logs. Known codes get their symbolic name; any other code
 * gets its hex value.
 */
#include "automation/HResult.h"

#include <cstdio>

namespace automation {

const char* ResultName(HRESULT hr) {
    switch (hr) {
        case S_OK: return "S_OK";
        case S_FALSE: return "S_FALSE";
        case E_NOTIMPL: return "E_NOTIMPL";
        case E_NOINTERFACE: return "E_NOINTERFACE";
        case E_POINTER: return "E_POINTER";
        case E_FAIL: return "E_FAIL";
        case E_UNEXPECTED: return "E_UNEXPECTED";
        case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
        case E_INVALIDARG: return "E_INVALIDARG";
        case DISP_E_MEMBERNOTFOUND: return "DISP_E_MEMBERNOTFOUND";
        case DISP_E_TYPEMISMATCH: return "DISP_E_TYPEMISMATCH";
        case DISP_E_UNKNOWNNAME: return "DISP_E_UNKNOWNNAME";
        case DISP_E_BADVARTYPE: return "DISP_E_BADVARTYPE";
        case DISP_E_EXCEPTION: return "DISP_E_EXCEPTION";
        case DISP_E_OVERFLOW: return "DISP_E_OVERFLOW";
        case DISP_E_BADPARAMCOUNT: return "DISP_E_BADPARAMCOUNT";
        case CLASS_E_NOAGGREGATION: return "CLASS_E_NOAGGREGATION";
        case CLASS_E_CLASSNOTAVAILABLE: return "CLASS_E_CLASSNOTAVAILABLE";
        // Both symbols share one value, so one case covers both and the name printed is always
        // SELFREG_E_TYPELIB.
        case SELFREG_E_TYPELIB: return "SELFREG_E_TYPELIB";  // also CONNECT_E_NOCONNECTION
        case SELFREG_E_CLASS: return "SELFREG_E_CLASS";
        default: break;
    }
    // Each thread has its own buffer, so concurrent calls don't overwrite each other's text. The
    // pointer stays valid only until the same thread's next call with an unknown code.
    thread_local char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace automation
