// Forwards event records to a group's callback interface.
#pragma once

#include <cstdint>

#include "sdkrecords.h"

class CCmdCallbackRoot {
public:
    static constexpr uint32_t kNoCallback = 0x80F00017u;

    CCmdCallbackRoot() : m_pCallback(nullptr) {}
    virtual ~CCmdCallbackRoot() = default;

    // Null unsets the target. Returns 0.
    virtual int32_t SetCallback(CCallbackInterface* pCallback);
    // The target's answer to the event, or kNoCallback when none is set.
    virtual uint32_t DoCallback(videosdk_cmd_info* pInfo);

    CCallbackInterface* GetCallback() const { return m_pCallback; }

private:
    CCallbackInterface* m_pCallback;
};
