// Late-bound calls: a member is found by name, then called by DISPID with
// typed arguments.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "automation/TypeInfo.h"
#include "automation/Unknown.h"
#include "automation/Variant.h"

namespace automation {

inline constexpr CGuid IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Invoke flags (the values of the Windows DISPATCH_ flags).
enum : uint16_t {
    DISPATCH_METHOD = 1,
    DISPATCH_PROPERTYGET = 2,
    DISPATCH_PROPERTYPUT = 4,
};

class IDispatch : public IUnknown {
public:
    // The description of the interface; it lives as long as the object's module.
    virtual HRESULT GetTypeInfo(const CTypeInfo** out) = 0;
    virtual HRESULT GetIDsOfNames(std::string_view name, DISPID* out) = 0;
    // args in the order of the parameters (not reversed as in DISPPARAMS); for a
    // property put the value comes last. On DISP_E_TYPEMISMATCH or
    // DISP_E_OVERFLOW *argErr is the index of the argument at fault.
    virtual HRESULT Invoke(DISPID dispid, uint16_t flags, const std::vector<CVariant>& args, CVariant* result,
                           uint32_t* argErr) = 0;
};

}  // namespace automation
