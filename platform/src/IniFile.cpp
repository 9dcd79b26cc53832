/*
 * Reads and edits INI settings files through Windows-style profile functions. Each call resolves
 * its path through the drive map and loads the whole file into an IniText of lines, each with its
 * own line ending. It searches by reclassifying lines with classify, so comments, blank lines and
 * the endings of untouched lines survive a rewrite byte for byte. Section and key names compare
 * ignoring ASCII case. Writes edit lines in place and replace the file through a synced temp file
 * and a rename. One process-wide mutex covers each call's load, and for writes the whole read,
 * edit and rename.
 */
#include "platform/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Drives.h"
#include "platform/Module.h"

namespace platform {
namespace {

// One lock for every profile call: a read-modify-write of one thread never
// loses the write of another.
std::mutex& profileMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Newline is not blank because parse has already split lines on it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Only one pair of outer double quotes is removed, so a value written as "a b" in quotes reads as
// a b, while a lone quote character is kept.
std::string_view unquote(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct Line {
    enum Kind { Other, Section, Key };
    Kind kind = Other;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed and unquoted
};

// Trimmed lines starting with ';' are comments. A header uses the last ']', so "[a]b]" names "a]b"
// and text after that bracket is ignored, while "[" alone is not a header. A key splits at the
// first '=', so "a=b=c" is key a with value "b=c". A line with no '=' or with an empty name counts
// as Other.
Line classify(std::string_view raw) {
    Line line;
    const std::string_view t = trim(raw);
    if (t.empty() || t[0] == ';') return line;
    if (t[0] == '[') {
        const size_t close = t.rfind(']');
        if (close == std::string_view::npos || close == 0) return line;
        line.kind = Line::Section;
        line.name = trim(t.substr(1, close - 1));
        return line;
    }
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) return line;
    line.name = trim(t.substr(0, eq));
    if (line.name.empty()) return line;
    line.kind = Line::Key;
    line.value = unquote(trim(t.substr(eq + 1)));
    return line;
}

// A file split into lines, each remembering its own line ending so that a
// rewrite reproduces untouched lines byte for byte.
struct IniText {
    bool bom = false;
    std::vector<std::string> lines;
    std::vector<std::string> eols;  // "\r\n", "\n", or "" for a last line without one
    std::string newline = "\r\n";   // for lines we add: the file's own convention

    void parse(std::string_view content) {
        // The three-byte prefix is stripped before splitting and remembered in bom, so serialize
        // writes it back.
        if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") {
            bom = true;
            content.remove_prefix(3);
        }
        bool sawEol = false;
        size_t start = 0;
        // Empty content gives no lines. A final newline adds no empty line, and text after the
        // last newline becomes a line with an empty ending.
        while (start < content.size()) {
            const size_t nl = content.find('\n', start);
            if (nl == std::string_view::npos) {
                lines.emplace_back(content.substr(start));
                eols.emplace_back();
                break;
            }
            std::string_view line = content.substr(start, nl - start);
            std::string eol = "\n";
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
                eol = "\r\n";
            }
            // The first line ending found sets the convention for added lines. A file with no line
            // ending keeps the "\r\n" default.
            if (!sawEol) {
                newline = eol;
                sawEol = true;
            }
            lines.emplace_back(line);
            eols.push_back(std::move(eol));
            start = nl + 1;
        }
    }

    std::string serialize() const {
        std::string out;
        if (bom) out += "\xEF\xBB\xBF";
        for (size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            out += eols[i];
        }
        return out;
    }

