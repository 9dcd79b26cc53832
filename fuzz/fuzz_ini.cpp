// Reads arbitrary bytes as a settings file, then writes one key back and checks
// that nothing else the file said has changed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>

#include "platform/Drives.h"
#include "platform/IniFile.h"

namespace {

// One scratch file per run, removed when the fuzzer exits normally.
struct Scratch {
    std::string path;
    Scratch() {
        char tmpl[] = "/tmp/fuzz_ini.XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        close(fd);
        path = tmpl;
    }
    ~Scratch() { unlink(path.c_str()); }
};

const std::string& scratchPath() {
    static const Scratch scratch;
    return scratch.path;
}

using Snapshot = std::map<std::pair<std::string, std::string>, std::string>;

bool sameName(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0 && a.size() == std::strlen(b);
}

Snapshot snapshot(const std::string& path) {
    Snapshot all;
    for (const auto& section : platform::GetPrivateProfileSectionNames(path)) {
        for (const auto& [key, value] : platform::GetPrivateProfileSection(section, path)) {
            all[{section, key}] = value;
        }
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::abort();
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const Snapshot before = snapshot(path);

    // Every way of reading, with small buffers to exercise truncation.
    char buffer[8];
    for (const auto& [name, value] : before) {
        platform::GetPrivateProfileString(name.first.c_str(), name.second.c_str(), "d", buffer,
                                          sizeof buffer, path.c_str());
        platform::GetPrivateProfileInt(name.first.c_str(), name.second.c_str(), 7, path.c_str());
        if (platform::GetPrivateProfileString(name.first, name.second, "", path) != value) std::abort();
    }
    platform::GetPrivateProfileString(nullptr, nullptr, "", buffer, sizeof buffer, path.c_str());
    platform::GetPrivateProfileString("resource", nullptr, "", buffer, sizeof buffer, path.c_str());
    platform::GetPrivateProfileString("resource", "key", "", buffer, 1, path.c_str());
    platform::DriveMap::instance().loadFromIni(path);
    platform::DriveMap::instance().clear();

    // Write one key back: it reads back, and everything else reads as it did.
    if (!platform::WritePrivateProfileString("resource", "fuzzkey", "v1", path.c_str())) std::abort();
    if (platform::GetPrivateProfileString("resource", "fuzzkey", "", path) != "v1") std::abort();
    auto isWritten = [](const Snapshot::value_type& entry) {
        return sameName(entry.first.first, "resource") && sameName(entry.first.second, "fuzzkey");
    };
    Snapshot after = snapshot(path);
    std::erase_if(after, isWritten);
    Snapshot expected = before;
    std::erase_if(expected, isWritten);
    if (after != expected) std::abort();

    // Deleting it again leaves the rest alone too.
    if (!platform::WritePrivateProfileString("resource", "fuzzkey", nullptr, path.c_str())) std::abort();
    if (platform::HasPrivateProfileKey("resource", "fuzzkey", path)) std::abort();
    Snapshot deleted = snapshot(path);
    std::erase_if(deleted, isWritten);
    if (deleted != expected) std::abort();
    return 0;
}
