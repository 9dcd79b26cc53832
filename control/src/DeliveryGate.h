// The meeting point of the SDK's threads and a control's window thread: an SDK
// thread enters to hand one event over, the control closes the gate when it
// ends and waits for the deliveries under way. The gate may outlive its
// control: one that is abandoned while a delivery is still inside goes away
// when that delivery leaves, so a late thread never touches freed memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/CriticalSect.h"
#include "platform/Types.h"

class CDeliveryGate {
public:
    CDeliveryGate() = default;
    CDeliveryGate(const CDeliveryGate&) = delete;
    CDeliveryGate& operator=(const CDeliveryGate&) = delete;

    void SetWindow(platform::HWND window) { m_hWnd.store(window); }
    platform::HWND Window() const { return m_hWnd.load(); }

    // An SDK thread: false when the gate is closed; else one more delivery is
    // under way until Leave.
    bool Enter();
    void Leave();

    // The control: no new deliveries from now on; false when it was closed already.
    bool Close();
    bool IsClosed();
    int32_t InProgress();
    // The control is going: the gate deletes itself now, or when the last
    // delivery under way leaves. Do not touch it afterwards.
    void Abandon();

private:
    ~CDeliveryGate() = default;

    CCriticalSect m_lock;
    int32_t m_nInProgress = 0;
    bool m_bClosed = false;
    bool m_bAbandoned = false;
    std::atomic<platform::HWND> m_hWnd{nullptr};
};
