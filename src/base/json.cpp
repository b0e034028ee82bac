#include "base/json.h"

#include <algorithm>
#include <vector>

namespace tolvane::base {

std::string toJSON(const boost::json::value& v) {
  std::string raw = boost::json::serialize(v);
  // <, > and & can only appear inside strings, so replacing them in the text is exact.
  size_t extra = 0;
  for (char c : raw) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  if (extra == 0) return raw;
  std::string out;
  out.reserve(raw.size() + extra);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string toJSONLine(const boost::json::value& v) {
  std::string s = toJSON(v);
  s += '\n';
  return s;
}

boost::json::object sortedObject(boost::json::object o) {
  std::vector<std::pair<std::string, boost::json::value>> items;
  for (auto& kv : o) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object out;
  for (auto& [k, v] : items) out.emplace(k, std::move(v));
  return out;
}

}  // namespace tolvane::base
