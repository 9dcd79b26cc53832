// The value that crosses a dispatch call: an empty value, a 32-bit integer, an
// unsigned 16-bit or 32-bit integer, or a string (wide, as a BSTR is).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "automation/HResult.h"

namespace automation {

// Type tags with the numbers of the VARTYPE values they stand for.
enum VarType : uint16_t {
    VT_EMPTY = 0,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_VOID = 24,  // only in type descriptions: no result
};

// "long", "unsigned short", "unsigned long", "BSTR", "void", "VARIANT".
const char* VarTypeName(VarType type);

class CVariant {
public:
    CVariant() = default;  // VT_EMPTY

    static CVariant I4(int32_t value);
    static CVariant UI2(uint16_t value);
    static CVariant UI4(uint32_t value);
    static CVariant Bstr(std::wstring value);
    static CVariant BstrUtf8(std::string_view utf8);

    VarType Type() const { return m_type; }
    bool IsEmpty() const { return m_type == VT_EMPTY; }
    // The value of the type asked for; 0 or empty when the value has another type.
    int32_t AsI4() const;
    uint16_t AsUI2() const;
    uint32_t AsUI4() const;
    const std::wstring& AsBstr() const;
    std::string Utf8() const;  // a string value as UTF-8; empty for others

    // Converts to another type, as a call's argument is converted to the
    // parameter's type. Stricter than VariantChangeType: integers convert among
    // themselves when the value fits (else DISP_E_OVERFLOW); strings and numbers
    // never convert into each other, and an empty value converts to nothing
    // (DISP_E_TYPEMISMATCH); VT_VOID and unknown targets give DISP_E_BADVARTYPE.
    HRESULT ChangeType(VarType target, CVariant* out) const;

    bool operator==(const CVariant& other) const = default;

private:
    VarType m_type = VT_EMPTY;
    std::variant<std::monostate, int64_t, std::wstring> m_value;
};

}  // namespace automation
