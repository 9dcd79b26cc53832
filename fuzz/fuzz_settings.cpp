// Settings texts from files and from the host: the partition list, the whole
// settings file, and the base-information JSON that is written back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "Partitions.h"
#include "Qlix3App.h"

namespace {

std::string Folder() {
    static std::string folder = [] {
        std::string pattern = "/tmp/fuzz-settings-XXXXXX";
        return std::string(mkdtemp(pattern.data()));
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    uint8_t list[32];
    partitions::ParseLiverDisk(input, list);
    if (partitions::Count(list) > partitions::kMaxPairs) {
        __builtin_trap();
    }

    const std::string path = Folder() + "/ocxsetting.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
    static Cqlix3App app;
    app.LoadOcxSetting(path);
    const std::string text = input;  // NUL-terminated copy for the JSON reader
    app.SetBaseInfo(text.c_str(), 2);
    (void)app.BaseInfoText();
    return 0;
}