    // Index of the first header of the section, or npos.
    size_t findSection(std::string_view section) const {
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line l = classify(lines[i]);
            if (l.kind == Line::Section && sameName(l.name, section)) return i;
        }
        return std::string::npos;
    }

    // One past the last line of the section that starts at header.
    size_t sectionEnd(size_t header) const {
        size_t i = header + 1;
        while (i < lines.size() && classify(lines[i]).kind != Line::Section) ++i;
        return i;
    }

    // Only the first matching section is searched, and the first matching key in it wins.
    std::optional<std::string> value(std::string_view section, std::string_view key) const {
        const size_t header = findSection(section);
        if (header == std::string::npos) return std::nullopt;
        const size_t end = sectionEnd(header);
        for (size_t i = header + 1; i < end; ++i) {
            const Line l = classify(lines[i]);
            if (l.kind == Line::Key && sameName(l.name, key)) return std::string(l.value);
        }
        return std::nullopt;
    }

    // Keys keep file order. A later key equal to an earlier one, ignoring case, is dropped, just
    // as value() returns the first.
    std::vector<std::pair<std::string, std::string>> section(std::string_view section) const {
        std::vector<std::pair<std::string, std::string>> out;
        const size_t header = findSection(section);
        if (header == std::string::npos) return out;
        const size_t end = sectionEnd(header);
        for (size_t i = header + 1; i < end; ++i) {
            const Line l = classify(lines[i]);
            if (l.kind != Line::Key) continue;
            bool seen = false;
            for (const auto& kv : out) seen = seen || sameName(kv.first, l.name);
            if (!seen) out.emplace_back(std::string(l.name), std::string(l.value));
        }
        return out;
    }

    std::vector<std::string> sectionNames() const {
        std::vector<std::string> out;
        for (const auto& raw : lines) {
            const Line l = classify(raw);
            if (l.kind != Line::Section) continue;
            bool seen = false;
            for (const auto& n : out) seen = seen || sameName(n, l.name);
            if (!seen) out.emplace_back(l.name);
        }
        return out;
    }

    void insertLine(size_t at, std::string text) {
        lines.insert(lines.begin() + long(at), std::move(text));
        eols.insert(eols.begin() + long(at), newline);
    }

    void eraseLines(size_t from, size_t to) {
        lines.erase(lines.begin() + long(from), lines.begin() + long(to));
        eols.erase(eols.begin() + long(from), eols.begin() + long(to));
    }

    // Makes sure the last line ends, so that appended lines start on their own.
    void terminateLastLine() {
        if (!eols.empty() && eols.back().empty()) eols.back() = newline;
    }

    // Returns true when something changed.
    bool deleteSection(std::string_view section) {
        bool changed = false;
        // The same section may appear several times, and each pass removes one copy, header
        // through body. The guard bounds the passes at one more than the line count, since each
        // pass removes at least its header.
        for (size_t guard = lines.size() + 1; guard > 0; --guard) {
            const size_t header = findSection(section);
            if (header == std::string::npos) break;
            eraseLines(header, sectionEnd(header));
            changed = true;
        }
        return changed;
    }

    bool deleteKey(std::string_view section, std::string_view key) {
        const size_t header = findSection(section);
        if (header == std::string::npos) return false;
        bool changed = false;
        size_t end = sectionEnd(header);
        // Every matching key in the first section is removed, duplicates included. end shrinks
        // with each erase, so the scan never runs past the section.
        for (size_t i = header + 1; i < end;) {
            const Line l = classify(lines[i]);
            if (l.kind == Line::Key && sameName(l.name, key)) {
                eraseLines(i, i + 1);
                --end;
                changed = true;
            } else {
                ++i;
            }
        }
        return changed;
    }

    void setValue(std::string_view section, std::string_view key, std::string_view value) {
        const size_t header = findSection(section);
        // A missing section is appended at the end of the file, after a blank separator line
        // unless the last line is already blank.
        if (header == std::string::npos) {
            terminateLastLine();
            if (!lines.empty() && !trim(lines.back()).empty()) insertLine(lines.size(), "");
            insertLine(lines.size(), "[" + std::string(section) + "]");
            insertLine(lines.size(), std::string(key) + "=" + std::string(value));
            return;
        }
        const size_t end = sectionEnd(header);
        size_t lastContent = header;
        for (size_t i = header + 1; i < end; ++i) {
            const Line l = classify(lines[i]);
            if (l.kind == Line::Key && sameName(l.name, key)) {
                // The key keeps its spelling as found; only the value changes.
                lines[i] = std::string(l.name) + "=" + std::string(value);
                return;
            }
            // Tracks the last non-blank line, so a new key goes right after the section's content
            // and blank lines stay before the next header. For example, "[a]", "x=1", "", "[b]"
            // gets "y=2" right after "x=1".
            if (!trim(lines[i]).empty()) lastContent = i;
        }
        // Inserting after a last line that has no ending would glue both lines together on
        // serialize.
        if (lastContent + 1 == lines.size()) terminateLastLine();
        insertLine(lastContent + 1, std::string(key) + "=" + std::string(value));
    }
};

