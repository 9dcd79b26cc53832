/*
 * Wraps JsonCpp for the script's parameter texts: reading a top-level object with every exception
 * caught, writing compact text, and reading single members with type checks.
 */
#include "ParJson.h"

#include <cstring>
#include <exception>
#include <memory>

namespace parjson {

bool ParseObject(const std::string& text, Json::Value* root) {
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        // Parsing into a local means *root is left unchanged whenever false is returned.
        if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr) || !value.isObject()) {
            return false;
        }
        *root = std::move(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string Write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the builder write one line with no white space. The line feed is
    // appended after.
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value);
    text.push_back('\n');
    return text;
}

bool HasMember(const Json::Value& object, const char* key) {
    return object.isObject() && object.find(key, key + std::strlen(key)) != nullptr;
}

int32_t Int32Member(const Json::Value& object, const char* key, int32_t fallback) {
    if (!object.isObject()) return fallback;
    // find with an explicit end pointer looks up the key without building a std::string.
    const Json::Value* v = object.find(key, key + std::strlen(key));
    // isInt is false beyond 32 bits, where asInt would throw.
    if (v == nullptr || !v->isIntegral() || !v->isInt()) return fallback;
    return v->asInt();
}

bool StringMember(const Json::Value& object, const char* key, std::string* out) {
    if (!object.isObject()) return false;
    const Json::Value* v = object.find(key, key + std::strlen(key));
    // On false, *out keeps its previous contents.
    if (v == nullptr || !v->isString()) return false;
    *out = v->asString();
    return true;
}

}  // namespace parjson
