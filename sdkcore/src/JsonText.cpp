/*
 * Wraps the JSON library's reader, member accessors and writer so that host JSON cannot throw
 * through an entry point. Parse failures and exceptions become false. Members are looked up only
 * on objects, and integers are range-checked before they are converted.
 */
#include "JsonText.h"

#include <cstring>
#include <exception>
#include <memory>

namespace jsontext {

bool Parse(const char* text, Json::Value* root) {
    if (text == nullptr) {
        return false;
    }
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // The length comes from strlen, so anything after the first NUL is not read, and no error
        // text is collected.
        return reader->parse(text, text + std::strlen(text), root, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

bool ToInt32(const Json::Value& value, int32_t* out) {
    // isInt is false for integers outside the 32-bit range, where asInt would throw.
    if (!value.isIntegral() || !value.isInt()) {
        return false;
    }
    *out = value.asInt();
    return true;
}

const Json::Value* Member(const Json::Value& value, const char* key) {
    // operator[] of anything but an object or null throws.
    if (!value.isObject()) {
        return nullptr;
    }
    // find returns null for a missing key and adds nothing to the value.
    return value.find(key, key + std::strlen(key));
}

bool MemberInt32(const Json::Value& value, const char* key, int32_t* out) {
    const Json::Value* m = Member(value, key);
    return m != nullptr && ToInt32(*m, out);
}

bool MemberString(const Json::Value& value, const char* key, std::string* out) {
    const Json::Value* m = Member(value, key);
    if (m == nullptr || !m->isString()) {
        return false;
    }
    *out = m->asString();
    return true;
}

bool OptionalInt32(const Json::Value& value, const char* key, int32_t* out) {
    const Json::Value* m = Member(value, key);
    // An absent member and an explicit null are treated the same.
    if (m == nullptr || m->isNull()) {
        *out = 0;
        return true;
    }
    return ToInt32(*m, out);
}

bool OptionalString(const Json::Value& value, const char* key, std::string* out) {
    const Json::Value* m = Member(value, key);
    if (m == nullptr || m->isNull()) {
        out->clear();
        return true;
    }
    // A member that is present but of another kind, e.g. "x":5 where a string is wanted, is an
    // error, not a default.
    if (!m->isString()) {
        return false;
    }
    *out = m->asString();
    return true;
}

std::string Write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    // Narrow texts pass through as the host wrote them, not as \u escapes.
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value);
    // The compact writer ends without a line feed, so the one closing line feed is appended here.
    text.push_back('\n');
    return text;
}

}  // namespace jsontext
