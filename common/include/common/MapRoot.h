// Id-to-object map with use counters: an object found by GetItem cannot be
// removed until the matching ReleaseItem. Objects are never deleted here.
#pragma once

#include <cstdint>
#include <map>

#include "common/CriticalSect.h"

class CMapRoot {
public:
    static constexpr uint32_t kNoSuchItem = 0x80060000u;
    static constexpr uint32_t kItemInUse = 0x80F00016u;

    CMapRoot();
    virtual ~CMapRoot();
    CMapRoot(const CMapRoot&) = delete;
    CMapRoot& operator=(const CMapRoot&) = delete;

    // Stores the object under *pId, or under the next free id when pId is null.
    // Returns the id, or -1 for a null object.
    virtual int32_t AddItem(void* pObject, const int32_t* pId = nullptr);
    // Finds the object and counts one use; pair every success with ReleaseItem.
    virtual uint32_t GetItem(int32_t nId, void** ppObject);
    virtual uint32_t ReleaseItem(int32_t nId);
    // Fails with kItemInUse while a use is counted.
    virtual uint32_t RemoveItem(int32_t nId);

    // Number of entries (for owners that need to know whether any is left).
    int32_t GetCount();

private:
    struct MapItem {
        int32_t nId;
        int32_t nUseCount;
        void* pObject;
    };

    // The entry of nId, or null (also for -1, which never names an entry).
    // Caller holds m_cri.
    MapItem* FindLocked(int32_t nId);

    int32_t m_nNextId;
    std::map<int32_t, MapItem> m_items;
    CCriticalSect m_cri;
};
