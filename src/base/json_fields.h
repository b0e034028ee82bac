#pragma once
// The pieces every strict JSON decoder of the project needs: records, host messages, agent
// answers and request bodies each word their own errors, but agree on what a value is.
#include <boost/json/kind.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::base {

// How decoding errors name a JSON type: null, boolean, number, string, array or object.
const char* jsonKindName(boost::json::kind k);

// The value under `key`, or null when the key is absent or its value is null: both mean the
// field was not given.
const boost::json::value* givenMember(const boost::json::object& o, std::string_view key);

// The value as a 64-bit integer, or nothing when it is not one or does not fit. Only integer
// literals count: 1.0 and 1e2 are fractions to these, whatever their value.
std::optional<int64_t> jsonInt64(const boost::json::value& v);
std::optional<uint64_t> jsonUint64(const boost::json::value& v);

}  // namespace tolvane::base
