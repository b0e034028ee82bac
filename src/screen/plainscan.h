#pragma once
// Classifies terminal output, byte by byte and across chunk boundaries, into "plain" text, whose
// only effect is on the cursor's own row (printable characters, CR, LF, TAB, BS, BEL, colours,
// erasing in the line, moving along the line), and everything else. It also remembers whether a
// scroll region or left/right margins may be in effect.
//
// The emulator uses it to skip emulating a flood of plain text whose lines would scroll out of
// the screen and the scrollback before anyone could read them (see emulator::write).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::screen {

class plainScanner {
 public:
  // Consumes one byte; false when it makes the output not plain. Bytes of an escape sequence
  // count as plain until its final byte decides.
  bool step(unsigned char b);
  // Consumes bytes of p from `i` while the output stays plain, counting the line feeds outside
  // escape sequences into `lfs`. Returns false, with `i` just past the byte that made it not
  // plain, or true with `i` at the end.
  bool scan(std::string_view p, std::size_t& i, std::size_t& lfs);

  // At a boundary between sequences (not inside an escape sequence or string).
  bool atBoundary() const { return state_ == State::Normal; }
  // A scroll region (DECSTBM) or left/right margins (DECLRMM) may be set: scrolling is not the
  // plain full-screen scroll, so no skipping.
  bool regionMaybeSet() const { return regionSet_ || marginsSet_; }
  // Whether a sequence completed since the last call may have switched screens or changed the
  // scroll region or margins (so skipping may have become possible or impossible).
  bool takeModeChange() {
    bool c = modeChange_;
    modeChange_ = false;
    return c;
  }
  // The number of rows the screen has, for telling a full-screen scroll region from a smaller one.
  void setRows(int rows) { rows_ = rows; }

 private:
  enum class State : std::uint8_t { Normal, AfterC2, Esc, EscIntermediate, Csi, String, StringEsc };
  bool finishCSI(unsigned char final);
  int param(int i) const;

  State state_ = State::Normal;
  bool tainted_ = false;  // the current sequence is already known not to be plain
  bool private_ = false;  // CSI parameters began with < = > ?
  bool intermediate_ = false;
  static constexpr std::size_t maxParams = 48;
  char params_[maxParams];
  std::size_t nparams_ = 0;
  bool paramsOverflow_ = false;
  bool regionSet_ = false;
  bool marginsSet_ = false;
  bool modeChange_ = false;
  int rows_ = 24;
};

}  // namespace tolvane::screen
