/*
 * Implements a small variant holding a 32-bit signed, 16-bit or 32-bit unsigned integer, or a wide
 * string. All three integer kinds are stored as one int64_t alternative, so accessors and
 * ChangeType read a single type. The As* accessors return 0 or an empty string when the variant
 * holds another type. ChangeType converts between the integer kinds with range checks.
 */
#include "automation/Variant.h"

#include <limits>

#include "platform/TextCodec.h"

namespace automation {

// VT_EMPTY and any value not listed fall through to "VARIANT".
const char* VarTypeName(VarType type) {
    switch (type) {
        case VT_I4: return "long";
        case VT_UI2: return "unsigned short";
        case VT_UI4: return "unsigned long";
        case VT_BSTR: return "BSTR";
        case VT_VOID: return "void";
        case VT_EMPTY: break;
    }
    return "VARIANT";
}

CVariant CVariant::I4(int32_t value) {
    CVariant v;
    v.m_type = VT_I4;
    // Widening to int64_t keeps every UI4 value non-negative, which the range checks in ChangeType
    // rely on.
    v.m_value = int64_t(value);
    return v;
}

CVariant CVariant::UI2(uint16_t value) {
    CVariant v;
    v.m_type = VT_UI2;
    v.m_value = int64_t(value);
    return v;
}

CVariant CVariant::UI4(uint32_t value) {
    CVariant v;
    v.m_type = VT_UI4;
    v.m_value = int64_t(value);
    return v;
}

CVariant CVariant::Bstr(std::wstring value) {
    CVariant v;
    v.m_type = VT_BSTR;
    v.m_value = std::move(value);
    return v;
}

CVariant CVariant::BstrUtf8(std::string_view utf8) { return Bstr(platform::Utf8ToWide(utf8)); }

// The narrowing casts are exact because the stored value was built from the same type.
int32_t CVariant::AsI4() const { return m_type == VT_I4 ? int32_t(std::get<int64_t>(m_value)) : 0; }
uint16_t CVariant::AsUI2() const { return m_type == VT_UI2 ? uint16_t(std::get<int64_t>(m_value)) : 0; }
uint32_t CVariant::AsUI4() const { return m_type == VT_UI4 ? uint32_t(std::get<int64_t>(m_value)) : 0; }

// The static empty string lets the reference stay valid when the variant holds no string.
const std::wstring& CVariant::AsBstr() const {
    static const std::wstring empty;
    return m_type == VT_BSTR ? std::get<std::wstring>(m_value) : empty;
}

std::string CVariant::Utf8() const { return m_type == VT_BSTR ? platform::WideToUtf8(AsBstr()) : std::string(); }

HRESULT CVariant::ChangeType(VarType target, CVariant* out) const {
    if (out == nullptr) return E_POINTER;
    const bool targetInteger = target == VT_I4 || target == VT_UI2 || target == VT_UI4;
    if (!targetInteger && target != VT_BSTR) return DISP_E_BADVARTYPE;
    // A same-type conversion copies, including for VT_BSTR. Strings never convert to or from
    // integers.
    if (m_type == target) {
        *out = *this;
        return S_OK;
    }
    const bool sourceInteger = m_type == VT_I4 || m_type == VT_UI2 || m_type == VT_UI4;
    if (!sourceInteger || !targetInteger) return DISP_E_TYPEMISMATCH;
    const int64_t value = std::get<int64_t>(m_value);
    switch (target) {
        case VT_I4:
            if (value > std::numeric_limits<int32_t>::max()) return DISP_E_OVERFLOW;
            *out = I4(int32_t(value));
            return S_OK;
        case VT_UI2:
            // The ranges follow from the source kinds. For example, UI4(70000) to VT_UI2 gives
            // DISP_E_OVERFLOW, and UI4(2147483648) to VT_I4 does too. An I4 of -1 fails for VT_UI2
            // and VT_UI4 through the negative check.
            if (value < 0 || value > std::numeric_limits<uint16_t>::max()) return DISP_E_OVERFLOW;
            *out = UI2(uint16_t(value));
            return S_OK;
        case VT_UI4:
            if (value < 0) return DISP_E_OVERFLOW;
            *out = UI4(uint32_t(value));
            return S_OK;
        default:
            return DISP_E_BADVARTYPE;
    }
}

}  // namespace automation
