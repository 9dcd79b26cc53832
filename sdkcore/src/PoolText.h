// Texts kept by the SDK core live in blocks of the block pool, each named by the
// place that made it, so that what is still out can be listed by origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pooltext {

// A NUL-terminated copy of length characters of text (null text: an empty one);
// null when the pool has no block.
char* Copy(const char* text, size_t length, const char* file, const char* function, int32_t line);
inline char* Copy(const std::string& text, const char* file, const char* function, int32_t line) {
    return Copy(text.data(), text.size(), file, function, line);
}
// Returns a block to the pool; null is ignored.
void Free(char* block, const char* file, const char* function, int32_t line);

// Owns one block until it is handed on with Release.
class Block {
public:
    Block(const char* file, const char* function) : m_pFile(file), m_pFunction(function) {}
    ~Block() { Reset(); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    bool Assign(const char* text, size_t length, int32_t line) {
        Reset();
        m_pText = Copy(text, length, m_pFile, m_pFunction, line);
        m_nLength = length;
        return m_pText != nullptr;
    }
    bool Assign(const std::string& text, int32_t line) { return Assign(text.data(), text.size(), line); }
    char* Get() const { return m_pText; }
    int32_t Length() const { return static_cast<int32_t>(m_nLength); }
    char* Release() {
        char* t = m_pText;
        m_pText = nullptr;
        return t;
    }
    void Reset() {
        Free(m_pText, m_pFile, m_pFunction, 0);
        m_pText = nullptr;
    }

private:
    const char* m_pFile;
    const char* m_pFunction;
    char* m_pText = nullptr;
    size_t m_nLength = 0;
};

}  // namespace pooltext
