/*
 * Creates one named shared-memory block of the configured size, maps it, and stamps its number
 * into the first 4 bytes. A second Create on a mapped object returns true without changing the
 * number.
 */
#include "common/ShareMemory.h"

#include <cstdio>
#include <cstring>

CShareMemory::CShareMemory(int32_t nBlockSize)
    : m_nNumber(0), m_pView(nullptr), m_nBlockSize(nBlockSize) {}

CShareMemory::~CShareMemory() {
    m_pView = nullptr;
    m_mapping.close();
}

bool CShareMemory::Create(int32_t nNumber) {
    if (m_pView != nullptr) {
        return true;
    }
    // The number is written with memcpy into the first 4 bytes, so a smaller block could not hold
    // it.
    if (m_nBlockSize < static_cast<int32_t>(sizeof(int32_t))) {
        return false;  // too small to hold the block number
    }
    m_nNumber = nNumber;
    char name[64];
    std::snprintf(name, sizeof name, "~qlix_sdk_test_sm_%d~", nNumber);
    // Closing on failure leaves the object unmapped, so a later Create can try again.
    if (!m_mapping.create(name, static_cast<size_t>(m_nBlockSize)) || m_mapping.data() == nullptr) {
        m_mapping.close();
        return false;
    }
    m_pView = m_mapping.data();
    // The number is stored in the process's native byte order.
    std::memcpy(m_pView, &nNumber, sizeof nNumber);
    return true;
}
