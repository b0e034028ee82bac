#pragma once
// The one JSON writer of the project: compact text with <, > and & written as \u003c, \u003e,
// \u0026 (so JSON can be embedded in HTML safely), as every reply body and record needs.
#include <boost/json.hpp>
#include <string>

namespace tolvane::base {

// Compact JSON with <, > and & escaped.
std::string toJSON(const boost::json::value& v);
// The same followed by a newline: the form of every HTTP reply body.
std::string toJSONLine(const boost::json::value& v);
// An object with its keys sorted, for objects built on the fly (health, status, screen).
boost::json::object sortedObject(boost::json::object o);

}  // namespace tolvane::base
