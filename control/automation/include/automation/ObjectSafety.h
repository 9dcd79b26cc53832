// Whether an object may be scripted by untrusted callers with untrusted data,
// and the rules a control answers the question by.
#pragma once

#include <cstdint>

#include "automation/Unknown.h"

namespace automation {

inline constexpr CGuid IID_IObjectSafety{0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};

enum : uint32_t {
    INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1,
    INTERFACESAFE_FOR_UNTRUSTED_DATA = 2,
};

class IObjectSafety : public IUnknown {
public:
    virtual HRESULT GetInterfaceSafetyOptions(const CGuid& iid, uint32_t* supported, uint32_t* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(const CGuid& iid, uint32_t optionSetMask, uint32_t enabledOptions) = 0;
};

// The rules of a control that is safe for scripting on every interface it has:
// - Get: both options (3) are supported and enabled; the result is the owner's
//   answer to QueryInterface(iid) (E_NOINTERFACE when it lacks the interface).
// - Set: E_NOINTERFACE when the owner lacks the interface; S_OK when the mask
//   is below 4 and the requested options equal mask & enabled & 3, that is
//   when the caller asks for exactly the options it names, all of which are
//   on; E_FAIL for anything else (more options, or turning one off).
// Null output pointers give E_POINTER.
class CObjectSafetyRules {
public:
    static constexpr uint32_t kSupported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    static constexpr uint32_t kEnabled = kSupported;

    static HRESULT Get(IUnknown* owner, const CGuid& iid, uint32_t* supported, uint32_t* enabled);
    static HRESULT Set(IUnknown* owner, const CGuid& iid, uint32_t optionSetMask, uint32_t enabledOptions);
};

}  // namespace automation
