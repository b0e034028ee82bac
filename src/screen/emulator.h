#pragma once
// A terminal emulator (libvterm) with the pieces the screen needs on top of it: UTF-8 input,
// the alternate screen, its own bounded scrollback of the main screen kept as text, the visible
// rows as text, and replies to terminal queries drained and thrown away.
//
// libvterm is not thread-safe: the owner serialises every call (the screen's emMu).
//
// Emulating text costs far more than reading it from a pseudo-terminal, so a flood of plain text
// is not emulated line by line: plain output is held back, and once it holds more lines than
// could ever remain on the screen or in the scrollback, the older part is dropped unseen. The
// rows and history that anyone can read are exactly those full emulation would give (see write).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "screen/plainscan.h"

struct VTerm;
struct VTermScreen;

namespace tolvane::screen {

// Sizes past these are clamped: a window-size request from a client must not make the service
// allocate gigabytes of cells (the emulator keeps two screens of rows x cols cells).
inline constexpr int maxEmulatorCols = 1000;
inline constexpr int maxEmulatorRows = 1000;

class emulator {
 public:
  // `skipPlainFloods` off emulates every byte (the reference behaviour, for tests); plain output
  // held back is bounded by `maxHeldBytes`.
  emulator(int cols, int rows, std::size_t scrollbackLimit, bool skipPlainFloods = true, std::size_t maxHeldBytes = 1 << 20);
  ~emulator();
  emulator(const emulator&) = delete;
  emulator& operator=(const emulator&) = delete;

  // Feeds output bytes, then drains whatever the emulator answered to queries.
  void write(std::string_view p);
  void resize(int cols, int rows);

  int rows() const;
  bool altScreen() const { return alt_; }
  // Output dropped unapplied because it could not have been read anyway (see write).
  std::size_t skippedBytes() const { return skipped_; }

  // One string per row of the current screen, trailing blanks removed.
  std::vector<std::string> visibleLines();
  // Appends the scrollback lines, oldest first.
  void appendScrollback(std::vector<std::string>& out);

 private:
  // Rows that scrolled off the top, oldest first, as a ring of at most sbLimit_ entries (the
  // strings' buffers are reused once it is full). Each entry is the row's text; when its cells
  // are not one character of width 1 each, a NUL follows with one byte per character of the
  // text: the cell width (1 or 2) for the first character of a cell, 0 for a combining one. That
  // lets a row return to the screen intact when the screen grows taller.
  std::vector<std::string> sb_;
  std::size_t sbHead_ = 0;  // index of the oldest entry
  std::size_t sbCount_ = 0;
  std::string row_, layout_;  // scratch for one row's text and cell structure

  friend struct emulatorCallbacks;
  void feed(std::string_view p, bool holdLast);
  void writeHolding(std::string_view p, bool holdLast);
  void settleCarry();
  void input(std::string_view p);
  void flush();
  void hold(std::string_view p, std::size_t lfs);
  bool trimPending(std::size_t keep);
  std::size_t linesThatCount();
  void drainReplies();

  VTerm* vt_ = nullptr;
  VTermScreen* vs_ = nullptr;
  bool alt_ = false;
  std::size_t sbLimit_;

  bool skipPlainFloods_;
  std::size_t maxHeld_;
  plainScanner scan_;     // sees every byte written, in order
  std::string pending_;   // plain output not yet emulated
  bool heldAll_ = false;  // the output since the scanner's last boundary is all in pending_
  std::size_t pendingLFs_ = 0;
  std::size_t retryAtLFs_ = 0;
  std::size_t skipped_ = 0;  // after a cut that was not safe, when to look again
  std::string carry_;        // the end of the last feed, held back (see feed)
};

}  // namespace tolvane::screen
