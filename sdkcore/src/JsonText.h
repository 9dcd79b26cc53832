// Reading JSON texts that come from the host without letting the JSON library
// throw through an entry point: its reader throws on deep nesting and its
// integer conversions throw on values out of range.
#pragma once

#include <json/json.h>

#include <cstdint>

namespace jsontext {

// Parses a NUL-terminated text; false for null, text that is not JSON, or JSON
// nested deeper than the reader allows.
bool Parse(const char* text, Json::Value* root);

// The value as a 32-bit integer; false when it is no integer or lies outside
// the 32-bit range (then *out is untouched).
bool ToInt32(const Json::Value& value, int32_t* out);

}  // namespace jsontext
