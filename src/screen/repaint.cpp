/*
 * Holds back a program's full-screen repaint until its frame is complete, works out how many rows
 * the content has moved up since the current screen, and puts that many line feeds ahead of the
 * frame. Bytes enter through repaintGuard::take, which passes on what precedes a repaint and keeps
 * the rest in held. decide then cuts out the frame, draws it into a grid with rowsOfRepaint and
 * compares it using rowsPushedOff. held and atRepaint carry over between calls, so bytes must
 * arrive in order.
 */
#include "screen/repaint.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "screen/utf8.h"

namespace tolvane::screen {

namespace {

constexpr char ESC = '\x1b';

// substr throws when at is past the end, so the bound is tested first.
bool startsAt(std::string_view p, std::size_t at, std::string_view s) {
  return at <= p.size() && p.substr(at).starts_with(s);
}

// Length of the longest tail of `p`, at most `limit` bytes, that begins `seq`.
std::size_t tailPrefixOf(std::string_view p, std::string_view seq, std::size_t limit) {
  // The longest tail is tried first, so that no byte which could belong to seq is let go: for seq
  // "abc", a p of "xab" gives 2.
  for (std::size_t k = std::min({limit, p.size(), seq.size()}); k > 0; --k) {
    if (p.substr(p.size() - k) == seq.substr(0, k)) return k;
  }
  return 0;
}

bool isParamByte(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '<' || c == '=' || c == '>' || c == '?'; }

// Decimal value of one parameter field; 0 when empty or not a number.
int fieldValue(std::string_view f) {
  if (f.empty()) return 0;
  long v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return 0;
    // The cap is applied at each digit, so a long digit string stops at INT_MAX / 2 and fits the
    // cast to int below.
    v = std::min<long>(v * 10 + (c - '0'), INT_MAX / 2);
  }
  return static_cast<int>(v);
}

// A missing field reads as 0, just like an empty one, and rowsOfRepaint turns 0 into the default
// of 1. In "5;12", field 1 is 12 and field 2 is 0.
int param(std::string_view params, int i) {
  std::size_t start = 0;
  for (int k = 0; k < i; ++k) {
    std::size_t semi = params.find(';', start);
    if (semi == std::string_view::npos) return 0;
    start = semi + 1;
  }
  std::size_t semi = params.find(';', start);
  return fieldValue(params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
}

bool isSpace(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
    len = 2;
    return true;
  }
  return false;
}

}  // namespace

FullErase findFullErase(std::string_view p, int rows) {
  for (std::size_t from = p.find(seqStart); from != std::string_view::npos; from = p.find(seqStart, from + 1)) {
    std::size_t j = from + seqHome.size();
    int n = 0;
    while (startsAt(p, j, seqEraseDown)) {
      ++n;
      j += seqEraseDown.size();
    }
    std::string_view rest = p.substr(j);
    // An empty rest matches too. Even when enough erases have been counted, data that stops here
    // is reported as unfinished, because one more erase would move the end.
    if (rest.size() < seqEraseDown.size() && seqEraseDown.starts_with(rest)) {
      return {from, -1, true};  // may continue in data not yet seen
    }
    if (rest.starts_with(seqErase)) {
      ++n;
      j += seqErase.size();
    }
    // A 24-row screen needs 23 erases, the closing seqErase included; a 3-row screen still needs
    // 4.
    if (n >= rows - 1 && n >= 4) return {from, static_cast<std::ptrdiff_t>(j), true};
  }
  return {};
}

namespace {
// The last column of the widest terminal (sizes are unsigned 16-bit).
constexpr long maxRepaintCol = 65534;
}  // namespace

std::vector<std::string> rowsOfRepaint(std::string_view p, int rows) {
  // With no rows the grid is empty and a line feed takes row to -1, so both places that touch the
  // grid test row first.
  if (rows < 0) rows = 0;
  std::vector<std::u32string> grid(static_cast<std::size_t>(rows));
  long row = 0, col = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    unsigned char b = static_cast<unsigned char>(p[i]);
    if (b == ESC) {
      if (i + 1 >= p.size()) break;
      char kind = p[i + 1];
      if (kind == '[') {
        std::size_t j = i + 2;
        while (j < p.size() && isParamByte(p[j])) ++j;
        if (j >= p.size()) break;  // cut off: ignored
        std::string_view params = p.substr(i + 2, j - i - 2);
        while (!params.empty() && (params[0] == '?' || params[0] == '<' || params[0] == '=' || params[0] == '>')) {
          params.remove_prefix(1);
        }
        int p0 = param(params, 0);
        long P = p0 <= 0 ? 1 : p0;
        switch (p[j]) {
          case 'A': row = std::max(row - P, 0L); break;
          case 'B': row = std::min(row + P, static_cast<long>(rows) - 1); break;
          case 'C': col += P; break;
          case 'D': col = std::max(col - P, 0L); break;
          case 'G': col = P - 1; break;
          case 'H':
          case 'f':
            row = std::max(p0, 1) - 1;
            col = std::max(param(params, 1), 1) - 1;
            break;
          case 'K':
            // Erasing shortens the row instead of storing blanks; a cursor at or past its end
            // leaves nothing to cut.
            if (row >= 0 && row < rows && col < static_cast<long>(grid[static_cast<std::size_t>(row)].size())) {
              grid[static_cast<std::size_t>(row)].resize(static_cast<std::size_t>(col));
            }
            break;
          default: break;
        }
        i = j + 1;
      } else if (kind == ']') {
        std::size_t j = i + 2;
        while (j < p.size()) {
          if (p[j] == '\x07') {
            ++j;
            break;
          }
          if (p[j] == ESC && j + 1 < p.size() && p[j + 1] == '\\') {
            j += 2;
            break;
          }
          ++j;
        }
        i = j;
      } else {
        i += 2;
      }
      continue;
    }
    if (b == '\r') {
      col = 0;
      ++i;
      continue;
    }
    if (b == '\n') {
      // The grid does not scroll: a line feed on the bottom row stays there, and the column is
      // kept.
      row = std::min(row + 1, static_cast<long>(rows) - 1);
      ++i;
      continue;
    }
    if (b < 0x20) {
      ++i;
      continue;
    }
    char32_t c = decodeUTF8(p, i);
    // A terminal keeps its cursor on the screen: a column beyond the widest terminal there can
    // be writes into that last column, so a program's huge cursor move costs no huge row.
    col = std::min(col, maxRepaintCol);
    if (row >= 0 && row < rows) {
      std::u32string& r = grid[static_cast<std::size_t>(row)];
      // Skipped cells become spaces: writing at column 5 of a row with 2 cells makes it 6 long,
      // with spaces in columns 2 to 4.
      if (static_cast<long>(r.size()) <= col) r.resize(static_cast<std::size_t>(col) + 1, U' ');
      r[static_cast<std::size_t>(col)] = c;
      ++col;
    }
  }
  std::vector<std::string> out(grid.size());
  for (std::size_t r = 0; r < grid.size(); ++r) {
    for (char32_t c : grid[r]) appendUTF8(out[r], c);
  }
  return out;
}

