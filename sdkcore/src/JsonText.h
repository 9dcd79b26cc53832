// Reading JSON texts that come from the host without letting the JSON library
// throw through an entry point: its reader throws on deep nesting and its
// integer conversions throw on values out of range.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace jsontext {

// Parses a NUL-terminated text; false for null, text that is not JSON, or JSON
// nested deeper than the reader allows.
bool Parse(const char* text, Json::Value* root);

// The value as a 32-bit integer; false when it is no integer or lies outside
// the 32-bit range (then *out is untouched).
bool ToInt32(const Json::Value& value, int32_t* out);

// The member of an object, or null when value is no object or has no such member.
const Json::Value* Member(const Json::Value& value, const char* key);
// An integer member within 32 bits; false (and *out untouched) otherwise.
bool MemberInt32(const Json::Value& value, const char* key, int32_t* out);
// A string member; false (and *out untouched) otherwise.
bool MemberString(const Json::Value& value, const char* key, std::string* out);
// Members that may be left out: an absent or null member reads as 0 or "";
// false (and *out untouched) for a member of another kind.
bool OptionalInt32(const Json::Value& value, const char* key, int32_t* out);
bool OptionalString(const Json::Value& value, const char* key, std::string* out);

// The compact form the media server and the host expect: members in ascending
// order of their names, no white space, one closing line feed.
std::string Write(const Json::Value& value);

}  // namespace jsontext
