#include "networklib/MyMessageBlock.h"

#include <cstdlib>
#include <cstring>

CMyMessageBlock::CMyMessageBlock(int size) : m_pBase(nullptr), m_nSize(size) {
    if (size < 0) {
        throw -1;
    }
    // calloc hands out zeroed pages without touching them for large buffers; one
    // byte at least, so a 0-byte block still has a valid base.
    m_pBase = static_cast<char*>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1));
    if (m_pBase == nullptr) {
        throw -1;
    }
}

CMyMessageBlock::~CMyMessageBlock() {
    std::free(m_pBase);
    m_pBase = nullptr;
    m_pPrev = nullptr;
    m_pNext = nullptr;
}

int CMyMessageBlock::WritePtr(int n) {
    const int64_t to = int64_t{m_nWrOffset} + n;
    if (to < m_nRdOffset || to > m_nSize) {
        return -1;
    }
    m_nWrOffset = static_cast<int32_t>(to);
    return 0;
}

int CMyMessageBlock::ReadPtr(int n) {
    const int64_t to = int64_t{m_nRdOffset} + n;
    if (to < 0 || to > m_nWrOffset) {
        return -1;
    }
    m_nRdOffset = static_cast<int32_t>(to);
    return 0;
}

void CMyMessageBlock::Reset() {
    m_nWrOffset = 0;
    m_nRdOffset = 0;
}

int CMyMessageBlock::Copy(const void* data, int length) {
    if (length < 0 || length > Space() || (data == nullptr && length > 0)) {
        return -1;
    }
    if (length > 0) {
        std::memcpy(m_pBase + m_nWrOffset, data, static_cast<size_t>(length));
    }
    m_nWrOffset += length;
    return 0;
}

int CMyMessageBlock::Release() {
    // Iterative, so a long chain cannot exhaust the stack; a chain that loops back
    // to this block stops there instead of destroying it twice.
    CMyMessageBlock* block = m_pContinue;
    m_pContinue = nullptr;
    while (block != nullptr && block != this) {
        CMyMessageBlock* next = block->m_pContinue;
        block->m_pContinue = nullptr;
        delete block;
        block = next;
    }
    delete this;
    return 0;
}
