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

}  // namespace jsontext
