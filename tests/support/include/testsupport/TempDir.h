// Scratch folders for tests, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

// A new, empty folder under the temporary directory, removed with everything
// in it when the object goes. The name is "<prefix>-<12 hex digits>".
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qlix") {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            std::ostringstream name;
            name << prefix << '-' << std::hex << (random() & 0xFFFFFFFFFFFFull);
            const std::filesystem::path candidate = base / name.str();
            std::error_code ec;
            // create_directory is false for a folder that is already there,
            // so two tests never share one.
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate.string();
            }
        }
        if (path_.empty()) {
            // Carrying on with an empty path would write into the root folder.
            throw std::runtime_error("cannot create a temporary folder under " + base.string());
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file (or folder) in this folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file in this folder and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// Replaces the file's contents; false when it cannot be written.
inline bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return bool(out);
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    const std::string path = file(name);
    writeFile(path, bytes);
    return path;
}

}  // namespace testsupport
