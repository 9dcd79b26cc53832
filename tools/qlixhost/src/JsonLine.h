// One line of the host's output: a JSON object whose members keep the order
// they are added in (the answer's "id" first, an event's "event" first).
#pragma once

#include <json/json.h>

#include <string>

class CJsonLine {
public:
    CJsonLine& Add(const char* name, const Json::Value& value);
    // The object and a line feed.
    std::string Text() const;
    // A value in compact form, strings as UTF-8.
    static std::string Compact(const Json::Value& value);

private:
    std::string m_body;
};
