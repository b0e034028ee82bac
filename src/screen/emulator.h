#pragma once
// A terminal emulator (libvterm) with the pieces the screen needs on top of it: UTF-8 input,
// the alternate screen, its own bounded scrollback of the main screen kept as text, the visible
// rows as text, and replies to terminal queries drained and thrown away.
//
// libvterm is not thread-safe: the owner serialises every call (the screen's emMu).
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace tolvane::screen {

// Sizes past these are clamped: a window-size request from a client must not make the service
// allocate gigabytes of cells (the emulator keeps two screens of rows x cols cells).
inline constexpr int maxEmulatorCols = 1000;
inline constexpr int maxEmulatorRows = 1000;

class emulator {
 public:
  emulator(int cols, int rows, std::size_t scrollbackLimit);
  ~emulator();
  emulator(const emulator&) = delete;
  emulator& operator=(const emulator&) = delete;

  // Feeds output bytes, then drains whatever the emulator answered to queries.
  void write(std::string_view p);
  void resize(int cols, int rows);

  int rows() const;
  int cols() const;
  bool altScreen() const { return alt_; }

  // One string per row of the current screen, trailing blanks removed.
  std::vector<std::string> visibleLines() const;
  // Appends the scrollback lines, oldest first.
  void appendScrollback(std::vector<std::string>& out) const;
  std::size_t scrollbackSize() const { return sb_.size(); }

 private:
  // A row that scrolled off the top. `cells` is empty when every cell holds one character of
  // width 1 (nearly always); otherwise it has one byte per character of `text`: the cell width
  // (1 or 2) for the first character of a cell, 0 for a combining character. It lets a line
  // return to the screen intact when the screen grows taller.
  struct line {
    std::string text;
    std::string cells;
  };

  friend struct emulatorCallbacks;
  void drainReplies();

  VTerm* vt_ = nullptr;
  VTermScreen* vs_ = nullptr;
  bool alt_ = false;
  std::size_t sbLimit_;
  std::deque<line> sb_;
};

}  // namespace tolvane::screen
