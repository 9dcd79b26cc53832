/*
 * Keeps the advised sinks of one source interface as cookie and sink pairs under a mutex. An event
 * is first checked against the interface description, then delivered by calling a snapshot of the
 * sinks outside the lock.
 */
#include "automation/ConnectionPoint.h"

#include <algorithm>

namespace automation {

CConnectionPoint::CConnectionPoint(const CTypeInfo& events) : m_events(events) {}

HRESULT CConnectionPoint::GetConnectionInterface(CGuid* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = m_events.Iid();
    return S_OK;
}

HRESULT CConnectionPoint::Advise(IEventSink* sink, uint32_t* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    *cookie = m_nNextCookie++;
    m_sinks.emplace_back(*cookie, sink);
    return S_OK;
}

HRESULT CConnectionPoint::Unadvise(uint32_t cookie) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = std::find_if(m_sinks.begin(), m_sinks.end(), [cookie](const auto& s) { return s.first == cookie; });
    if (it == m_sinks.end()) return CONNECT_E_NOCONNECTION;
    m_sinks.erase(it);
    return S_OK;
}

size_t CConnectionPoint::SinkCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sinks.size();
}

HRESULT CConnectionPoint::Fire(DISPID dispid, const std::vector<CVariant>& args) {
    const CMemberDesc* member = m_events.Find(dispid, MemberKind::Method);
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
    if (args.size() != member->params.size()) return DISP_E_BADPARAMCOUNT;
    for (size_t i = 0; i < args.size(); ++i) {
        // Types must match exactly, with no conversion: a VT_UI4 argument for a VT_I4 parameter
        // fails here before any sink runs.
        if (args[i].Type() != member->params[i].type) return DISP_E_TYPEMISMATCH;
    }
    std::vector<std::pair<uint32_t, IEventSink*>> sinks;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Because the sinks are called from a copy and without the lock, a sink can advise or
        // unadvise during the event without deadlock.
        sinks = m_sinks;
    }
    // Sinks may unadvise themselves while the event is fired.
    for (const auto& [cookie, sink] : sinks) {
        sink->Invoke(dispid, args);
    }
    return S_OK;
}

}  // namespace automation
