// Drive letters, path resolution and disk space.
//
// Drive letters map to directories (from a [drives] section: C=/srv/qlix/c).
// Drive C plays the part of the system drive. A path written X:/... or X:\...
// resolves through the map; any other path is used as it is, with backslashes
// turned into slashes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class DriveMap {
public:
    static DriveMap& instance();

    void set(char letter, const std::string& directory);  // empty directory removes it
    void clear();
    // Reads every LETTER=directory line of [drives] in an INI file; returns how many.
    int loadFromIni(const std::string& iniPath);
    std::string directoryOf(char letter) const;  // empty when unmapped
    // Mapped letters in order, upper case.
    std::vector<char> letters() const;
    // Letters of fixed drives: every mapped drive that exists as a directory.
    std::vector<char> fixedDrives() const;
    char systemDrive() const { return 'C'; }

    // "c:\\screenmsg.dat" -> "<dir of C>/screenmsg.dat"; unmapped drive -> empty.
    std::string resolve(const std::string& path) const;

private:
    DriveMap() = default;
};

std::string ResolvePath(const std::string& path);
bool FileExists(const std::string& path);  // path resolved first

struct DiskSpace {
    uint64_t freeBytes = 0;   // available to this user
    uint64_t totalBytes = 0;
};
// False when the path (resolved) cannot be examined.
bool GetDiskSpace(const std::string& path, DiskSpace* out);
// Stands in for the file system's answer to GetDiskSpace (given the resolved
// path), for tests on a machine where no file system of a fixed size can be
// mounted. Null restores the real query.
using DiskSpaceHook = bool (*)(const std::string& resolvedPath, DiskSpace* out);
void SetDiskSpaceHook(DiskSpaceHook hook);

// Creates every missing folder of a directory path (resolved); true when it exists afterwards.
bool CreateDirectories(const std::string& path);
// The temporary folder ($TMPDIR or /tmp), with a trailing slash.
std::string GetTempPath();

}  // namespace platform
