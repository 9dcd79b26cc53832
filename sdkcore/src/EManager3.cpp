/*
 * Keeps two registries per group, host callbacks and window messages, under one spin mutex.
 * Registration takes the mutex exclusively and lookups share it. Deliver copies each target out
 * under the shared hold and calls it only after the hold is released, then merges the two results.
 */
#include "EManager3.h"

#include "SdkCodes.h"
#include "debugscreen.h"
#include "platform/Window.h"

CEManager3& TheEventManager() {
    static CEManager3 manager;
    return manager;
}

template <typename Map, typename Target>
uint32_t CEManager3::Regist(Map& map, int32_t groupId, bool add, const Target& target,
                            const char* lockedLine) {
    CMySpinGuard guard(m_Mutex);
    // If the exclusive hold cannot be taken, nothing changes and kNotAvailable is returned.
    if (guard.Lock() != 0) {
        return sdkcode::kNotAvailable;
    }
    if (lockedLine) {
        dbgsm_outmsgA(lockedLine);
    }
    auto it = map.find(groupId);
    if (add) {
        // A second registration for the same group is refused, not replaced; the old entry must be
        // removed first.
        if (it != map.end()) {
            return sdkcode::kAlreadyPresent;
        }
        map.emplace(groupId, target);
        return sdkcode::kOk;
    }
    // Removing a group that has no entry gives kNotRegistered.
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

uint32_t CEManager3::Deliver(int32_t groupId, const videosdk_delivery* pair) {
    void* address = const_cast<videosdk_delivery*>(pair);

    // The callback is called after the shared hold is released, so a host may
    // register or unregister from inside it.
    uint32_t toCallback = sdkcode::kOk;
    CallbackTarget callback;
    if (FindCallback(groupId, &callback)) {
        if (callback.callback == nullptr) {
            toCallback = sdkcode::kNotDelivered;
        } else {
            // An exception from the host callback is caught here and counts as not delivered, so
            // it does not cross back into the SDK core.
            try {
                toCallback = static_cast<uint32_t>(callback.callback(callback.user, address));
            } catch (...) {
                toCallback = sdkcode::kNotDelivered;
            }
        }
    }

    uint32_t toWindow = sdkcode::kOk;
    MessageTarget message;
    bool haveMessage = false;
    {
        CMySpinShareGuard guard(m_Mutex);
        guard.Lock();
        if (!m_Messages.empty()) {
            auto it = m_Messages.find(groupId);
            if (it == m_Messages.end()) {
                // The ordered map makes begin the lowest group id, e.g. with groups 2 and 5
                // registered, an event for group 3 goes to group 2's window.
                it = m_Messages.begin();
            }
            message = it->second;
            haveMessage = true;
        }
    }
    // Sent after the hold is released: the window's thread may be waiting to
    // register or unregister, and a send waits for that thread to take it.
    if (haveMessage) {
        const platform::HWND window = static_cast<platform::HWND>(message.window);
        if (window == nullptr || !platform::IsWindow(window)) {
            toWindow = sdkcode::kNotDelivered;
        } else {
            toWindow = static_cast<uint32_t>(
                platform::SendMessage(window, message.message, message.wParam, reinterpret_cast<intptr_t>(address)));
        }
    }
    // Both results start at kOk, so a group with no callback returns kOk whatever the window
    // answered; otherwise a failed callback's code is returned unless the window took the
    // delivery.
    return (toCallback == sdkcode::kOk || toWindow == sdkcode::kOk) ? sdkcode::kOk : toCallback;
}
