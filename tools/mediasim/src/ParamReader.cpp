/*
 * Reads integer members of a request's parameters: Int checks presence, integer type and range,
 * and Fail records only the first problem, so checks made after a failure leave the reported
 * problem unchanged.
 */
#include "ParamReader.h"

namespace mediasim {

bool ParamReader::Int(const char* name, int64_t lo, int64_t hi, int64_t& out, bool required) {
    if (!Has(name)) {
        if (required) {
            Fail(std::string("\"") + name + "\" is missing");
        }
        return false;
    }
    const Json::Value& v = param_[name];
    if (!v.isInt64()) {
        Fail(std::string("\"") + name + "\" is not an integer");
        return false;
    }
    const int64_t value = v.asInt64();
    if (value < lo || value > hi) {
        Fail(std::string("\"") + name + "\" " + std::to_string(value) + " is outside " + std::to_string(lo) + ".." +
             std::to_string(hi));
        return false;
    }
    // out is written only on success, so a caller's default survives a missing or bad member.
    out = value;
    return true;
}

void ParamReader::Fail(const std::string& what) {
    if (problem_.empty()) {
        problem_ = what;
    }
}

}  // namespace mediasim
