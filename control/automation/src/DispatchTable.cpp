/*
 * Binds handlers to the members of one interface description and routes Invoke to them. The flags
 * choose the member kind, the argument count is checked, and each argument is converted to its
 * parameter type before the handler runs.
 */
#include "automation/DispatchTable.h"

#include <exception>

namespace automation {

CDispatchTable::CDispatchTable(const CTypeInfo& info) : m_info(info) {}

bool CDispatchTable::Bind(DISPID dispid, MemberKind kind, Handler handler) {
    if (m_info.Find(dispid, kind) == nullptr || !handler) return false;
    // Binding the same DISPID and kind again replaces the earlier handler.
    m_handlers[{dispid, kind}] = std::move(handler);
    return true;
}

HRESULT CDispatchTable::GetIDsOfNames(std::string_view name, DISPID* out) const {
    return m_info.GetIDOfName(name, out);
}

const CMemberDesc* CDispatchTable::Resolve(DISPID dispid, uint16_t flags, const Handler** handler) const {
    // A put is never chosen together with the others; method before get.
    static constexpr struct {
        uint16_t flag;
        MemberKind kind;
    } kOrder[] = {{DISPATCH_METHOD, MemberKind::Method},
                  {DISPATCH_PROPERTYGET, MemberKind::PropertyGet},
                  {DISPATCH_PROPERTYPUT, MemberKind::PropertyPut}};
    for (const auto& o : kOrder) {
        if ((flags & o.flag) == 0) continue;
        const CMemberDesc* member = m_info.Find(dispid, o.kind);
        const auto it = m_handlers.find({dispid, o.kind});
        // A kind is chosen only when it is both described and bound, so flags 3 with only a get
        // bound fall through to the get.
        if (member != nullptr && it != m_handlers.end()) {
            *handler = &it->second;
            return member;
        }
    }
    return nullptr;
}

HRESULT CDispatchTable::Invoke(DISPID dispid, uint16_t flags, const std::vector<CVariant>& args, CVariant* result,
                               uint32_t* argErr) const {
    if (result) *result = CVariant();  // a failed call leaves no value behind
    // A put mixed with a method or get is refused here as E_INVALIDARG, before Resolve runs.
    if ((flags & DISPATCH_PROPERTYPUT) && (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return E_INVALIDARG;
    const Handler* handler = nullptr;
    const CMemberDesc* member = Resolve(dispid, flags, &handler);
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
    if (args.size() != member->params.size()) return DISP_E_BADPARAMCOUNT;
    std::vector<CVariant> typed(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        // For example, 70000 as VT_I4 for a VT_UI2 first parameter gives DISP_E_OVERFLOW with
        // *argErr 0.
        const HRESULT hr = args[i].ChangeType(member->params[i].type, &typed[i]);
        if (Failed(hr)) {
            if (argErr) *argErr = uint32_t(i);
            return hr;
        }
    }
    CVariant local;
    // The handler always gets a non-null result pointer; when the caller passes no result, the
    // value is dropped.
    CVariant* out = result ? result : &local;
    try {
        return (*handler)(typed, out);
    } catch (const std::exception&) {
        *out = CVariant();
        return DISP_E_EXCEPTION;
    }
}

}  // namespace automation
