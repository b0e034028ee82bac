// Feeds arbitrary terminal output, in pieces, to the OSC stripper. Besides "never crash", it
// checks:
//   - stripping in pieces gives exactly what stripping at once gives (the state carries over);
//   - nothing is added, and output without ESC passes unchanged;
//   - a stripper that was reset behaves as a new one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen/oscstrip.h"
#include "check.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = (data[0] % 64) + 1;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  screen::oscStripper once;
  const std::string whole = once.strip(raw);

  screen::oscStripper pieces;
  std::string inPieces;
  for (std::size_t pos = 0; pos < raw.size(); pos += chunk) pieces.strip(raw.substr(pos, chunk), inPieces);
  check(inPieces == whole, "pieces strip as one read does");
  check(pieces.state == once.state && pieces.n == once.n, "the same state after the same bytes");
  check(whole.size() <= raw.size(), "nothing added");
  if (raw.find('\x1b') == std::string_view::npos) check(whole == raw, "text without ESC passes unchanged");

  pieces.reset();
  check(pieces.strip(raw) == whole, "a reset stripper is as new");
  return 0;
}
