/*
 * Keeps up to kMaxPairs {letter, percent} byte pairs in a flat buffer of 2 * kMaxPairs bytes,
 * where a 0 letter ends a shorter list. Count finds that end, Append writes after it and adds a
 * new terminator, and Clear zeroes the whole buffer. ParseLiverDisk and ToSettingText convert
 * between the list and its setting text.
 */
#include "Partitions.h"

#include <cstring>

namespace partitions {

int Count(const uint8_t* list) {
    int n = 0;
    // The scan stops at the first 0 letter or at kMaxPairs, so a full list needs no terminator.
    while (n < kMaxPairs && list[2 * n] != 0) {
        ++n;
    }
    return n;
}

bool Append(uint8_t* list, char letter, int percent) {
    const int n = Count(list);
    if (n >= kMaxPairs) {
        return false;
    }
    list[2 * n] = static_cast<uint8_t>(letter);
    list[2 * n + 1] = static_cast<uint8_t>(percent);
    // A full list has no room for a terminator, and Count stops at kMaxPairs instead.
    if (n + 1 < kMaxPairs) {
        list[2 * n + 2] = 0;
    }
    return true;
}

void Clear(uint8_t* list) { std::memset(list, 0, 2 * kMaxPairs); }

int ParseLiverDisk(const std::string& text, uint8_t* list) {
    Clear(list);
    int stored = 0;
    size_t i = 0;
    while (i < text.size() && stored < kMaxPairs) {
        char c = text[i++];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        // Any other character, including A and B, starts no pair; "a:90C" stores only C80.
        if (c < 'C' || c > 'Z') {
            continue;
        }
        if (i < text.size() && text[i] == ':') {
            ++i;
        }
        int digits = 0;
        long value = 0;
        // Only six digits are read; a seventh digit is then taken as a non-letter by the outer
        // loop and skipped.
        while (i < text.size() && digits < 6 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        int percent = kDefaultPercent;
        if (digits > 0) {
            // The letter is dropped and parsing resumes after its digits: "C5D" stores only D80.
            if (value < 10 || value > 100) {
                continue;
            }
            percent = static_cast<int>(value);
        }
        if (Append(list, c, percent)) {
            ++stored;
        }
    }
    return stored;
}

std::string ToSettingText(const uint8_t* list) {
    std::string out;
    const int n = Count(list);
    for (int k = 0; k < n; ++k) {
        out += static_cast<char>(list[2 * k]);
        out += std::to_string(list[2 * k + 1]);
    }
    return out;
}

}  // namespace partitions
