// A decoder's state for an outside test tool: while the tool's window is open,
// each call writes a record into a shared-memory block (made at the first one)
// and posts the block's number to the window; closing posts the number +
// 90000 and drops the block. Input threads publish while a stopping thread
// closes, hence the lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/Types.h"

class CShareMemory;

class CTestStatePublisher {
public:
    // After the block's first 32-bit word, in this order.
    struct Record {
        // Write and read offsets, write and read indices, queued frames,
        // queued video frames, queued bytes, size of the data ring.
        int32_t counters[8];
        const void* decoder;
        platform::HWND window;
        int32_t sound;   // 1 on, -1 off
        int32_t behind;  // newest video stamp minus the last one taken
    };

    CTestStatePublisher() = default;
    ~CTestStatePublisher();
    CTestStatePublisher(const CTestStatePublisher&) = delete;
    CTestStatePublisher& operator=(const CTestStatePublisher&) = delete;

    // fill() gives the record; it is called only while the tool is there.
    template <class Fill>
    void Publish(Fill&& fill) {
        const platform::HWND tool = FindTool();
        if (tool == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (OpenBlockLocked()) {
            WriteLocked(tool, fill());
        }
    }
    void Close();

private:
    static platform::HWND FindTool();
    bool OpenBlockLocked();
    void WriteLocked(platform::HWND tool, const Record& record);

    std::mutex m_mutex;
    CShareMemory* m_pBlock = nullptr;
};
