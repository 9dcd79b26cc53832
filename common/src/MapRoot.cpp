/*
 * Maps ids to caller-owned objects under one lock. GetItem and ReleaseItem raise and lower a
 * per-entry use count, and RemoveItem refuses while that count is above zero. No path here deletes
 * an object; the destructor and RemoveItem only drop map entries.
 */
#include "common/MapRoot.h"

#include <cwchar>
#include <ctime>

#include "common/AutoCri.h"
#include "platform/DebugSink.h"

// Generated ids begin somewhere from 3 to 102, depending on the current time. For example, time %
// 100 = 57 starts at 60.
CMapRoot::CMapRoot() : m_nNextId(static_cast<int32_t>(std::time(nullptr) % 100) + 3) {}

CMapRoot::~CMapRoot() {
    CAutoCri lock(&m_cri);
    m_items.clear();
}

int32_t CMapRoot::AddItem(void* pObject, const int32_t* pId) {
    if (pObject == nullptr) {
        return -1;
    }
    CAutoCri lock(&m_cri);
    // An explicit id writes over any entry already stored under it, with its use count set to 0.
    // The generated counter does not move in that case.
    int32_t id = (pId != nullptr) ? *pId : m_nNextId++;
    m_items[id] = MapItem{id, 0, pObject};
    return id;
}

CMapRoot::MapItem* CMapRoot::FindLocked(int32_t nId) {
    // Because of this check, an entry stored under -1 through an explicit id can never be found,
    // used or removed.
    if (nId == -1) {
        return nullptr;
    }
    auto it = m_items.find(nId);
    return it == m_items.end() ? nullptr : &it->second;
}

uint32_t CMapRoot::GetItem(int32_t nId, void** ppObject) {
    CAutoCri lock(&m_cri);
    MapItem* item = FindLocked(nId);
    if (item == nullptr) {
        return kNoSuchItem;
    }
    ++item->nUseCount;
    if (ppObject != nullptr) {
        *ppObject = item->pObject;
    }
    return 0;
}

uint32_t CMapRoot::ReleaseItem(int32_t nId) {
    CAutoCri lock(&m_cri);
    MapItem* item = FindLocked(nId);
    if (item == nullptr) {
        return kNoSuchItem;
    }
    // The count is left negative after the report, so later releases keep reporting until enough
    // GetItem calls bring it back up.
    if (--item->nUseCount < 0) {
        // An unpaired release is a caller bug; keep the count so it stays visible.
        wchar_t line[160];
        std::swprintf(line, sizeof line / sizeof line[0],
                      L"map list id=%d, voidPtr=%p, the counter incorrect is %d.\n", item->nId,
                      item->pObject, item->nUseCount);
        platform::OutputDebugStringW(line);
    }
    return 0;
}

uint32_t CMapRoot::RemoveItem(int32_t nId) {
    CAutoCri lock(&m_cri);
    const MapItem* item = FindLocked(nId);
    if (item == nullptr) {
        return kNoSuchItem;
    }
    if (item->nUseCount > 0) {
        return kItemInUse;
    }
    m_items.erase(nId);
    return 0;
}

int32_t CMapRoot::GetCount() {
    CAutoCri lock(&m_cri);
    return static_cast<int32_t>(m_items.size());
}
