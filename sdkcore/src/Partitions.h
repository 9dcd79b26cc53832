// The allowed-partition list: up to 16 pairs {drive letter, maximum use percent}
// kept in the 32 bytes of the base configuration, 0-terminated when shorter.
#pragma once

#include <cstdint>
#include <string>

namespace partitions {

constexpr int kMaxPairs = 16;
constexpr int kDefaultPercent = 80;

// Number of pairs stored in a 32-byte list.
int Count(const uint8_t* list);
// Appends a pair; false when the list is full.
bool Append(uint8_t* list, char letter, int percent);
void Clear(uint8_t* list);

// Reads a "liverDisk" value such as "c:90d5E": every letter C..Z starts a pair,
// a ':' after it is skipped, up to six digits give the percentage (10..100 kept,
// other values drop the letter, no digits mean 80). Returns the pairs stored.
int ParseLiverDisk(const std::string& text, uint8_t* list);

// The file form of a list: letters each followed by the percentage ("C80D95").
std::string ToSettingText(const uint8_t* list);

}  // namespace partitions
