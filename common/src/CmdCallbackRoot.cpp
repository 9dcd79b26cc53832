/*
 * Keeps one callback target, neither locked nor deleted here, and hands each event record to it.
 */
#include "common/CmdCallbackRoot.h"

int32_t CCmdCallbackRoot::SetCallback(CCallbackInterface* pCallback) {
    m_pCallback = pCallback;
    return 0;
}

uint32_t CCmdCallbackRoot::DoCallback(videosdk_cmd_info* pInfo) {
    CCallbackInterface* target = m_pCallback;
    if (target == nullptr) {
        return kNoCallback;
    }
    return target->Event(pInfo);
}
