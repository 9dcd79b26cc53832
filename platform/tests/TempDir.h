// A scratch folder removed with everything in it when the test ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform_test {

// Makes a uniquely named folder under the system temp directory and deletes it with all its
// contents on destruction; copying is deleted, so only one object ever removes the folder.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qlixplat.XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer in place; on failure path_ stays
        // empty, so path() returns "" and file("a") gives "/a".
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails; nothing
        // is removed when creation failed.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Truncates, so the file holds exactly these bytes, written in binary with no newline conversion.
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // Copies the whole file through its stream buffer; a file that yields no bytes gives an empty
    // string.
    s << in.rdbuf();
    return s.str();
}

}  // namespace platform_test
