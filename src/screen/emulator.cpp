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
// structure when it is not one plain character per cell (see emulator::sb_).
void cellsToText(const VTermScreenCell* cells, int cols, std::string& text, std::string* layout) {
  text.clear();
  if (layout) layout->clear();
  int end = cols;
  while (end > 0 && blankCell(cells[end - 1])) --end;
  bool plain = true;
  std::size_t chars = 0;
  for (int col = 0; col < end; ++col) {
    const VTermScreenCell& c = cells[col];
    uint32_t first = c.chars[0];
    if (first == wideContinuation) continue;
    if (first < 0x80 && (c.chars[1] == 0 || first == 0) && (plain || !layout)) {
      text += first == 0 ? ' ' : static_cast<char>(first);  // the common case
      ++chars;
      continue;
    }
    if (first == 0) {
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
    std::string* slot;
    if (e->sbCount_ < e->sb_.size()) {
      slot = &e->sb_[(e->sbHead_ + e->sbCount_) % e->sb_.size()];
      ++e->sbCount_;
    } else if (e->sb_.size() < e->sbLimit_) {
      slot = &e->sb_.emplace_back();
      ++e->sbCount_;
    } else {
      slot = &e->sb_[e->sbHead_];  // full: the oldest row goes
      e->sbHead_ = (e->sbHead_ + 1) % e->sb_.size();
    }
    // Built aside, so a new entry's buffer is allocated once at its exact size.
    cellsToText(cells, cols, e->row_, &e->layout_);
    if (!e->layout_.empty()) {
      e->row_ += '\0';
      e->row_ += e->layout_;
    }
    *slot = e->row_;
    return 1;
  }

  // The screen grew taller: the newest scrollback row comes back as its top row.
  static int popLine(int cols, VTermScreenCell* cells, void* user) {
    auto* e = static_cast<emulator*>(user);
    if (e->sbCount_ == 0) return 0;
    const std::string& entry = e->sb_[(e->sbHead_ + e->sbCount_ - 1) % e->sb_.size()];
    std::size_t nul = entry.find('\0');
    std::string_view text = std::string_view(entry).substr(0, nul);
    std::string_view layout = nul == std::string::npos ? std::string_view() : std::string_view(entry).substr(nul + 1);
    std::memset(static_cast<void*>(cells), 0, sizeof(VTermScreenCell) * static_cast<std::size_t>(cols));
    for (int i = 0; i < cols; ++i) cells[i].width = 1;
    int col = -1;
    int used = 0;  // characters in the current cell
    std::size_t i = 0, ci = 0;
    while (i < text.size()) {
      char32_t c = decodeUTF8(text, i);
      int w = layout.empty() ? 1 : static_cast<unsigned char>(layout[ci]);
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
    --e->sbCount_;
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

emulator::emulator(int cols, int rows, std::size_t scrollbackLimit, bool skipPlainFloods, std::size_t maxHeldBytes)
    : sbLimit_(scrollbackLimit), skipPlainFloods_(skipPlainFloods), maxHeld_(std::max<std::size_t>(maxHeldBytes, 4096)) {
  vt_ = vterm_new(clampSize(rows, maxEmulatorRows), clampSize(cols, maxEmulatorCols));
  scan_.setRows(clampSize(rows, maxEmulatorRows));
  vterm_set_utf8(vt_, 1);
  vs_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(vs_, &emulatorCallbacks::table, this);
  vterm_screen_enable_altscreen(vs_, 1);
  vterm_screen_reset(vs_, 1);
}

emulator::~emulator() { vterm_free(vt_); }

// Plain output (see plainScanner) only writes on the cursor's row and moves down by line feeds
// and wrapping. Take a stretch of it in which, after its first `rows` line feeds, a carriage
// return follows with at least rows + scrollback line feeds after it. Whatever the emulator
// showed before, once it has applied that stretch: at the carriage return the cursor was on the
// bottom row in column 0, with every mode as it was (plain output changes none), and every row
// written before that point has since scrolled out of the screen and out of the bounded
// scrollback. So that stretch alone decides what can be read, and plain output before it can be
// dropped without applying it. Held output is cut down to its last 2 x rows + scrollback + 2
// line feeds when that is such a stretch. This holds on the main screen with the full-screen
// scroll region and no left/right margins; elsewhere every byte is applied. Colours dropped
// this way are invisible in text, which is all the screen reports.
void emulator::write(std::string_view p) {
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    // Plain output may continue a sequence that began in held output (a chunk can end anywhere).
    if (skipPlainFloods_ && !alt_ && !scan_.regionMaybeSet() && sbLimit_ > 0 && (scan_.atBoundary() || heldAll_)) {
      std::size_t start = i, lfs = 0;
      bool plain = scan_.scan(p, i, lfs);
      std::size_t end = plain ? i : i - 1;
      if (end > start) hold(p.substr(start, end - start), lfs);
      heldAll_ = plain;
      if (plain) break;  // all of p was plain
      // p[end] ends the plain run; it and the rest of its sequence are applied as they are.
      flush();
      std::size_t seq = end;
      while (i < n && !scan_.atBoundary()) scan_.step(static_cast<unsigned char>(p[i++]));
      scan_.takeModeChange();
      feed(p.substr(seq, i - seq), !scan_.atBoundary());
      continue;
    }
    // Everything is applied: up to the end, or up to a sequence after which skipping may be
    // possible again.
    heldAll_ = false;
    flush();
    std::size_t start = i;
    bool change = false;
    while (i < n && !change) {
      scan_.step(static_cast<unsigned char>(p[i++]));
      change = scan_.takeModeChange() && skipPlainFloods_;
    }
    feed(p.substr(start, i - start), !change);
  }
}

namespace {

// The position of the last line feed before `end`, or npos.
std::size_t lastLF(const char* data, std::size_t end) {
#if defined(__GLIBC__)
  const void* lf = end == 0 ? nullptr : memrchr(data, '\n', end);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : std::string::npos;
#else
  while (end > 0) {
    if (data[--end] == '\n') return end;
  }
  return std::string::npos;
#endif
}

std::size_t countLFs(std::string_view p) {
  std::size_t n = 0;
  for (const char* at = p.data(); (at = static_cast<const char*>(std::memchr(at, '\n', p.data() + p.size() - at)));) {
    ++n;
    ++at;
  }
  return n;
}

}  // namespace

void emulator::hold(std::string_view p, std::size_t lfs) {
  // What is held is bounded: long lines reach the bound before enough line feeds do.
  const std::size_t maxPending = maxHeld_;
  pending_.append(p);
  pendingLFs_ += lfs;
  const std::size_t keep = linesThatCount();
  // Trimmed in batches: each trim scans what is kept.
  bool due = pendingLFs_ >= 2 * keep || (pendingLFs_ > keep && pending_.size() >= maxPending / 2);
  if (due && pendingLFs_ >= retryAtLFs_ && !trimPending(keep)) retryAtLFs_ = pendingLFs_ + keep / 8 + 1;
  if (pending_.size() > maxPending) {
    // Past the bound the oldest part is applied, a bounded piece at a time.
    std::size_t part = pending_.size() - maxPending + maxPending / 16;
    std::string_view older = std::string_view(pending_).substr(0, part);
    pendingLFs_ -= std::min(pendingLFs_, countLFs(older));
    feed(older, true);
    pending_.erase(0, part);
    retryAtLFs_ = 0;
  }
}

// Line feeds of held plain output that decide what can be read (see write).
std::size_t emulator::linesThatCount() { return 2 * static_cast<std::size_t>(rows()) + sbLimit_ + 2; }

// Drops held output before the last `keep` line feeds, when that is safe (see write).
bool emulator::trimPending(std::size_t keep) {
  const std::size_t rows = static_cast<std::size_t>(this->rows());
  if (keep < rows) return false;
  const char* data = pending_.data();
  std::size_t cut = pending_.size();
  for (std::size_t seen = 0; seen <= keep; ++seen) {
    cut = lastLF(data, cut);
    if (cut == std::string::npos) return false;
  }
  ++cut;  // right after the line feed that leaves `keep` in the rest
  std::string_view rest = std::string_view(pending_).substr(cut);
  // In the rest: past its first `rows` line feeds, a carriage return, then rows + scrollback
  // line feeds (output that never returns the carriage keeps its columns, so it is applied).
  std::size_t at = 0;
  for (std::size_t k = 0; k < rows; ++k) at = rest.find('\n', at) + 1;
  std::size_t cr = rest.find('\r', at);
  if (cr == std::string_view::npos) return false;
  std::size_t after = keep - rows - countLFs(rest.substr(at, cr - at));
  if (after < rows + sbLimit_) return false;
  pending_.erase(0, cut);
  skipped_ += cut;
  pendingLFs_ = keep;
  retryAtLFs_ = 0;
  return true;
}

void emulator::flush() {
  if (pending_.empty()) return;
  // A reader waits for this: apply no more than what decides the outcome.
  std::size_t keep = linesThatCount();
  if (pendingLFs_ > keep) trimPending(keep);
  feed(pending_, true);
  pendingLFs_ = 0;
  retryAtLFs_ = 0;
  if (pending_.capacity() > 65536) {
    pending_ = std::string();  // an idle screen keeps no flood-sized buffer
  } else {
    pending_.clear();
  }
}

namespace {

// The length of `p` without an incomplete UTF-8 sequence at its end.
std::size_t completeUTF8(std::string_view p) {
  std::size_t n = p.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(p[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (b >= 0xF8) need = 1;
    return need > back ? n - back : n;
  }
  return n;
}

}  // namespace

// Three libvterm faults are kept away here. It mis-decodes a UTF-8 sequence split between two
// writes (U+FFFD), and it drops a combining mark that starts a write when the character it
// belongs to was written in the last column; so each write ends on a character boundary and
// its last printable character waits for the next write, together with any marks that follow.
// And it crashes on a C1 control sent as UTF-8 (U+0080..U+009F, bytes C2 80..C2 9F) while insert
// mode is on, so those never reach it; they have no glyph, and terminals in UTF-8 mode do not
// act on them.
void emulator::feed(std::string_view p, bool holdLast) {
  if (p.empty()) return;
  if (!carry_.empty()) {
    // Non-ASCII characters right after the held one may be marks that combine with it.
    std::size_t k = 0;
    while (k < p.size() && (k < 64 || (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) &&
           static_cast<unsigned char>(p[k]) >= 0x80) {
      ++k;
    }
    carry_.append(p.substr(0, k));
    p.remove_prefix(k);
    if (p.empty()) {
      std::string joined = std::move(carry_);
      carry_.clear();
      writeHolding(joined, holdLast);
      drainReplies();
      return;
    }
    input(carry_);
    carry_.clear();
  }
  writeHolding(p, holdLast);
  drainReplies();
}

// Writes `p` except its end, which is held: an incomplete UTF-8 sequence, and with `holdLast`
// the non-ASCII characters before it (marks among them combine with what precedes them) and the
// printable character before those. Output that ends with a control sequence holds nothing of
// it, so what the sequence does (such as switching screens) takes effect now.
void emulator::writeHolding(std::string_view p, bool holdLast) {
  std::size_t keepFrom = completeUTF8(p);
  if (!holdLast) {
    input(p.substr(0, keepFrom));
    carry_.assign(p.substr(keepFrom));
    return;
  }
  std::size_t limit = keepFrom > 64 ? keepFrom - 64 : 0;
  while (keepFrom > limit && static_cast<unsigned char>(p[keepFrom - 1]) >= 0x80) --keepFrom;
  while (keepFrom < p.size() && (static_cast<unsigned char>(p[keepFrom]) & 0xC0) == 0x80) ++keepFrom;
  if (keepFrom > 0 && p[keepFrom - 1] >= 0x20 && p[keepFrom - 1] < 0x7f) --keepFrom;
  input(p.substr(0, keepFrom));
  carry_.assign(p.substr(keepFrom));
}

// Before a read: the held character is shown; an incomplete sequence still waits.
void emulator::settleCarry() {
  std::size_t whole = completeUTF8(carry_);
  if (whole == 0) return;
  input(std::string_view(carry_).substr(0, whole));
  carry_.erase(0, whole);
  drainReplies();
}

void emulator::input(std::string_view p) {
  std::size_t start = 0, i = 0;
  while (i < p.size()) {
    const void* hit = std::memchr(p.data() + i, 0xC2, p.size() - i);
    if (!hit) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - p.data());
    auto next = at + 1 < p.size() ? static_cast<unsigned char>(p[at + 1]) : 0;
    if (next >= 0x80 && next < 0xA0) {
      if (at > start) vterm_input_write(vt_, p.data() + start, at - start);
      start = at + 2;
    }
    i = at + 1;
  }
  if (start < p.size()) vterm_input_write(vt_, p.data() + start, p.size() - start);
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
  flush();
  settleCarry();
  vterm_set_size(vt_, clampSize(rows, maxEmulatorRows), clampSize(cols, maxEmulatorCols));
  scan_.setRows(clampSize(rows, maxEmulatorRows));
  drainReplies();
}

int emulator::rows() const {
  int r, c;
  vterm_get_size(vt_, &r, &c);
  return r;
}

std::vector<std::string> emulator::visibleLines() {
  flush();
  settleCarry();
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

void emulator::appendScrollback(std::vector<std::string>& out) {
  flush();
  settleCarry();
  out.reserve(out.size() + sbCount_);
  for (std::size_t k = 0; k < sbCount_; ++k) {
    const std::string& entry = sb_[(sbHead_ + k) % sb_.size()];
    out.emplace_back(entry, 0, entry.find('\0'));
  }
}

}  // namespace tolvane::screen
