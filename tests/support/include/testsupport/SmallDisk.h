// Disks of a given size for tests. Where the test process may have a mount
// namespace of its own (root, or an unprivileged user namespace), a SmallDisk
// is a real tmpfs of that size mounted on its folder. Where it may not, the
// folder stays a plain folder and the platform's free-space hook makes up its
// figures: the given size, less the bytes of the files in it. kind() says
// which one a test ran on.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "platform/Drives.h"

namespace testsupport {

namespace smalldisk_detail {

inline bool WriteFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// Once per process, before its threads: a private mount namespace.
inline bool EnterPrivateMounts() {
    static const bool entered = [] {
        if (std::getenv("QLIX_NO_TMPFS") != nullptr) {
            return false;
        }
        bool ok = unshare(CLONE_NEWNS) == 0;
        if (!ok) {
            const uid_t uid = getuid();
            const gid_t gid = getgid();
            ok = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && WriteFile("/proc/self/setgroups", "deny") &&
                 WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                 WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Mounts made here must not show outside, nor outside ones here.
        return ok && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return entered;
}

struct HookTable {
    std::mutex lock;
    std::map<std::string, uint64_t> sizes;  // folder -> bytes
};

inline HookTable& Table() {
    static HookTable* table = new HookTable;
    return *table;
}

inline uint64_t BytesUnder(const std::string& folder) {
    uint64_t bytes = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            bytes += static_cast<uint64_t>(st.st_blocks) * 512;
        }
    }
    return bytes;
}

inline bool Hook(const std::string& path, platform::DiskSpace* out) {
    std::string folder;
    uint64_t size = 0;
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        for (const auto& [dir, bytes] : Table().sizes) {
            if (path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0) {
                folder = dir;
                size = bytes;
            }
        }
    }
    if (folder.empty()) {
        return false;  // only the disks of the test exist
    }
    const uint64_t used = BytesUnder(folder);
    out->totalBytes = size;
    out->freeBytes = used >= size ? 0 : size - used;
    return true;
}

}  // namespace smalldisk_detail

// Called from a static initialiser of a test program, so that the namespace
// is entered before any thread starts.
inline bool PrivateMountsAvailable() { return smalldisk_detail::EnterPrivateMounts(); }

class SmallDisk {
public:
    SmallDisk(const std::string& folder, uint64_t bytes) : m_Folder(folder) {
        std::filesystem::create_directories(folder);
        if (smalldisk_detail::EnterPrivateMounts()) {
            const std::string options = "size=" + std::to_string(bytes);
            m_bTmpfs = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        }
        if (!m_bTmpfs) {
            std::lock_guard<std::mutex> guard(smalldisk_detail::Table().lock);
            smalldisk_detail::Table().sizes[folder] = bytes;
            platform::SetDiskSpaceHook(&smalldisk_detail::Hook);
        }
    }
    ~SmallDisk() {
        if (m_bTmpfs) {
            umount2(m_Folder.c_str(), MNT_DETACH);
        } else {
            std::lock_guard<std::mutex> guard(smalldisk_detail::Table().lock);
            smalldisk_detail::Table().sizes.erase(m_Folder);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& path() const { return m_Folder; }
    bool tmpfs() const { return m_bTmpfs; }
    const char* kind() const { return m_bTmpfs ? "tmpfs" : "free-space hook"; }
    // Read-only from now on; false where only the hook runs (root writes anyway).
    bool MakeReadOnly() {
        return m_bTmpfs &&
               mount(nullptr, m_Folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    // The used percentage as the platform reports it.
    int UsedPercent() const {
        platform::DiskSpace space;
        if (!platform::GetDiskSpace(m_Folder, &space) || space.totalBytes == 0) {
            return -1;
        }
        return static_cast<int>((space.totalBytes - space.freeBytes) * 100 / space.totalBytes);
    }
    uint64_t UsedBytes() const {
        platform::DiskSpace space;
        return platform::GetDiskSpace(m_Folder, &space) ? space.totalBytes - space.freeBytes : 0;
    }
    uint64_t TotalBytes() const {
        platform::DiskSpace space;
        return platform::GetDiskSpace(m_Folder, &space) ? space.totalBytes : 0;
    }

private:
    std::string m_Folder;
    bool m_bTmpfs = false;
};

}  // namespace testsupport
