/*
 * Thin jsoncpp wrappers. Parse and Write fix the builder options, IntMember and ControlFlag read
 * checked integers from parsed commands, and PlayStateText writes the PLAYSTATE event into a
 * caller buffer.
 */
#include "DecoderJson.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

namespace decoderjson {

bool Parse(const char* text, int32_t length, Json::Value& value) {
    if (text == nullptr || length < 0) {
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        // The end pointer makes a terminating NUL unnecessary; valid JSON that is not an object
        // still fails.
        return reader->parse(text, text + length, &value, &errors) && value.isObject();
    } catch (const std::exception&) {
        return false;  // nesting beyond the reader's limit
    }
}

std::string Write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = false;
    std::string text = Json::writeString(builder, value);
    text.push_back('\n');
    return text;
}

bool IntMember(const Json::Value& root, const char* name, int32_t* out) {
    const Json::Value& v = root[name];
    if (!v.isInt()) {
        return false;
    }
    *out = v.asInt();
    return true;
}

bool ControlFlag(const char* text, int32_t length, Json::Value& root, int32_t* flag) {
    if (!Parse(text, length, root)) {
        return false;
    }
    *flag = 0;
    return !root.isMember("CTRLFLAG") || IntMember(root, "CTRLFLAG", flag);
}

int32_t PlayStateText(int64_t time, int32_t state, char* text, size_t size, int32_t playSpeed) {
    Json::Value root(Json::objectValue);
    root["CMDTYPE"] = "PLAYSTATE";
    if (playSpeed >= 0) {
        root["PLAYSTATE"]["PLAYSPEED"] = playSpeed;
    }
    root["PLAYSTATE"]["STATE"] = state;
    // Only the low 32 bits of the time are kept, read as signed: 4294967297 becomes 1.
    root["PLAYSTATE"]["TIME"] = int32_t(uint32_t(uint64_t(time)));
    const std::string json = Write(root);
    const size_t length = std::min(json.size(), size - 1);
    std::memcpy(text, json.data(), length);
    text[length] = '\0';
    return int32_t(length);
}

}  // namespace decoderjson
