// Feeds arbitrary terminal output, in pieces, through the repaint guard the way the screen does
// (take, then take with no bytes until nothing comes out; forced at the end). Besides "never
// crash", it checks:
//   - with no screen to compare against (the alternate screen), what comes out is exactly what
//     went in, in order: nothing lost, doubled or reordered;
//   - with a screen, every byte still comes out, the guard holds nothing after a forced flush,
//     and the release loop ends;
//   - rowsOfRepaint gives exactly `rows` rows and rowsPushedOff a count from 0 to rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/repaint.h"
#include "check.h"

using namespace tolvane;

namespace {

// Feeds `p` and drains as the screen does; returns everything released.
std::string feed(screen::repaintGuard& g, std::string_view p, int rows, const screen::ScreenRows& rowsNow, bool force,
                 std::size_t budget) {
  std::string all;
  std::string out = g.take(p, rows, rowsNow, force);
  std::size_t rounds = 0;
  while (!out.empty()) {
    check(++rounds <= budget, "the release loop ends");
    all += out;
    out = g.take({}, rows, rowsNow, force);
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = (data[0] % 64) + 1;
  const int rows = (data[1] % 48) + 1;
  const bool withScreen = data[1] & 0x80;
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);

  // The screen shows the last complete repaint's rows, or a fixed picture before one was seen.
  std::vector<std::string> shown(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; i++) shown[static_cast<std::size_t>(i)] = "line " + std::to_string(i);
  screen::ScreenRows rowsNow;
  if (withScreen) {
    rowsNow = [&shown]() -> std::optional<std::vector<std::string>> { return shown; };
  } else {
    rowsNow = []() -> std::optional<std::vector<std::string>> { return std::nullopt; };
  }

  screen::repaintGuard g;
  std::string released;
  const std::size_t budget = raw.size() + 16;
  for (std::size_t pos = 0; pos < raw.size(); pos += chunk) {
    std::string got = feed(g, raw.substr(pos, chunk), rows, rowsNow, false, budget);
    if (withScreen && !got.empty()) shown = screen::rowsOfRepaint(got, rows);
    released += got;
  }
  released += feed(g, {}, rows, rowsNow, true, budget);
  check(g.held.empty(), "nothing held after a forced flush");

  if (!withScreen) {
    check(released == raw, "without a screen the bytes pass unchanged");
  } else {
    check(released.size() >= raw.size(), "every byte comes out");
  }

  auto repainted = screen::rowsOfRepaint(raw, rows);
  check(repainted.size() == static_cast<std::size_t>(rows), "rowsOfRepaint gives `rows` rows");
  const int k = screen::rowsPushedOff(shown, repainted);
  check(k >= 0 && k <= rows, "rowsPushedOff within the screen");
  const std::string once = screen::normalizeRow(raw);
  check(screen::normalizeRow(once) == once, "normalizeRow is stable");
  return 0;
}
