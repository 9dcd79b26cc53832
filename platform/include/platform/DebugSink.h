// Process-wide debugger output (the OutputDebugString stand-in).
//
// Off by default; QLIX_DEBUG=1 in the environment copies every line to stderr.
// Tests open a DebugCapture to see what was written while it lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

void OutputDebugStringA(const char* text);     // narrow (UTF-8) text; null is ignored
void OutputDebugStringW(const wchar_t* text);  // wide text, stored as UTF-8; null is ignored

// printf-style helpers that format into a bounded buffer first.
void DebugPrintfA(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugPrintfW(const wchar_t* format, ...);

// Records every piece of text written to the sink while it exists (any thread).
// Captures may nest; each sees everything written during its own life.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    // Each call of the sink is one entry, as written (UTF-8).
    std::vector<std::string> entries() const;
    // All entries joined.
    std::string text() const;
    bool contains(std::string_view needle) const;
    void clear();

private:
    friend struct DebugSinkState;
    int id_;
};

}  // namespace platform
