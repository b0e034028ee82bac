#pragma once
// JSON conventions of the API: replies are one JSON value and a newline, errors are
// {"error": message}, request bodies are one JSON value of at most 1 MiB whose unknown keys are
// ignored and whose absent keys leave their fields at the zero value.
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_fields.h"
#include "server/http.h"

namespace tolvane::api {

namespace json = boost::json;

inline constexpr std::string_view invalidBodyMessage = "invalid body";

// 200 with the value as JSON.
server::Response jsonOK(const server::Request& req, const json::value& v);
// `status` with {"error": message}.
server::Response jsonError(const server::Request& req, std::string_view message, server::http::status status);
// 204 without a body.
server::Response noContent(const server::Request& req);

// The first JSON value of the body; anything after it is not read. Fails on an empty body,
// malformed JSON and a body longer than the cap.
std::optional<json::value> parseBody(const server::Exchange& ex);

// Reading a request value into a destination. Every overload returns false on a value of the
// wrong type; null leaves the destination as it is. Record types provide their own
// `readJSON(const json::value&, T&)`, usually with readFields.
bool readJSON(const json::value& v, std::string& out);
bool readJSON(const json::value& v, bool& out);
bool readJSON(const json::value& v, double& out);
bool readJSON(const json::value& v, json::value& out);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) bool readJSON(const json::value& v, T& out) {
  if (v.is_null()) return true;
  if constexpr (std::is_signed_v<T>) {
    if (auto i = base::jsonInt64(v)) {
      if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(*i);
      return true;
    }
  } else {
    if (auto u = base::jsonUint64(v)) {
      if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(*u);
      return true;
    }
  }
  if (const auto* d = v.if_double()) {
    // 3.0 is an integer in JSON; 3.5 and 1e300 do not fit an integer field.
    if (std::trunc(*d) != *d || *d < static_cast<double>(std::numeric_limits<T>::min()) ||
        *d >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      return false;
    }
    out = static_cast<T>(*d);
    return true;
  }
  return false;
}
template <class T>
bool readJSON(const json::value& v, std::vector<T>& out);
template <class T>
bool readJSON(const json::value& v, std::optional<T>& out);

template <class T>
bool readJSON(const json::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  const auto* a = v.if_array();
  if (!a) return false;
  std::vector<T> items(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    if (!readJSON((*a)[i], items[i])) return false;
  }
  out = std::move(items);
  return true;
}

// Absent or null stays empty; any other value must read as T.
template <class T>
bool readJSON(const json::value& v, std::optional<T>& out) {
  if (v.is_null()) return true;
  T item{};
  if (!readJSON(v, item)) return false;
  out = std::move(item);
  return true;
}

template <class T>
struct Field {
  std::string_view key;
  T& out;
};
template <class T>
Field<T> field(std::string_view key, T& out) {
  return {key, out};
}

// Reads an object's known keys into fields: `readFields(v, field("name", g.name), ...)`.
// Null reads as an empty object; any other non-object is the wrong type.
template <class... T>
bool readFields(const json::value& v, Field<T>... fs) {
  if (v.is_null()) return true;
  const auto* obj = v.if_object();
  if (!obj) return false;
  auto one = [obj](auto& f) {
    const auto* item = obj->if_contains(f.key);
    return !item || readJSON(*item, f.out);
  };
  return (one(fs) && ...);
}

// Decodes the body into `dest`. On failure `reply` becomes 400 {"error":"invalid body"} and the
// result is false; the operation then returns `reply` at once.
template <class T>
bool decodeJSON(server::Response& reply, const server::Exchange& ex, T& dest) {
  auto v = parseBody(ex);
  if (!v || !readJSON(*v, dest)) {
    reply = jsonError(ex.request, invalidBodyMessage, server::http::status::bad_request);
    return false;
  }
  return true;
}

}  // namespace tolvane::api
