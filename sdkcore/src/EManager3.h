// Where a group's events go: a host callback and/or a registered window message.
#pragma once

#include <cstdint>
#include <map>

#include "networklib/MySpinMutex.h"
#include "sdkv.h"

class CEManager3 {
public:
    struct CallbackTarget {
        SDKV_EVENT_CALLBACK callback = nullptr;
        void* user = nullptr;
    };
    struct MessageTarget {
        void* window = nullptr;
        uint32_t message = 0;
        uint32_t wParam = 0;
    };

    // Adds the callback, or removes the group's entry when callback is null.
    uint32_t RegistCallback(void* user, SDKV_EVENT_CALLBACK callback, int32_t groupId);
    // Adds the window message, or removes the group's entry when window is null.
    uint32_t RegistMessage(void* window, uint32_t message, uint32_t wParam, int32_t groupId);

    bool FindCallback(int32_t groupId, CallbackTarget* out);
    bool FindMessage(int32_t groupId, MessageTarget* out);

    // Hands one delivery pair to the group's callback and to its window message
    // (or, when only other groups registered one, to the lowest-numbered of
    // them). 0 when either target took it, otherwise the callback's result.
    uint32_t Deliver(int32_t groupId, const videosdk_delivery* pair);

private:
    template <typename Map, typename Target>
    uint32_t Regist(Map& map, int32_t groupId, bool add, const Target& target,
                    const char* lockedLine);
    template <typename Map, typename Target>
    bool Find(const Map& map, int32_t groupId, Target* out);

    CMySpinMutex m_Mutex;
    std::map<int32_t, CallbackTarget> m_Callbacks;
    std::map<int32_t, MessageTarget> m_Messages;
};

CEManager3& TheEventManager();
