// File operations that must never replace what is already on disk.
#pragma once

#include <string>

namespace platform {

enum class RenameResult {
    kDone,          // the file now has the new name only
    kTargetExists,  // the new name is taken; nothing changed
    kFailed,        // anything else (errno tells); nothing changed
};

// Renames a file unless the new name exists, atomically: renameat2 with
// RENAME_NOREPLACE, or link and unlink where the file system lacks that flag.
// Both paths are resolved through the drive map first.
RenameResult RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
