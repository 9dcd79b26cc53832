// INI files with the semantics of the Windows private-profile functions:
// section and key names compare without regard to case, the first match wins,
// values are trimmed (and one pair of surrounding double quotes removed), and a
// write keeps every other line of the file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Copies the value (or the default) into buffer, truncated to size - 1 characters
// and NUL-terminated; returns the number of characters copied. size 0 copies nothing.
// A null key lists the section's key names (a null section lists the section names),
// each NUL-terminated with one more NUL at the end; a list that does not fit is cut
// and the return value is size - 2.
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const char* path);
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& path);
// Leading decimal digits of the value (an optional '-' negates it), as an unsigned
// number; the default when the key is absent or its value is empty; 0 when the
// value does not start with digits.
uint32_t GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                              const char* path);
// Creates the file, section or key as needed. A null value deletes the key; a null
// key deletes the whole section. False when the file cannot be written.
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* path);
// True when the key is present in the section.
bool HasPrivateProfileKey(const std::string& section, const std::string& key,
                          const std::string& path);
// Every key of the first section of that name, in file order, with values as
// GetPrivateProfileString returns them; a repeated key is listed once (first wins).
std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(
    const std::string& section, const std::string& path);
// The section names of the file in order, each once.
std::vector<std::string> GetPrivateProfileSectionNames(const std::string& path);

}  // namespace platform
