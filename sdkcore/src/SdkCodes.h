// Result codes of the SDK level.
#pragma once

#include <cstdint>

namespace sdkcode {
constexpr uint32_t kOk = 0;
constexpr uint32_t kNoSuchObject = 0x80060000u;   // no such group, object or member, or bad JSON
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kNotAvailable = 0x80FF0000u;   // lock not obtained or operation not supported
constexpr uint32_t kUnsupportedType = 0x80F00002u;
constexpr uint32_t kAlreadyPresent = 0x80F00014u;
constexpr uint32_t kNotRegistered = 0x80F0000Fu;
constexpr uint32_t kInUse = 0x80F00016u;
constexpr uint32_t kFileCreate = 0x8002001Fu;
}  // namespace sdkcode
