// The description of one dispatch interface: its members with their DISPIDs,
// kinds, parameter and result types. Dispatch tables, connection points and
// hosts all read the same description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "automation/Guid.h"
#include "automation/HResult.h"
#include "automation/Variant.h"

namespace automation {

using DISPID = int32_t;
inline constexpr DISPID DISPID_UNKNOWN = -1;

enum class MemberKind { Method, PropertyGet, PropertyPut };

struct CParamDesc {
    std::string name;
    VarType type = VT_EMPTY;
};

// A property is two members with one DISPID: the get takes the index
// parameters and returns the value; the put takes the index parameters and
// then the value, and returns nothing.
struct CMemberDesc {
    DISPID dispid = DISPID_UNKNOWN;
    std::string name;
    MemberKind kind = MemberKind::Method;
    VarType result = VT_VOID;
    std::vector<CParamDesc> params;
};

class CTypeInfo {
public:
    CTypeInfo(std::string name, const CGuid& iid, std::vector<CMemberDesc> members);

    const std::string& Name() const { return m_name; }
    const CGuid& Iid() const { return m_iid; }
    const std::vector<CMemberDesc>& Members() const { return m_members; }

    // The member with that DISPID and kind, or null.
    const CMemberDesc* Find(DISPID dispid, MemberKind kind) const;
    // The first member of that name, compared without regard to ASCII case as
    // names in automation are; null when there is none.
    const CMemberDesc* FindName(std::string_view name) const;
    HRESULT GetIDOfName(std::string_view name, DISPID* out) const;

    // One line per member in ODL form, e.g. "[id(1)] unsigned long StartLiveTask(long trans_no, ...);".
    std::string Describe() const;

private:
    std::string m_name;
    CGuid m_iid;
    std::vector<CMemberDesc> m_members;
};

}  // namespace automation
