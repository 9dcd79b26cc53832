// Converts arbitrary bytes between UTF-8 and GBK into a destination of fuzzed
// size, allocated to exactly that size so that any write past it is caught.
// A truncated result must be a terminated prefix of the full conversion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "networklib/QlixUtil.h"

namespace {

using Converter = int (*)(const char*, int, char*, int, int*);

const Converter kConverters[4] = {QLIX_UTIL::utf8_to_gbk, QLIX_UTIL::utf8_to_gb2312, QLIX_UTIL::gbk_to_utf8,
                                  QLIX_UTIL::gb2312_to_utf8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096) return 0;
    const int dstSize = (data[0] | (data[1] << 8)) % 1200;  // 0 included: must be refused
    const Converter convert = kConverters[data[2] & 3];
    const bool bounded = (data[2] & 4) != 0;
    const std::string src(reinterpret_cast<const char*>(data + 3), size - 3);
    const int srcLength = bounded ? static_cast<int>(src.size() / 2) : -1;

    // The full conversion: three output bytes per input byte always suffice.
    const int fullSize = static_cast<int>(src.size()) * 3 + 1;
    std::vector<char> full(static_cast<size_t>(fullSize));
    int fullCount = -1;
    if (convert(src.c_str(), srcLength, full.data(), fullSize, &fullCount) != 0) std::abort();
    if (fullCount < 1 || fullCount > fullSize || full[static_cast<size_t>(fullCount) - 1] != '\0') std::abort();
    if (std::strlen(full.data()) != static_cast<size_t>(fullCount) - 1) std::abort();

    char* dst = dstSize > 0 ? new char[static_cast<size_t>(dstSize)] : nullptr;
    int count = -1;
    const int rc = convert(src.c_str(), srcLength, dst, dstSize, &count);
    if (dstSize <= 0) {
        if (rc != -3 || count != -1) std::abort();
        return 0;
    }
    if (rc != 0 && rc != -1) std::abort();
    if (count < 1 || count > dstSize || dst[count - 1] != '\0') std::abort();
    if (std::strlen(dst) != static_cast<size_t>(count) - 1) std::abort();
    if (rc == 0 && (count != fullCount || std::memcmp(dst, full.data(), static_cast<size_t>(count)) != 0)) std::abort();
    if (rc == -1 && (count >= fullCount || std::memcmp(dst, full.data(), static_cast<size_t>(count) - 1) != 0)) std::abort();
    delete[] dst;
    return 0;
}
