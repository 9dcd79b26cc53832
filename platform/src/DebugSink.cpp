/*
 * Collects debug text from the narrow, wide and printf-style entry points into one process-wide
 * DebugSinkState. That state mirrors each write to stderr when QLIX_DEBUG asks for it, and appends
 * the write to every live DebugCapture. A capture registers an empty list under a fresh id when it
 * is constructed and erases it when destroyed, so it only sees text written during its lifetime.
 * One mutex serializes writes, registration and reads. entries() returns a copy, so callers
 * inspect it without holding the lock.
 */
#include "platform/DebugSink.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

#include "platform/TextCodec.h"

namespace platform {

// One per process. Never destroyed, so threads that still write during exit are safe.
struct DebugSinkState {
    std::mutex mutex;
    bool toStderr = false;
    // Ids start at 1 and only increase, so a destroyed capture's id is never handed to a new one.
    int nextId = 1;
    std::map<int, std::vector<std::string>> captures;

    static DebugSinkState& get() {
        static DebugSinkState* state = [] {
            auto* s = new DebugSinkState;
            const char* env = std::getenv("QLIX_DEBUG");
            // Any non-empty value other than exactly "0" turns mirroring on: "1" or "yes" enable
            // it, while an unset or empty value, or "0", leave it off.
            s->toStderr = env != nullptr && env[0] != '\0' && std::strcmp(env, "0") != 0;
            return s;
        }();
        return *state;
    }

    void write(std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (toStderr) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
        // Every registered capture gets its own copy; text written while no capture exists goes
        // nowhere but stderr.
        for (auto& [id, entries] : captures) entries.push_back(text);
    }

    std::vector<std::string> entriesOf(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = captures.find(id);
        // The list is copied under the lock; an id that was never registered, or is already
        // erased, yields an empty list.
        return it == captures.end() ? std::vector<std::string>{} : it->second;
    }
};

namespace {
// Longer output is cut here; debug lines are short.
constexpr size_t kFormatBuffer = 4096;
}  // namespace

void OutputDebugStringA(const char* text) {
    if (text == nullptr) return;
    DebugSinkState::get().write(text);
}

void OutputDebugStringW(const wchar_t* text) {
    if (text == nullptr) return;
    DebugSinkState::get().write(WideToUtf8(text));
}

void DebugPrintfA(const char* format, ...) {
    if (format == nullptr) return;
    char buffer[kFormatBuffer];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns a negative count only on a formatting error, and then nothing is written.
    // A count above the buffer size still leaves the first 4095 characters, which are sent.
    if (n < 0) return;
    buffer[sizeof buffer - 1] = '\0';
    DebugSinkState::get().write(buffer);
}

void DebugPrintfW(const wchar_t* format, ...) {
    if (format == nullptr) return;
    wchar_t buffer[kFormatBuffer];
    buffer[0] = L'\0';
    va_list args;
    va_start(args, format);
    // On overflow glibc fills the buffer without a terminator and returns -1;
    // the terminator below keeps the truncated text.
    std::vswprintf(buffer, kFormatBuffer, format, args);
    va_end(args);
    buffer[kFormatBuffer - 1] = L'\0';
    DebugSinkState::get().write(WideToUtf8(buffer));
}

DebugCapture::DebugCapture() {
    auto& s = DebugSinkState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    id_ = s.nextId++;
    // operator[] inserts the empty list, which makes this capture receive every write from now on.
    s.captures[id_];
}

DebugCapture::~DebugCapture() {
    auto& s = DebugSinkState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captures.erase(id_);
}

std::vector<std::string> DebugCapture::entries() const { return DebugSinkState::get().entriesOf(id_); }

// Entries are joined with no separator, exactly as they were written.
std::string DebugCapture::text() const {
    std::string all;
    for (const auto& e : entries()) all += e;
    return all;
}

// The search runs over the concatenation, so a needle split across two writes is still found.
bool DebugCapture::contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
}

void DebugCapture::clear() {
    auto& s = DebugSinkState::get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captures[id_].clear();
}

}  // namespace platform
