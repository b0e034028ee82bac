#pragma once
// Some full-screen programs redraw by homing the cursor and erasing every line before printing
// the new frame. Applied as is, that overwrites the screen in place and the rows that scrolled
// out of view are lost instead of reaching the scrollback. The guard holds such a repaint back
// until its frame is complete, compares it with what the screen shows, and when the content
// moved up by k rows it scrolls the emulator by k lines first, so those rows enter the history.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::screen {

inline constexpr std::string_view seqStart = "\x1b[H\x1b[2K";
inline constexpr std::string_view seqHome = "\x1b[H";
inline constexpr std::string_view seqEraseDown = "\x1b[2K\x1b[1B";
inline constexpr std::string_view seqErase = "\x1b[2K";
inline constexpr std::string_view seqShow = "\x1b[?25h";

// A repaint that never shows the cursor again is released once this much is held.
inline constexpr std::size_t maxHeldRepaint = 262144;

// The emulator's visible rows, or nothing while the alternate screen is shown.
using ScreenRows = std::function<std::optional<std::vector<std::string>>()>;

struct FullErase {
  std::size_t start = 0;
  std::ptrdiff_t end = -1;  // -1: the erase runs to the end of the data and may continue
  bool found = false;
};

// Locates the first full erase (cursor home followed by at least max(rows-1, 4) line erasures).
FullErase findFullErase(std::string_view p, int rows);

// Renders repaint bytes on a grid of `rows` empty rows; returns exactly `rows` strings.
std::vector<std::string> rowsOfRepaint(std::string_view p, int rows);

// How many rows the content moved up between `screen` and `repaint` (0 when no match).
int rowsPushedOff(const std::vector<std::string>& screen, const std::vector<std::string>& repaint);

// A row as compared: no-break spaces become spaces, runs of white space one space, trimmed.
std::string normalizeRow(std::string_view s);

class repaintGuard {
 public:
  // Appends `p` to what is held and returns what may be written to the emulator now. The caller
  // writes the result and calls again with no bytes until the result is empty.
  std::string take(std::string_view p, int rows, const ScreenRows& screen, bool force);

  struct Decision {
    std::string bytes;
    bool ready = false;
  };
  // Releases a held repaint once it is complete (or when forced).
  Decision decide(int rows, const ScreenRows& screen, bool force);

  void clear() {
    held.clear();
    atRepaint = false;
  }

  std::string held;
  bool atRepaint = false;
};

}  // namespace tolvane::screen
