// Result codes of the SDK level.
#pragma once

#include <cstdint>

namespace sdkcode {
constexpr uint32_t kOk = 0;
constexpr uint32_t kNoSuchObject = 0x80060000u;   // no such group, object or member, or bad JSON
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kNotAvailable = 0x80FF0000u;   // lock not obtained or operation not supported
constexpr uint32_t kUnsupportedType = 0x80F00002u;
constexpr uint32_t kDuplicate = 0x80F00003u;      // the same request is already running
constexpr uint32_t kCheckNotJson = 0x80F00004u;   // a request to compare with is not JSON
constexpr uint32_t kNoTask = 0x80F0000Au;         // no history entry for the command
constexpr uint32_t kNotControl = 0x80F0000Eu;
constexpr uint32_t kAlreadyPresent = 0x80F00014u;
constexpr uint32_t kNotRegistered = 0x80F0000Fu;
constexpr uint32_t kInUse = 0x80F00016u;
constexpr uint32_t kTextNotJson = 0x80F00018u;    // a text to update is not JSON
constexpr uint32_t kNotDelivered = 0x80F00051u;   // a delivery target failed
constexpr uint32_t kNotOnline = 0x8001000Au;      // the task has no stream
constexpr uint32_t kFileCreate = 0x8002001Fu;
constexpr uint32_t kDecoderOpen = 0x8002000Bu;    // no decoder could be opened for a stream
constexpr uint32_t kDownloadTooLong = 0x80020038u;
constexpr uint32_t kNoSegment = 0x80020039u;      // nothing of the time bar is left to ask for
constexpr uint32_t kNotAStream = 0x80010019u;     // the task is no live or remote-file stream
constexpr uint32_t kTimebarNotJson = 0x80F0001Au;
constexpr uint32_t kRefusedFirst = 0x80080000u;   // refusals by the media server
constexpr uint32_t kRefusedLast = 0x8008FFFFu;

inline bool IsRefusal(uint32_t code) { return code >= kRefusedFirst && code <= kRefusedLast; }
}  // namespace sdkcode

// Event codes and data types of the SDK's own events.
namespace sdkevent {
constexpr int32_t kAnswerOffset = 0x200000;
constexpr int32_t kCloseVideo = 0x100007;
constexpr int32_t kSelChange = 0x100008;
constexpr int32_t kDownloadState = 0x10000A;
constexpr int32_t kConnState = 0x10000C;
constexpr int32_t kCapture = 0x10000E;
constexpr uint32_t kDataServer = 0x10001000u;
constexpr uint32_t kDataLocal = 0x10001004u;

// Answers to commands 0xF000..0xF00B and 2..11 carry the command code + 0x200000.
inline bool IsAnswerCode(int32_t code) {
    return (code >= 0xF000 && code <= 0xF00B) || (code >= 2 && code <= 11);
}
}  // namespace sdkevent
