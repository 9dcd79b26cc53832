/*
 * Builds one output line by hand, appending compact "name":value pairs in call order so members
 * are never reordered; Text wraps them in braces.
 */
#include "JsonLine.h"

std::string CJsonLine::Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

CJsonLine& CJsonLine::Add(const char* name, const Json::Value& value) {
    if (!m_body.empty()) m_body += ',';
    m_body += Compact(Json::Value(name));
    m_body += ':';
    m_body += Compact(value);
    return *this;
}

std::string CJsonLine::Text() const { return "{" + m_body + "}\n"; }
