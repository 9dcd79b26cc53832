// First-in first-out queue of command records. The queue owns a block-pool copy
// of each record's text; GetFront hands that copy to the caller, who returns it
// to the block pool.
#pragma once

#include <cstdint>
#include <list>

#include "common/CriticalSect.h"
#include "sdkrecords.h"

class CCmdRoot {
public:
    CCmdRoot();
    virtual ~CCmdRoot();
    CCmdRoot(const CCmdRoot&) = delete;
    CCmdRoot& operator=(const CCmdRoot&) = delete;

    // 1 when queued; -1 for a null record, a negative text length, or no memory.
    // A null text is queued as an empty one.
    virtual int PutBack(const videosdk_cmd_info* pInfo);
    // 1 and the first record moved to *pInfo; 0 (and *pInfo untouched) when empty.
    virtual int GetFront(videosdk_cmd_info* pInfo);
    // Drops every queued record and its text.
    void ClearAll();

    int32_t GetCount();

private:
    std::list<videosdk_cmd_info> m_list;
    int32_t m_nCount;
    CCriticalSect m_cri;
};
