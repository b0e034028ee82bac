/*
 * Reads typed values out of parsed JSON and prints JSON values as text. The readers for answer
 * fields look a key up through member() and turn a wrong type into an error built by cannot(),
 * while the readers for tool arguments look in the object directly and fall back to a zero value
 * instead. plainValue() and indentedJSON() share formatNumber(), which prints whole doubles
 * without a fraction. Nothing here keeps state between calls.
 */
#include "agentmcp/decode.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"

namespace tolvane::agentmcp {

namespace json = boost::json;

namespace {

base::Error cannot(std::string_view key, const char* want, const json::value& got) {
  return base::Error("json: cannot decode \"" + std::string(key) + "\": want " + want + ", got " +
                     base::jsonKindName(got.kind()));
}

// Compares byte by byte. The casts are needed because std::tolower is undefined for negative char
// values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whole doubles print as plain digits: 3.0 gives 3, and 1e20 gives 21 digits, which fit the
// 32-byte buffer even with a sign. Fractions, and values from 1e21 on, take the shortest form that
// reads back to the same double, such as 0.1 or 1e+21.
std::string formatNumber(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Appends v at the current position. The caller has already written the indentation in front of
// it, so only the inner lines and the closing bracket are padded here.
void indent(std::string& out, const json::value& v, int depth) {
  auto pad = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    std::vector<const json::key_value_pair*> kvs;
    for (const auto& kv : o) kvs.push_back(&kv);
    // Boost.JSON keeps insertion order; sorting pointers gives a stable output without copying the
    // values.
    std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += "{\n";
    for (size_t i = 0; i < kvs.size(); ++i) {
      pad(depth + 1);
      out += base::toJSON(json::string(kvs[i]->key()));
      out += ": ";
      indent(out, kvs[i]->value(), depth + 1);
      if (i + 1 < kvs.size()) out += ',';
      out += '\n';
    }
    pad(depth);
    out += '}';
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      pad(depth + 1);
      indent(out, a[i], depth + 1);
      if (i + 1 < a.size()) out += ',';
      out += '\n';
    }
    pad(depth);
    out += ']';
  } else if (v.is_double()) {
    out += formatNumber(v.get_double());
  } else {
    out += base::toJSON(v);
  }
}

}  // namespace

const json::value* member(const json::value& obj, std::string_view key, bool anyCase) {
  if (!obj.is_object()) return nullptr;
  const auto& o = obj.get_object();
  if (auto* v = o.if_contains(key)) return v;
  if (!anyCase) return nullptr;
  // If several keys match when case is ignored, the first in stored order is returned.
  for (const auto& kv : o) {
    if (equalFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

// Null passes too: member() finds nothing in it, so each field then reads as its zero value.
base::Status wantObject(const json::value& v) {
  if (v.is_object() || v.is_null()) return {};
  return base::Error(std::string("json: cannot decode the answer: want object, got ") + base::jsonKindName(v.kind()));
}

base::Result<std::string> textField(const json::value& obj, std::string_view key, bool anyCase) {
  const json::value* v = member(obj, key, anyCase);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return cannot(key, "string", *v);
  return std::string(v->get_string());
}

base::Result<double> numberField(const json::value& obj, std::string_view key, bool anyCase) {
  const json::value* v = member(obj, key, anyCase);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) return cannot(key, "number", *v);
  return v->to_number<double>();
}

base::Result<int64_t> intField(const json::value& obj, std::string_view key, bool anyCase) {
  const json::value* v = member(obj, key, anyCase);
  if (!v || v->is_null()) return int64_t{0};
  if (auto i = base::jsonInt64(*v)) return *i;
  // A whole double such as 3.0 is accepted, 3.5 is refused. The 9e18 bound keeps the cast inside
  // the int64_t range, which ends near 9.22e18; beyond that the cast would be undefined.
  if (v->is_double() && v->get_double() == std::floor(v->get_double()) && std::fabs(v->get_double()) < 9e18) {
    return static_cast<int64_t>(v->get_double());
  }
  return cannot(key, "integer", *v);
}

base::Result<bool> flagField(const json::value& obj, std::string_view key, bool anyCase) {
  const json::value* v = member(obj, key, anyCase);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return cannot(key, "boolean", *v);
  return v->get_bool();
}

std::string plainValue(const json::value* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_double()) return formatNumber(v->get_double());
  return base::toJSON(*v);
}

std::string indentedJSON(const json::value& v) {
  std::string out;
  indent(out, v, 0);
  return out;
}

std::string argText(const json::object& args, std::string_view key) {
  auto* v = args.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int64_t argInt(const json::object& args, std::string_view key) {
  auto* v = args.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64())
    return v->get_uint64() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) {
    double d = v->get_double();
    // Clamps first because an out-of-range cast is undefined; the bound sits just under the real
    // limit. Values in between are cut toward zero, so -2.9 gives -2.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

double argNumber(const json::object& args, std::string_view key) {
  auto* v = args.if_contains(key);
  return v && v->is_number() ? v->to_number<double>() : 0.0;
}

bool argFlag(const json::object& args, std::string_view key) {
  auto* v = args.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

}  // namespace tolvane::agentmcp
