// The bookkeeping of an in-process server: live objects and server locks
// decide whether the module may be unloaded.
#pragma once

#include <atomic>
#include <cstdint>

#include "automation/HResult.h"

namespace automation {

class CServerModule {
public:
    void ObjectCreated() { m_nObjects.fetch_add(1); }
    void ObjectDestroyed() { m_nObjects.fetch_sub(1); }
    void Lock() { m_nLocks.fetch_add(1); }
    void Unlock() { m_nLocks.fetch_sub(1); }
    int32_t Objects() const { return m_nObjects.load(); }
    int32_t Locks() const { return m_nLocks.load(); }
    // S_OK when no object is alive and no lock is held, else S_FALSE.
    HRESULT CanUnloadNow() const { return (Objects() == 0 && Locks() == 0) ? S_OK : S_FALSE; }

private:
    std::atomic<int32_t> m_nObjects{0};
    std::atomic<int32_t> m_nLocks{0};
};

}  // namespace automation
