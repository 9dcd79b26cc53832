// A vehicle licence from the host names a folder under the recordings root:
// whatever the bytes, a path the file manager gives is one folder below the
// root, and the day-folder test accepts only "YYYY-MM-DD".
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "LocalFileManager.h"
#include "platform/Drives.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
    std::string path;
    Scratch() {
        char tmpl[] = "/tmp/fuzz_recordingpath.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        path = tmpl;
        platform::DriveMap::instance().set('C', path);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    static CLocalFileManager files([] { return std::vector<localdisk::DiskPair>{{'C', 100}}; });
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (localdisk::IsDayFolderName(text)) {
        for (size_t i = 0; i < text.size(); ++i) {
            if ((i == 4 || i == 7) != (text[i] == '-') || (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9'))) {
                std::abort();
            }
        }
    }

    std::string path;
    if (!files.GetLocalFile(&path, text, static_cast<int32_t>(size % 100))) {
        return 0;
    }
    const fs::path root = fs::path(scratch.path) / "qlix_video";
    const fs::path resolved(platform::ResolvePath(path));
    if (resolved.lexically_normal() != resolved) std::abort();  // no "." or ".." crept in
    const fs::path relative = resolved.lexically_relative(root);
    if (relative.empty() || *relative.begin() != fs::path(text)) std::abort();  // the licence is one folder
    if (std::distance(relative.begin(), relative.end()) != 4) std::abort();     // vehicle/day/record/name
    if (!fs::is_directory(resolved.parent_path())) std::abort();
    std::error_code ec;
    fs::remove_all(root / text, ec);
    return 0;
}
