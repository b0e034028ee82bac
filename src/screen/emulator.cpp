#include "screen/emulator.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>

#include "screen/utf8.h"

namespace tolvane::screen {

namespace {

// libvterm marks the cell right of a wide character with this value.
constexpr uint32_t wideContinuation = static_cast<uint32_t>(-1);

bool blankCell(const VTermScreenCell& c) {
  return c.chars[0] == 0 || c.chars[0] == wideContinuation || (c.chars[0] == ' ' && c.chars[1] == 0);
}

// Converts a row of cells to text: an empty cell reads as a space, the continuation of a wide
// character as nothing, trailing blanks are dropped. With `layout` set, also records the cell
// structure when it is not one plain character per cell (see emulator::line).
void cellsToText(const VTermScreenCell* cells, int cols, std::string& text, std::string* layout) {
  text.clear();
  if (layout) layout->clear();
  int end = cols;
  while (end > 0 && blankCell(cells[end - 1])) --end;
  bool plain = true;
  std::size_t chars = 0;
  for (int col = 0; col < end; ++col) {
    const VTermScreenCell& c = cells[col];
    if (c.chars[0] == wideContinuation) continue;
    if (c.chars[0] == 0) {
      text += ' ';
      ++chars;
      if (layout && !plain) *layout += '\1';
      continue;
    }
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k] != 0; ++k) {
      appendUTF8(text, c.chars[k]);
      if (!layout) continue;
      char w = k == 0 ? static_cast<char>(c.width == 2 ? 2 : 1) : '\0';
      if (plain && w != 1) {
        plain = false;
        layout->assign(chars, '\1');
      }
      if (!plain) *layout += w;
      ++chars;
    }
  }
}

}  // namespace

struct emulatorCallbacks {
  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* e = static_cast<emulator*>(user);
    if (e->sbLimit_ == 0) return 0;
    // At the limit the oldest line's buffers are reused for the new one.
    emulator::line l;
    if (e->sb_.size() >= e->sbLimit_) {
      l = std::move(e->sb_.front());
      e->sb_.pop_front();
    }
    cellsToText(cells, cols, l.text, &l.cells);
    e->sb_.push_back(std::move(l));
    return 1;
  }

  // The screen grew taller: the newest scrollback line comes back as its top row.
  static int popLine(int cols, VTermScreenCell* cells, void* user) {
    auto* e = static_cast<emulator*>(user);
    if (e->sb_.empty()) return 0;
    const emulator::line& l = e->sb_.back();
    std::memset(static_cast<void*>(cells), 0, sizeof(VTermScreenCell) * cols);
    for (int i = 0; i < cols; ++i) cells[i].width = 1;
    int col = -1;
    int used = 0;  // characters in the current cell
    std::size_t i = 0, ci = 0;
    while (i < l.text.size()) {
      char32_t c = decodeUTF8(l.text, i);
      int w = l.cells.empty() ? 1 : static_cast<unsigned char>(l.cells[ci]);
      ++ci;
      if (w == 0) {
        if (col >= 0 && used < VTERM_MAX_CHARS_PER_CELL) cells[col].chars[used++] = c;
        continue;
      }
      int next = col < 0 ? 0 : col + cells[col].width;
      if (next + w > cols) break;
      col = next;
      used = 0;
      cells[col].chars[used++] = c == ' ' ? 0 : c;
      cells[col].width = static_cast<char>(w);
      if (w == 2) cells[col + 1].chars[0] = wideContinuation;
    }
    e->sb_.pop_back();
    return 1;
  }

  static int setTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* e = static_cast<emulator*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) e->alt_ = val->boolean != 0;
    return 1;
  }

  static constexpr VTermScreenCallbacks table = {
      .damage = nullptr,
      .moverect = nullptr,
      .movecursor = nullptr,
      .settermprop = setTermProp,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = pushLine,
      .sb_popline = popLine,
  };
};

namespace {
int clampSize(int v, int max) { return std::clamp(v, 1, max); }
}  // namespace

emulator::emulator(int cols, int rows, std::size_t scrollbackLimit) : sbLimit_(scrollbackLimit) {
  vt_ = vterm_new(clampSize(rows, maxEmulatorRows), clampSize(cols, maxEmulatorCols));
  vterm_set_utf8(vt_, 1);
  vs_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(vs_, &emulatorCallbacks::table, this);
  vterm_screen_enable_altscreen(vs_, 1);
  vterm_screen_reset(vs_, 1);
}

emulator::~emulator() { vterm_free(vt_); }

void emulator::write(std::string_view p) {
  if (p.empty()) return;
  vterm_input_write(vt_, p.data(), p.size());
  drainReplies();
}

// Nothing reads the terminal's answers here (the real terminal answers the program), but the
// emulator buffers them; reading them out keeps that buffer from filling.
void emulator::drainReplies() {
  char buf[1024];
  while (vterm_output_get_buffer_current(vt_) > 0) {
    if (vterm_output_read(vt_, buf, sizeof buf) == 0) break;
  }
}

void emulator::resize(int cols, int rows) {
  vterm_set_size(vt_, clampSize(rows, maxEmulatorRows), clampSize(cols, maxEmulatorCols));
  drainReplies();
}

int emulator::rows() const {
  int r, c;
  vterm_get_size(vt_, &r, &c);
  return r;
}

int emulator::cols() const {
  int r, c;
  vterm_get_size(vt_, &r, &c);
  return c;
}

std::vector<std::string> emulator::visibleLines() const {
  int r, c;
  vterm_get_size(vt_, &r, &c);
  std::vector<std::string> out(static_cast<std::size_t>(r));
  std::vector<VTermScreenCell> cells(static_cast<std::size_t>(c));
  for (int row = 0; row < r; ++row) {
    for (int col = 0; col < c; ++col) {
      vterm_screen_get_cell(vs_, VTermPos{row, col}, &cells[static_cast<std::size_t>(col)]);
    }
    cellsToText(cells.data(), c, out[static_cast<std::size_t>(row)], nullptr);
  }
  return out;
}

void emulator::appendScrollback(std::vector<std::string>& out) const {
  out.reserve(out.size() + sb_.size());
  for (const line& l : sb_) out.push_back(l.text);
}

}  // namespace tolvane::screen
