// Connection points: where a host advises its event sink, and how an object
// fires events to every sink advised on its source interface.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "automation/EventSink.h"
#include "automation/Unknown.h"

namespace automation {

inline constexpr CGuid IID_IConnectionPointContainer{0xB196B284, 0xBAB4, 0x101A,
                                                     {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr CGuid IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A,
                                            {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Not reference counted on its own: it lives as long as the object that owns
// it, which the host holds while it is advised.
class IConnectionPoint {
public:
    virtual HRESULT GetConnectionInterface(CGuid* iid) = 0;
    // The sink must stay valid until Unadvise; *cookie names the connection.
    virtual HRESULT Advise(IEventSink* sink, uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(uint32_t cookie) = 0;

protected:
    virtual ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
    virtual HRESULT FindConnectionPoint(const CGuid& iid, IConnectionPoint** out) = 0;
};

class CConnectionPoint final : public IConnectionPoint {
public:
    explicit CConnectionPoint(const CTypeInfo& events);

    HRESULT GetConnectionInterface(CGuid* iid) override;
    HRESULT Advise(IEventSink* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;  // CONNECT_E_NOCONNECTION for an unknown cookie

    // Fires one event to the sinks advised when it starts, in the order they
    // were advised. The arguments must match the member's parameter types
    // exactly (an object fires what it described): DISP_E_MEMBERNOTFOUND or
    // DISP_E_BADPARAMCOUNT / DISP_E_TYPEMISMATCH otherwise, and no sink is
    // called. A sink's exception is passed on to the caller.
    HRESULT Fire(DISPID dispid, const std::vector<CVariant>& args);
    size_t SinkCount() const;

private:
    const CTypeInfo& m_events;
    mutable std::mutex m_lock;
    uint32_t m_nNextCookie = 1;
    std::vector<std::pair<uint32_t, IEventSink*>> m_sinks;
};

}  // namespace automation
