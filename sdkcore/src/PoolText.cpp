/*
 * Copies texts into block-pool blocks tagged with file, function and line, always adding a closing
 * NUL, and hands blocks back to the pool under the same tags.
 */
#include "PoolText.h"

#include <climits>
#include <cstring>

#include "blockpool.h"

namespace pooltext {

char* Copy(const char* text, size_t length, const char* file, const char* function, int32_t line) {
    if (text == nullptr) {
        length = 0;
    }
    // The block size is length + 1 as int32_t, so lengths of INT32_MAX and more are refused.
    if (length >= static_cast<size_t>(INT32_MAX)) {
        return nullptr;
    }
    char* block = static_cast<char*>(BKP_CreateMem(static_cast<int32_t>(length + 1), file, function, line, 0));
    if (block == nullptr) {
        return nullptr;
    }
    if (length > 0) {
        std::memcpy(block, text, length);
    }
    block[length] = '\0';
    return block;
}

void Free(char* block, const char* file, const char* function, int32_t line) {
    if (block != nullptr) {
        BKP_DeleteMem(block, file, function, line);
    }
}

}  // namespace pooltext
