#include "EManager3.h"

#include "SdkCodes.h"
#include "debugscreen.h"

CEManager3& TheEventManager() {
    static CEManager3 manager;
    return manager;
}

template <typename Map, typename Target>
uint32_t CEManager3::Regist(Map& map, int32_t groupId, bool add, const Target& target,
                            const char* lockedLine) {
    CMySpinGuard guard(m_Mutex);
    if (guard.Lock() != 0) {
        return sdkcode::kNotAvailable;
    }
    if (lockedLine) {
        dbgsm_outmsgA(lockedLine);
    }
    auto it = map.find(groupId);
    if (add) {
        if (it != map.end()) {
            return sdkcode::kAlreadyPresent;
        }
        map.emplace(groupId, target);
        return sdkcode::kOk;
    }
    if (it == map.end()) {
        return sdkcode::kNotRegistered;
    }
    map.erase(it);
    return sdkcode::kOk;
}

uint32_t CEManager3::RegistCallback(void* user, SDKV_EVENT_CALLBACK callback, int32_t groupId) {
    dbgsm_outmsgA("register callback emgr 1.\n");
    return Regist(m_Callbacks, groupId, callback != nullptr, CallbackTarget{callback, user},
                  "register callback emgr 2.\n");
}

uint32_t CEManager3::RegistMessage(void* window, uint32_t message, uint32_t wParam, int32_t groupId) {
    return Regist(m_Messages, groupId, window != nullptr, MessageTarget{window, message, wParam},
                  nullptr);
}

template <typename Map, typename Target>
bool CEManager3::Find(const Map& map, int32_t groupId, Target* out) {
    CMySpinShareGuard guard(m_Mutex);
    guard.Lock();
    auto it = map.find(groupId);
    if (it == map.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

bool CEManager3::FindCallback(int32_t groupId, CallbackTarget* out) {
    return Find(m_Callbacks, groupId, out);
}

bool CEManager3::FindMessage(int32_t groupId, MessageTarget* out) {
    return Find(m_Messages, groupId, out);
}
