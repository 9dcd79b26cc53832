/*
 * Describes one dispatch interface as a list of members. Lookups go by DISPID and kind, or by name
 * ignoring ASCII case. Describe prints the members as IDL-like text lines, which
 * CTypeLib::Describe indents into a library listing.
 */
#include "automation/TypeInfo.h"

#include <sstream>

namespace automation {

namespace {

// Folds only ASCII A–Z, so non-ASCII bytes must match exactly. Names of different lengths never
// match.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

CTypeInfo::CTypeInfo(std::string name, const CGuid& iid, std::vector<CMemberDesc> members)
    : m_name(std::move(name)), m_iid(iid), m_members(std::move(members)) {}

// Matching on kind as well lets a property's get and put share one DISPID and still be told apart.
const CMemberDesc* CTypeInfo::Find(DISPID dispid, MemberKind kind) const {
    for (const CMemberDesc& m : m_members) {
        if (m.dispid == dispid && m.kind == kind) return &m;
    }
    return nullptr;
}

const CMemberDesc* CTypeInfo::FindName(std::string_view name) const {
    for (const CMemberDesc& m : m_members) {
        if (SameNameIgnoringCase(m.name, name)) return &m;
    }
    return nullptr;
}

// The first member whose name matches wins, whatever its kind. On a miss, *out is still written,
// as DISPID_UNKNOWN.
HRESULT CTypeInfo::GetIDOfName(std::string_view name, DISPID* out) const {
    if (out == nullptr) return E_POINTER;
    const CMemberDesc* m = FindName(name);
    *out = m ? m->dispid : DISPID_UNKNOWN;
    return m ? S_OK : DISP_E_UNKNOWNNAME;
}

std::string CTypeInfo::Describe() const {
    std::ostringstream out;
    for (const CMemberDesc& m : m_members) {
        // For example, a propget member with dispid 17 named X, returning VT_BSTR and taking one
        // VT_I4 parameter n, prints "[id(17), propget] BSTR X(long n);".
        out << "[id(" << m.dispid << ")";
        if (m.kind == MemberKind::PropertyGet) out << ", propget";
        if (m.kind == MemberKind::PropertyPut) out << ", propput";
        out << "] " << VarTypeName(m.result) << ' ' << m.name << '(';
        for (size_t i = 0; i < m.params.size(); ++i) {
            if (i) out << ", ";
            out << VarTypeName(m.params[i].type) << ' ' << m.params[i].name;
        }
        out << ");\n";
    }
    return out.str();
}

}  // namespace automation
