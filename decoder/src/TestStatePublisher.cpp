/*
 * The lock-held helpers behind Publish, plus Close. The block is made once with a number from
 * BKP_GetANumber and lives until Close or destruction, so every write reuses one number. Each
 * write copies the record's fields back to back into the block and then posts that number to the
 * tool window.
 */
#include "TestStatePublisher.h"

#include <cstring>
#include <new>

#include "blockpool.h"
#include "common/ShareMemory.h"
#include "platform/Window.h"

namespace {
constexpr const char* kToolWindow = "~qlix_sdk_test_state~";
constexpr uint32_t kToolMessage = 0x465;
// The record is written after the first 4 bytes, so its packed fields must fit in the remaining
// 84.
constexpr int32_t kBlockBytes = 88;
constexpr intptr_t kClosedOffset = 90000;
}  // namespace

CTestStatePublisher::~CTestStatePublisher() { delete m_pBlock; }

platform::HWND CTestStatePublisher::FindTool() { return platform::FindWindow(kToolWindow); }

void CTestStatePublisher::Close() {
    // The tool is looked up before the lock is taken, which keeps the window search out of the
    // locked section.
    const platform::HWND tool = FindTool();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (tool != nullptr && m_pBlock != nullptr) {
        // The number is read here, before the block is deleted below.
        platform::PostMessage(tool, kToolMessage, 1, intptr_t(m_pBlock->GetNumber()) + kClosedOffset);
    }
    delete m_pBlock;
    m_pBlock = nullptr;
}

// The caller must hold m_mutex. If Create fails, the block is freed and the next Publish tries
// again with a new number.
bool CTestStatePublisher::OpenBlockLocked() {
    if (m_pBlock != nullptr) {
        return true;
    }
    auto* block = new (std::nothrow) CShareMemory(kBlockBytes);
    if (block == nullptr) {
        return false;
    }
    if (!block->Create(BKP_GetANumber())) {
        delete block;
        return false;
    }
    m_pBlock = block;
    return true;
}

void CTestStatePublisher::WriteLocked(platform::HWND tool, const Record& record) {
    // The first 32-bit word is left alone. Fields are packed with no padding, so counters start at
    // byte 4 and decoder at byte 36, whatever padding Record itself has.
    uint8_t* at = static_cast<uint8_t*>(m_pBlock->GetView()) + sizeof(int32_t);
    const auto put = [&at](const void* value, size_t size) {
        std::memcpy(at, value, size);
        at += size;
    };
    put(record.counters, sizeof record.counters);
    put(&record.decoder, sizeof record.decoder);
    put(&record.window, sizeof record.window);
    put(&record.sound, sizeof record.sound);
    put(&record.behind, sizeof record.behind);
    // The post comes only after every field has been copied.
    platform::PostMessage(tool, kToolMessage, 1, intptr_t(m_pBlock->GetNumber()));
}
