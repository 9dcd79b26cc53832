// JSON parameter texts of the script: parsed without letting the JSON library
// throw (deep nesting, integers out of range), and written in the compact form
// the SDK passes on (members in name order, no white space, one line feed).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace parjson {

// A JSON object; false for anything else (a bare number or array has no members to read).
bool ParseObject(const std::string& text, Json::Value* root);
std::string Write(const Json::Value& value);
// An integer member within 32 bits, else fallback (absent, another kind, out of range).
int32_t Int32Member(const Json::Value& object, const char* key, int32_t fallback);
// A string member; false when absent or of another kind.
bool StringMember(const Json::Value& object, const char* key, std::string* out);
bool HasMember(const Json::Value& object, const char* key);

}  // namespace parjson
