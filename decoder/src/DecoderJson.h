// The JSON texts of the decoders and their managers: commands read leniently
// (a reader error is a failed parse, never an exception through an entry
// point), events written compactly.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace decoderjson {

// length bytes of text (not NUL-terminated); false for null text, a negative
// length, no JSON, JSON that is not an object, or nesting beyond the reader.
bool Parse(const char* text, int32_t length, Json::Value& value);

// Compact, members in name order, one line feed at the end.
std::string Write(const Json::Value& value);

// An integer member within 32 bits; false (and *out untouched) otherwise.
bool IntMember(const Json::Value& root, const char* name, int32_t* out);

// "CTRLFLAG" of a playback control text: an absent member reads as 0 (resume);
// false for a text that is not JSON or a member that is no 32-bit integer
// (a "1" given as a string must not resume a paused playback).
bool ControlFlag(const char* text, int32_t length, Json::Value& root, int32_t* flag);

// The PLAYSTATE event text for a frame time and a state, cut to size - 1
// bytes and NUL-terminated; returns its length. A play speed code of 0 or
// more adds "PLAYSPEED" (the speed the decoder fell back to).
int32_t PlayStateText(int64_t time, int32_t state, char* text, size_t size, int32_t playSpeed = -1);

}  // namespace decoderjson
