/*
 * Maps drive letters A to Z onto host directories and rewrites letter-prefixed paths into host
 * paths, which FileExists, GetDiskSpace and CreateDirectories resolve before touching the
 * filesystem. The mapping is one process-wide table of 26 strings guarded by a mutex; set and
 * loadFromIni fill it, and directoryOf, letters and resolve read it. A path without a letter
 * prefix only has its backslashes turned into slashes. A prefixed path whose letter is unmapped
 * resolves to an empty string, which each caller here treats as failure.
 */
#include "platform/Drives.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/IniFile.h"

namespace platform {
namespace {

struct DriveTable {
    std::mutex mutex;
    std::array<std::string, 26> dirs;
};

DriveTable& table() {
    static DriveTable* t = new DriveTable;  // outlives every thread that resolves paths
    return *t;
}

// Case-insensitive: 'c' and 'C' both give 2, and any other character gives -1, which every caller
// uses to ignore the letter.
int indexOf(char letter) {
    if (letter >= 'a' && letter <= 'z') return letter - 'a';
    if (letter >= 'A' && letter <= 'Z') return letter - 'A';
    return -1;
}

bool hasDrivePrefix(const std::string& path) {
    return path.size() >= 2 && path[1] == ':' && indexOf(path[0]) >= 0;
}

std::string slashes(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

bool isDirectory(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DriveMap& DriveMap::instance() {
    static DriveMap* map = new DriveMap;
    return *map;
}

void DriveMap::set(char letter, const std::string& directory) {
    const int i = indexOf(letter);
    if (i < 0) return;
    // Backslashes become slashes and trailing slashes are dropped, keeping a lone "/":
    // "/srv/games//" is stored as "/srv/games". An empty directory stores "", which unmaps the
    // letter.
    std::string dir = slashes(directory);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::lock_guard<std::mutex> lock(table().mutex);
    table().dirs[size_t(i)] = dir;
}

void DriveMap::clear() {
    std::lock_guard<std::mutex> lock(table().mutex);
    for (auto& d : table().dirs) d.clear();
}

int DriveMap::loadFromIni(const std::string& iniPath) {
    int count = 0;
    for (const auto& [key, value] : GetPrivateProfileSection("drives", iniPath)) {
        // "C" or "C:" name a drive; anything else in the section is not ours.
        const bool letterKey = (key.size() == 1 || (key.size() == 2 && key[1] == ':')) &&
                               indexOf(key[0]) >= 0;
        // Empty values are skipped, so the ini can map a letter but never unmap one. "C" and "C:"
        // are distinct keys, so both may appear; each is counted and the later one wins.
        if (!letterKey || value.empty()) continue;
        set(key[0], value);
        ++count;
    }
    return count;
}

std::string DriveMap::directoryOf(char letter) const {
    const int i = indexOf(letter);
    if (i < 0) return {};
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().dirs[size_t(i)];
}

std::vector<char> DriveMap::letters() const {
    std::vector<char> out;
    std::lock_guard<std::mutex> lock(table().mutex);
    for (size_t i = 0; i < table().dirs.size(); ++i) {
        if (!table().dirs[i].empty()) out.push_back(char('A' + i));
    }
    return out;
}

std::vector<char> DriveMap::fixedDrives() const {
    std::vector<char> out;
    // letters() is a snapshot: a letter cleared before directoryOf runs gives "" and fails
    // isDirectory. Only letters whose directory exists right now are kept.
    for (char letter : letters()) {
        if (isDirectory(directoryOf(letter))) out.push_back(letter);
    }
    return out;
}

std::string DriveMap::resolve(const std::string& path) const {
    if (!hasDrivePrefix(path)) return slashes(path);
    const std::string dir = directoryOf(path[0]);
    if (dir.empty()) return {};
    // Example with C mapped to "/home/u/c": "C:\saves\a.ini" leaves "/saves/a.ini", loses its
    // leading slashes and becomes "/home/u/c/saves/a.ini". "C:" alone gives the directory itself.
    // Repeated slashes inside the rest are kept.
    std::string rest = slashes(path.substr(2));
    size_t skip = 0;
    while (skip < rest.size() && rest[skip] == '/') ++skip;
    rest.erase(0, skip);
    if (rest.empty()) return dir;
    return dir == "/" ? "/" + rest : dir + "/" + rest;
}

std::string ResolvePath(const std::string& path) { return DriveMap::instance().resolve(path); }

bool FileExists(const std::string& path) {
    const std::string p = ResolvePath(path);
    struct stat st{};
    return !p.empty() && stat(p.c_str(), &st) == 0;
}

namespace {
std::atomic<DiskSpaceHook> g_diskSpaceHook{nullptr};
}  // namespace

void SetDiskSpaceHook(DiskSpaceHook hook) { g_diskSpaceHook.store(hook); }

bool GetDiskSpace(const std::string& path, DiskSpace* out) {
    if (out == nullptr) return false;
    const std::string p = ResolvePath(path);
    // An installed hook replaces statvfs entirely, but an unresolvable path still fails without
    // calling it.
    if (DiskSpaceHook hook = g_diskSpaceHook.load(); hook != nullptr) {
        return !p.empty() && hook(p, out);
    }
    struct statvfs vfs{};
    if (p.empty() || statvfs(p.c_str(), &vfs) != 0) return false;
    // Widened to 64 bits before multiplying so large volumes cannot overflow. Free space counts
    // the blocks available to unprivileged users.
    out->freeBytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    out->totalBytes = uint64_t(vfs.f_blocks) * uint64_t(vfs.f_frsize);
    return true;
}

bool CreateDirectories(const std::string& path) {
    const std::string p = ResolvePath(path);
    if (p.empty()) return false;
    // Each prefix ending before a slash, then the whole path.
    for (size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
        if (p[pos - 1] == '/') continue;  // "//" adds no folder
        const std::string prefix = p.substr(0, pos);
        if (mkdir(prefix.c_str(), 0755) != 0 && !isDirectory(prefix)) return false;
    }
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return isDirectory(p);
}

std::string GetTempPath() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
    // dir is never empty here, and the trailing slash lets callers append a file name directly.
    if (dir.back() != '/') dir.push_back('/');
    return dir;
}

}  // namespace platform
