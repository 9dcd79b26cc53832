#include "platform/FileOps.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/Drives.h"

namespace platform {

RenameResult RenameNoReplace(const std::string& from, const std::string& to) {
    const std::string source = ResolvePath(from);
    const std::string target = ResolvePath(to);
    if (source.empty() || target.empty()) {
        errno = ENOENT;
        return RenameResult::kFailed;
    }
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return RenameResult::kDone;
    }
    if (errno == EEXIST) {
        return RenameResult::kTargetExists;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return RenameResult::kFailed;
    }
    // No RENAME_NOREPLACE here: a hard link also refuses a taken name atomically.
    if (link(source.c_str(), target.c_str()) != 0) {
        return errno == EEXIST ? RenameResult::kTargetExists : RenameResult::kFailed;
    }
    if (unlink(source.c_str()) != 0) {
        // Two names for one file is better than losing it: undo the link.
        const int saved = errno;
        unlink(target.c_str());
        errno = saved;
        return RenameResult::kFailed;
    }
    return RenameResult::kDone;
}

}  // namespace platform
