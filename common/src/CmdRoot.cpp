/*
 * Keeps a locked FIFO of command records. Each record's text is copied into a block-pool buffer on
 * PutBack. The buffer passes to the caller on GetFront, or is freed by ClearAll and the
 * destructor. m_nCount mirrors the list size under the same lock.
 */
#include "common/CmdRoot.h"

#include <cstring>

#include "blockpool.h"
#include "common/AutoCri.h"

namespace {
constexpr const char* kOrigin = "..\\common\\CmdRoot";
}

CCmdRoot::CCmdRoot() : m_nCount(0) {}

CCmdRoot::~CCmdRoot() { ClearAll(); }

int CCmdRoot::PutBack(const videosdk_cmd_info* pInfo) {
    if (pInfo == nullptr) {
        return -1;
    }
    // The copy never reads past the stated length nor past the text's own end,
    // so a length that disagrees with the text cannot overrun either buffer.
    size_t length = 0;
    if (pInfo->pText != nullptr) {
        // Rejecting INT32_MAX keeps length + 1 within the int32_t size passed to BKP_CreateMem.
        if (pInfo->nTextLen < 0 || pInfo->nTextLen == INT32_MAX) {
            return -1;
        }
        // For example, a length of 10 over "abc" copies 3 bytes and stores nTextLen 3.
        length = strnlen(pInfo->pText, static_cast<size_t>(pInfo->nTextLen));
    }
    char* text = static_cast<char*>(
        BKP_CreateMem(static_cast<int32_t>(length + 1), kOrigin, "CCmdRoot::PutBack", 29, 0));
    if (text == nullptr) {
        return -1;
    }
    if (length > 0) {
        std::memcpy(text, pInfo->pText, length);
    }
    text[length] = '\0';

    // The other fields are copied as they are; only the text pointer and its length are replaced
    // by the pool copy.
    videosdk_cmd_info copy = *pInfo;
    copy.pText = text;
    copy.nTextLen = static_cast<int32_t>(length);
    // The lock covers only the list change. Allocation and copying happen before it is taken.
    CAutoCri lock(&m_cri);
    try {
        m_list.push_back(copy);
    } catch (...) {
        BKP_DeleteMem(text, kOrigin, "CCmdRoot::PutBack", 47);
        return -1;
    }
    ++m_nCount;
    return 1;
}

int CCmdRoot::GetFront(videosdk_cmd_info* pInfo) {
    if (pInfo == nullptr) {
        return 0;
    }
    CAutoCri lock(&m_cri);
    if (m_list.empty()) {
        return 0;
    }
    *pInfo = m_list.front();
    m_list.pop_front();
    --m_nCount;
    return 1;
}

void CCmdRoot::ClearAll() {
    CAutoCri lock(&m_cri);
    for (videosdk_cmd_info& info : m_list) {
        if (info.pText != nullptr) {
            BKP_DeleteMem(info.pText, kOrigin, "CCmdRoot::ClearAll", 71);
        }
    }
    m_list.clear();
    m_nCount = 0;
}

int32_t CCmdRoot::GetCount() {
    CAutoCri lock(&m_cri);
    return m_nCount;
}
