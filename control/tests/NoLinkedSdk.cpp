// Test programs bind the control to a fake or to a private copy of libqlix3.so;
// until they do, every entry point refuses.
#include "SdkvAccess.h"

namespace {

constexpr int32_t kRefused = static_cast<int32_t>(0x80FF0000u);

}  // namespace

const CSdkvTable& LinkedSdkvTable() {
    static const CSdkvTable table{
        [] { return kRefused; },
        [] { return kRefused; },
        [](void*) { return int32_t(-1); },
        [](int32_t) { return kRefused; },
        [](videosdk_userinfo*) { return kRefused; },
        [](int32_t, int32_t) { return kRefused; },
        [](const videosdk_cmd_info*) { return kRefused; },
        [](int32_t, const char*, int32_t) { return kRefused; },
        [](int32_t, void*) { return kRefused; },
        [](int32_t, const char*, int32_t) { return kRefused; },
        [](void*, SDKV_EVENT_CALLBACK, int32_t) { return kRefused; },
        [](void*, uint32_t, uint32_t, int32_t) { return kRefused; },
    };
    return table;
}
