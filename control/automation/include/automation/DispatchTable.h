// Dispatch by DISPID and by name over a type description: checks the member,
// the number of arguments and converts each to its parameter's type before the
// bound handler sees it. Objects implement IDispatch by forwarding to one.
#pragma once

#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/Dispatch.h"

namespace automation {

class CDispatchTable {
public:
    // Arguments arrive converted to the parameter types, in parameter order.
    using Handler = std::function<HRESULT(const std::vector<CVariant>& args, CVariant* result)>;

    explicit CDispatchTable(const CTypeInfo& info);

    // False when the description has no such member.
    bool Bind(DISPID dispid, MemberKind kind, Handler handler);

    const CTypeInfo& Info() const { return m_info; }
    HRESULT GetIDsOfNames(std::string_view name, DISPID* out) const;
    // DISP_E_MEMBERNOTFOUND for a DISPID or kind the description lacks (or that
    // nothing is bound to), DISP_E_BADPARAMCOUNT for the wrong number of
    // arguments, the conversion's code for an argument of the wrong type, and
    // DISP_E_EXCEPTION when the handler throws. A method call may also reach a
    // property get (DISPATCH_METHOD | DISPATCH_PROPERTYGET, as script engines pass).
    HRESULT Invoke(DISPID dispid, uint16_t flags, const std::vector<CVariant>& args, CVariant* result,
                   uint32_t* argErr) const;

private:
    const CMemberDesc* Resolve(DISPID dispid, uint16_t flags, const Handler** handler) const;

    const CTypeInfo& m_info;
    std::map<std::pair<DISPID, MemberKind>, Handler> m_handlers;
};

}  // namespace automation
