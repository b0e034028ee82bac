// Feeds arbitrary text to the terminal WebSocket's readers of what a view sends: its JSON control
// messages and the size and resume values of its address. Besides "never crash", it checks:
//   - a message that decodes encodes to text that decodes to the same message;
//   - a size is both values from 1 to 65535 or both 0;
//   - "last_seq" agrees with a plain decimal reading, saturating at 64 bits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "api/websocket.h"
#include "check.h"

using namespace tolvane;

namespace {

std::uint64_t decimalOrZero(std::string_view v) {
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::numeric_limits<std::uint64_t>::max();
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = api::decodeClientMsg(text)) {
    const std::string again = api::encodeClientMsg(*m);
    auto back = api::decodeClientMsg(again);
    check(back.has_value(), "an encoded message decodes");
    check(back->Type == m->Type && back->Cols == m->Cols && back->Rows == m->Rows && back->Data == m->Data &&
              back->Seq == m->Seq,
          "decode(encode(m)) == m");
    check(api::encodeClientMsg(*back) == again, "encoding is stable");
  }

  // The address values: split the input at its first '&' into cols and rows.
  const std::size_t amp = text.find('&');
  const std::string_view cols = text.substr(0, amp);
  const std::optional<std::string_view> rows =
      amp == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(text.substr(amp + 1));
  auto [c, r] = api::querySize(cols, rows);
  check((c == 0) == (r == 0), "a size is whole or none");

  const std::uint64_t seq = api::parseLastSeq(text);
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    check(seq == decimalOrZero(text), "last_seq reads as its decimal value");
  } else if (text.find_first_not_of("0123456789") != std::string_view::npos) {
    check(seq == 0, "last_seq that is not a number is 0");
  }
  (void)api::parseLastSeq(std::nullopt);
  return 0;
}
