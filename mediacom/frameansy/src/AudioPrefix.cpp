/*
 * Copies an audio frame into a block from the pool, with four bytes put between its header and its
 * payload, and hands out the counter those bytes carry. The header and the payload are copied
 * unchanged around the prefix. The caller gives the block back through FreePrefixedAudio.
 */
#include "frameansy/AudioPrefix.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "blockpool.h"

namespace {
constexpr const char* kOrigin = "AudioPrefix";
std::atomic<uint8_t> g_counter{0};
}  // namespace

// The counter is atomic because the received audio and the talk audio take values from it; it
// wraps from 255 to 0.
uint8_t NextAudioPrefixCounter() { return g_counter.fetch_add(1); }

uint8_t* CreatePrefixedAudio(const MediaFrameRecord& frame, uint8_t counter, int32_t& payloadLen) {
    // Bounding the payload by INT32_MAX - 4 - head keeps head + 4 + payload inside int32, so the
    // block size below cannot wrap.
    if (frame.pData == nullptr || frame.nPayloadLen < 0 || frame.nPayloadLen > INT32_MAX - 4 - frame.nHeadLen) {
        return nullptr;
    }
    const int32_t head = frame.nHeadLen;
    auto* block = static_cast<uint8_t*>(
        BKP_CreateMem(head + 4 + frame.nPayloadLen, kOrigin, "CreatePrefixedAudio", __LINE__, 0));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, frame.pData, static_cast<size_t>(head));
    block[head] = 0x00;
    block[head + 1] = 0x01;
    // The payload length is halved and cut to 8 bits: a 600-byte payload gives 300, which is
    // stored as 44.
    block[head + 2] = static_cast<uint8_t>(frame.nPayloadLen / 2);
    block[head + 3] = counter;
    std::memcpy(block + head + 4, frame.pData + head, static_cast<size_t>(frame.nPayloadLen));
    payloadLen = frame.nPayloadLen + 4;
    return block;
}

void FreePrefixedAudio(uint8_t* block) {
    if (block != nullptr) {
        BKP_DeleteMem(block, kOrigin, "FreePrefixedAudio", __LINE__);
    }
}
