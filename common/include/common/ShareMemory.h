// A named shared-memory block published for an outside test tool. Its first
// 32-bit word holds the block number; the rest belongs to the publisher.
#pragma once

#include <cstdint>

#include "platform/SharedMemory.h"

class CShareMemory {
public:
    // Block size in bytes: 88 for the decoder library, 60 for the media library.
    explicit CShareMemory(int32_t nBlockSize);
    virtual ~CShareMemory();
    CShareMemory(const CShareMemory&) = delete;
    CShareMemory& operator=(const CShareMemory&) = delete;

    // Creates and maps "~qlix_sdk_test_sm_<number>~"; true at once when mapped.
    bool Create(int32_t nNumber);

    void* GetView() const { return m_pView; }
    int32_t GetNumber() const { return m_nNumber; }
    int32_t GetBlockSize() const { return m_nBlockSize; }

private:
    int32_t m_nNumber;
    platform::SharedMemory m_mapping;
    void* m_pView;
    int32_t m_nBlockSize;
};
