// The small, pure pieces of the terminal WebSocket: query values, frame prefix and the JSON
// messages in both directions.
#include <boost/json.hpp>
#include <charconv>
#include <limits>

#include "api/json.h"
#include "api/websocket.h"
#include "base/json.h"

namespace tolvane::api {

namespace {

// A decimal number of at most 5 digits from 1 to 65535, or 0.
std::uint16_t sizeValue(std::optional<std::string_view> v) {
  // The length cap keeps n at 99999 or less, so the sum cannot overflow. It also refuses
  // zero-padded text such as "0000080", although its value is in range.
  if (!v || v->empty() || v->size() > 5) return 0;
  unsigned n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> querySize(std::optional<std::string_view> cols,
                                                  std::optional<std::string_view> rows) {
  std::uint16_t c = sizeValue(cols), r = sizeValue(rows);
  // One bad value discards the other too: "120" with "65536" gives {0, 0}, never half a size.
  if (c == 0 || r == 0) return {0, 0};
  return {c, r};
}

std::uint64_t parseLastSeq(std::optional<std::string_view> v) {
  if (!v || v->empty()) return 0;
  std::uint64_t n = 0;
  // Checking every character first keeps the overflow answer for pure numbers: a digit string too
  // long for 64 bits that ends in "x" gives 0, not the maximum.
  for (char c : *v) {
    if (c < '0' || c > '9') return 0;
  }
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // On overflow from_chars leaves n unchanged at 0, which would read as a fresh view, so the
  // maximum is returned explicitly.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != v->data() + v->size()) return 0;
  return n;
}

std::array<char, 8> seqPrefix(std::uint64_t seq) {
  std::array<char, 8> out{};
  // Fills from the last byte backwards, lowest byte first: 0x0102 puts 2 in out[7], 1 in out[6]
  // and leaves the rest 0.
  for (int i = 7; i >= 0; i--, seq >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(seq & 0xff);
  return out;
}

std::string outputFrameBytes(const pty::OutputFrame& f) {
  auto p = seqPrefix(f.Seq);
  // The explicit length matters: small sequence numbers begin with zero bytes, which would end a C
  // string.
  std::string out(p.data(), p.size());
  out.append(f.Data.view());
  return out;
}

std::optional<clientMsg> decodeClientMsg(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Valid JSON that is not an object, such as [1,2], parses without error and is refused here.
  if (ec || !v.is_object()) return std::nullopt;
  clientMsg m;
  if (!readFields(v, field("type", m.Type), field("cols", m.Cols), field("rows", m.Rows), field("data", m.Data),
                  field("seq", m.Seq))) {
    return std::nullopt;
  }
  return m;
}

std::string encodeClientMsg(const clientMsg& m) {
  json::object o;
  o["type"] = m.Type;
  // Omitted zeros lose nothing, since clientMsg's defaults restore them on decoding.
  if (m.Cols != 0) o["cols"] = m.Cols;
  if (m.Rows != 0) o["rows"] = m.Rows;
  if (!m.Data.empty()) o["data"] = m.Data;
  if (m.Seq != 0) o["seq"] = m.Seq;
  return base::toJSON(o);
}

std::string primaryChangedMsg(std::string_view id) {
  // Ids are UUID texts or empty: nothing in them needs escaping.
  std::string out = R"({"type":"primary_changed","id":")";
  out += id;
  out += "\"}";
  return out;
}

std::string viewerMsg(std::string_view id, std::string_view role, std::string_view ring) {
  json::object o;
  o["type"] = "viewer";
  o["id"] = id;
  o["role"] = role;
  o["ring"] = ring;
  return base::toJSON(o);
}

// Both arguments can be free text, so the JSON library does the escaping, unlike in
// primaryChangedMsg.
std::string startErrorMsg(std::string_view data, std::string_view dir) {
  json::object o;
  o["type"] = "error";
  o["data"] = data;
  if (!dir.empty()) o["dir"] = dir;
  return base::toJSON(o);
}

}  // namespace tolvane::api
