/*
 * Turns a JSON value tree into compact text by walking it recursively and appending to one shared
 * string. write picks a branch by kind and calls itself for array elements and member values,
 * while strings and numbers go to helpers. Members come out in the order the object holds them, so
 * a caller who wants them sorted passes the object through sortedObject first.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tolvane::base {
namespace {

namespace json = boost::json;

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    // Unsigned, because where char is signed the UTF-8 bytes above 0x7f would be negative and pass
    // the below-0x20 test; this way they are copied through unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // <, > and & are escaped too, so that JSON can be embedded in an HTML page as it is.
        if (u < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The shortest text that reads back as the same double ("0.25", "1e-07", "3"), rather than the
// parser library's fixed-mantissa exponent form ("2.5E-1"). JSON has no infinities or NaN: null.
void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  // A whole double gets no point: 3.0 is written as 3, which Boost.JSON parses back as an integer
  // kind.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

template <class T>
void writeInteger(std::string& out, T n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: writeInteger(out, v.get_int64()); break;
    case json::kind::uint64: writeInteger(out, v.get_uint64()); break;
    case json::kind::double_: writeDouble(out, v.get_double()); break;
    case json::kind::string: writeString(out, v.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        writeString(out, kv.key());
        out += ':';
        write(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string toJSON(const boost::json::value& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string toJSONLine(const boost::json::value& v) {
  std::string s = toJSON(v);
  s += '\n';
  return s;
}

// Sorts the top level by byte value, so B comes before a; objects nested in the values keep their
// own order. The result stays sorted because a Boost.JSON object iterates in insertion order.
boost::json::object sortedObject(boost::json::object o) {
  std::vector<std::pair<std::string, boost::json::value>> items;
  for (auto& kv : o) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object out;
  for (auto& [k, v] : items) out.emplace(k, std::move(v));
  return out;
}

}  // namespace tolvane::base
