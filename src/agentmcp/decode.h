#pragma once
// Reading fields out of decoded JSON answers with the strictness of a typed decoder: an absent or
// null key is the zero value, a key of the wrong type is a decoding error.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::agentmcp {

// The value under `key` of an object, or null. With `anyCase` a key that differs only in letter
// case also matches (an exact match wins).
const boost::json::value* member(const boost::json::value& obj, std::string_view key, bool anyCase = false);

base::Status wantObject(const boost::json::value& v);
base::Result<std::string> textField(const boost::json::value& obj, std::string_view key, bool anyCase = false);
base::Result<double> numberField(const boost::json::value& obj, std::string_view key, bool anyCase = false);
base::Result<int64_t> intField(const boost::json::value& obj, std::string_view key, bool anyCase = false);
base::Result<bool> flagField(const boost::json::value& obj, std::string_view key, bool anyCase = false);

// A value in its plain printed form: text as it is, numbers as numbers, null or missing as <nil>,
// lists and objects as compact JSON.
std::string plainValue(const boost::json::value* v);

// JSON indented by two blanks per level, object keys sorted.
std::string indentedJSON(const boost::json::value& v);

// Arguments of a tool call, already checked against the tool's schema.
std::string argText(const boost::json::object& args, std::string_view key);
int64_t argInt(const boost::json::object& args, std::string_view key);
double argNumber(const boost::json::object& args, std::string_view key);
bool argFlag(const boost::json::object& args, std::string_view key);

}  // namespace tolvane::agentmcp
