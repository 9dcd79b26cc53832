// Reading the members of a request's "PARAM": integers in a range, the
// first problem kept for the answer and the warning line.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace mediasim {

class ParamReader {
public:
    explicit ParamReader(const Json::Value& param) : param_(param) {}

    bool Has(const char* name) const { return param_.isObject() && param_.isMember(name); }
    // True when the member is there and an integer in lo..hi; a problem when
    // it is there but is not, or when it is required and missing.
    bool Int(const char* name, int64_t lo, int64_t hi, int64_t& out, bool required = false);
    // Keeps the first problem only.
    void Fail(const std::string& what);

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

private:
    const Json::Value& param_;
    std::string problem_;
};

}  // namespace mediasim