// nullopt when the file cannot be read; *missing tells whether it simply is not there.
std::optional<std::string> readFile(const std::string& path, bool* missing = nullptr) {
    if (missing != nullptr) *missing = false;
    if (path.empty()) return std::nullopt;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (missing != nullptr) *missing = errno == ENOENT;
        return std::nullopt;
    }
    std::string content;
    char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return content;
}

// Loops over partial writes and retries writes interrupted by a signal. Any other error fails the
// whole write.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Writes a whole new file beside the old one and renames it over, so a crash
// leaves either the old or the new settings, never half of them.
bool writeFileAtomically(const std::string& path, const std::string& content) {
    std::string target = path;
    mode_t mode = 0644;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {  // replace the file the link points to, not the link
            char resolved[PATH_MAX];
            if (realpath(path.c_str(), resolved) == nullptr) return false;
            target = resolved;
            if (stat(target.c_str(), &st) != 0) return false;
        }
        if (!S_ISREG(st.st_mode)) return false;
        mode = st.st_mode & 07777;
    }
    std::string dir = DirectoryOf(target);
    if (dir.empty()) dir = ".";
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = dir + (dir == "/" ? "" : "/") + "." + base + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, content) && fsync(fd) == 0;
    // close always runs, even after an earlier failure, and its own failure also fails the write.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // Syncing the directory makes the rename itself durable. Failing to open or sync it does not
    // fail the write.
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool hasLineBreak(std::string_view s) {
    return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

// Any read failure, a missing file included, gives nullopt, which every reader treats like an
// empty file.
std::optional<IniText> load(const char* path) {
    if (path == nullptr) return std::nullopt;
    auto content = readFile(ResolvePath(path));
    if (!content) return std::nullopt;
    IniText ini;
    ini.parse(*content);
    return ini;
}

// Only trailing spaces are removed, not tabs, and a null default reads as empty.
std::string trimmedDefault(const char* value) {
    std::string s = value == nullptr ? "" : value;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Copies a NUL-separated list the way the Windows profile functions do.
uint32_t copyList(const std::vector<std::string>& items, char* buffer, uint32_t size) {
    std::string joined;
    for (const auto& item : items) {
        joined.append(item.c_str());  // a name cannot hold a NUL
        joined.push_back('\0');
    }
    // Example with {"a", "bc"}: joined is a, NUL, bc, NUL (6 bytes). Size 7 or more copies it plus
    // the final NUL and returns 6, while size 5 keeps a, NUL, b plus two NULs and returns 3. An
    // empty list with size 2 or more writes two NULs and returns 0.
    if (joined.size() + 1 <= size) {
        std::memcpy(buffer, joined.data(), joined.size());
        buffer[joined.size()] = '\0';
        if (joined.empty() && size >= 2) buffer[1] = '\0';
        return uint32_t(joined.size());
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, joined.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

uint32_t copyString(const std::string& value, char* buffer, uint32_t size) {
    size_t n = std::strlen(value.c_str());  // text ends at an embedded NUL
    // size is at least 1 here because the only caller returns early on 0. The result counts copied
    // bytes, excluding the NUL.
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return uint32_t(n);
}

}  // namespace

// A null section lists every section name, and a null key lists the keys of the section, both as
// NUL-separated lists. Otherwise the value is copied, or the default without its trailing spaces.
// A missing or unreadable file behaves as empty.
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const char* path) {
    if (buffer == nullptr || size == 0) return 0;
    std::lock_guard<std::mutex> lock(profileMutex());
    const auto ini = load(path);
    if (section == nullptr) return copyList(ini ? ini->sectionNames() : std::vector<std::string>{},
                                            buffer, size);
    const std::string_view sec = trim(section);
    if (key == nullptr) {
        std::vector<std::string> keys;
        if (ini) {
            for (auto& kv : ini->section(sec)) keys.push_back(std::move(kv.first));
        }
        return copyList(keys, buffer, size);
    }
    std::optional<std::string> value;
    if (ini) value = ini->value(sec, trim(key));
    return copyString(value ? *value : trimmedDefault(defaultValue), buffer, size);
}

// Same lookup without a buffer, so nothing is truncated.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& path) {
    std::lock_guard<std::mutex> lock(profileMutex());
    const auto ini = load(path.c_str());
    const std::string_view sec = trim(section);
    std::optional<std::string> value;
    if (ini) value = ini->value(sec, trim(key));
    return value ? *value : trimmedDefault(defaultValue.c_str());
}

uint32_t GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                              const char* path) {
    if (section == nullptr || key == nullptr) return uint32_t(defaultValue);
    std::optional<std::string> value;
    {
        std::lock_guard<std::mutex> lock(profileMutex());
        const auto ini = load(path);
        if (ini) value = ini->value(trim(section), trim(key));
    }
    // An empty value gives the default, but text with no leading digits gives 0.
    if (!value || value->empty()) return uint32_t(defaultValue);
    const std::string& v = *value;
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) {
        negative = v[i] == '-';
        ++i;
    }
    uint32_t result = 0;  // wraps modulo 2^32 like the Windows conversion
    // Digits are read up to the first non-digit: "12ab" gives 12, and "-5" wraps to 4294967291.
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        result = result * 10u + uint32_t(v[i] - '0');
        ++i;
    }
    return negative ? 0u - result : result;
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* path) {
    // A null key deletes the whole section, and a null value deletes one key. Everything is
    // validated before the lock is taken.
    if (section == nullptr || path == nullptr || path[0] == '\0') return false;
    const std::string_view sec = trim(section);
    if (sec.empty() || hasLineBreak(sec)) return false;
    std::string_view k;
    if (key != nullptr) {
        k = trim(key);
        // A key that would not read back as this key is refused.
        if (k.empty() || hasLineBreak(k) || k.find('=') != std::string_view::npos ||
            k.front() == ';' || k.front() == '[') {
            return false;
        }
    }
    if (value != nullptr && hasLineBreak(value)) return false;

    std::lock_guard<std::mutex> lock(profileMutex());
    const std::string resolved = ResolvePath(path);
    if (resolved.empty()) return false;
    IniText ini;
    bool missing = false;
    // A missing file starts empty and is created by the write.
    if (auto content = readFile(resolved, &missing)) {
        ini.parse(*content);
    } else if (!missing) {
        return false;  // exists but unreadable: never overwrite what we could not read
    }
    if (key == nullptr) {
        // Nothing to delete returns true without writing, so deleting from a missing file does not
        // create it.
        if (!ini.deleteSection(sec)) return true;
    } else if (value == nullptr) {
        if (!ini.deleteKey(sec, k)) return true;
    } else {
        ini.setValue(sec, k, value);
    }
    return writeFileAtomically(resolved, ini.serialize());
}

bool HasPrivateProfileKey(const std::string& section, const std::string& key,
                          const std::string& path) {
    std::lock_guard<std::mutex> lock(profileMutex());
    const auto ini = load(path.c_str());
    // A key that is present with an empty value still counts.
    return ini && ini->value(trim(section), trim(key)).has_value();
}

std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(
    const std::string& section, const std::string& path) {
    std::lock_guard<std::mutex> lock(profileMutex());
    const auto ini = load(path.c_str());
    // A missing or unreadable file gives an empty result.
    if (!ini) return {};
    return ini->section(trim(section));
}

std::vector<std::string> GetPrivateProfileSectionNames(const std::string& path) {
    std::lock_guard<std::mutex> lock(profileMutex());
    const auto ini = load(path.c_str());
    if (!ini) return {};
    return ini->sectionNames();
}

}  // namespace platform