std::string normalizeRow(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (isSpace(s, i, len)) {
      // A space is written only once more text follows, and not before the first text, so both
      // ends are trimmed and inner runs shrink to one.
      pendingSpace = !out.empty();
      i += len;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += s[i++];
  }
  return out;
}

int rowsPushedOff(const std::vector<std::string>& screen, const std::vector<std::string>& repaint) {
  std::vector<std::string> a, b;
  a.reserve(screen.size());
  b.reserve(repaint.size());
  for (const auto& s : screen) a.push_back(normalizeRow(s));
  for (const auto& s : repaint) b.push_back(normalizeRow(s));
  int best = -1;
  std::size_t bestRun = 0;
  for (std::size_t s = 0; s < a.size(); ++s) {
    std::size_t r = 0, solid = 0;
    while (s + r < a.size() && r < b.size() && a[s + r] == b[r]) {
      if (!a[s + r].empty()) ++solid;
      ++r;
    }
    // Blank rows extend a run but prove little, so three rows with text are needed, or one if the
    // run has two rows and reaches the bottom of the screen. Screen A B C D against repaint C D E
    // F matches from row 2, giving 2.
    bool qualifies = solid >= 3 || (s + r == a.size() && solid >= 1 && r >= 2);
    if (qualifies && r > bestRun) {
      best = static_cast<int>(s);
      bestRun = r;
    }
  }
  return best < 0 ? 0 : best;
}

std::string repaintGuard::take(std::string_view p, int rows, const ScreenRows& screen, bool force) {
  held.append(p);
  if (held.empty()) return {};
  if (!atRepaint) {
    FullErase fe = findFullErase(held, rows);
    std::size_t cut;
    if (!fe.found) {
      // A tail that could begin a full erase waits for the next bytes.
      cut = held.size() - (force ? 0 : tailPrefixOf(held, seqStart, 6));
    } else if (fe.end < 0) {
      // An unfinished erase stays in held from its start on, unless force lets everything go.
      cut = force ? held.size() : fe.start;
    } else {
      cut = fe.start;
      atRepaint = true;
    }
    std::string out = held.substr(0, cut);
    held.erase(0, cut);
    // Text ahead of the repaint is returned alone, so the caller can apply it before screen is
    // asked. The repaint waits in held for a later call, which may pass an empty p.
    if (!out.empty() || !atRepaint) return out;
  }
  Decision d = decide(rows, screen, force);
  if (!d.ready) return {};
  atRepaint = false;
  return std::move(d.bytes);
}

repaintGuard::Decision repaintGuard::decide(int rows, const ScreenRows& screen, bool force) {
  // The search is repeated because held may have grown and rows may have changed since take found
  // the erase. If it no longer qualifies, held goes out unaltered at the end.
  FullErase fe = findFullErase(held, rows);
  if (fe.found && fe.end < 0 && !force) return {};
  if (fe.found && fe.end >= 0) {
    auto end = static_cast<std::size_t>(fe.end);
    std::size_t show = held.find(seqShow, end);
    // The frame is taken to end at seqShow; the size limit stops a program that does not send it
    // from holding output back indefinitely.
    if (show == std::string::npos && !force && held.size() < maxHeldRepaint) return {};
    std::size_t frameEnd = show == std::string::npos ? held.size() : show + seqShow.size();
    std::string frame = held.substr(0, frameEnd);
    held.erase(0, frameEnd);
    std::optional<std::vector<std::string>> cur = screen ? screen() : std::nullopt;
    // With no screen to compare, or one of a different height, the frame goes out as it came.
    if (cur && static_cast<int>(cur->size()) == rows) {
      int k = rowsPushedOff(*cur, rowsOfRepaint(std::string_view(frame).substr(end), rows));
      if (k > 0 && k < rows) {
        // Cursor to the bottom row, then k line feeds: the top k rows scroll into the history
        // before the frame redraws the screen.
        std::string out = "\x1b[" + std::to_string(rows) + ";1H";
        out.append(static_cast<std::size_t>(k), '\n');
        out += frame;
        return {std::move(out), true};
      }
    }
    return {std::move(frame), true};
  }
  return {std::exchange(held, {}), true};
}

}  // namespace tolvane::screen
