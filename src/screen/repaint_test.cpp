/*
 * Drives the repaint guard and its helpers with hand-built terminal output and no emulator behind
 * them. Small builders make erase runs and rows of letters, and a lambda supplies the rows a
 * repaint is compared with. The guard tests mostly go through feed, which drains the guard after
 * each chunk, and compare the released bytes exactly; those that care about single steps call take
 * directly. The helpers are covered mainly by tables of input and expected result.
 */
#include "screen/repaint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::screen {
namespace {

std::string erasures(int n, bool bareLast = false) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (bareLast && i == n - 1) ? std::string(seqErase) : std::string(seqEraseDown);
  return s;
}

// Home is 3 bytes and an erase with its move down is 8, so fullErase(23) is 3 + 23 * 8 = 187
// bytes. Tests that cut a frame at a fixed offset depend on these sizes.
std::string fullErase(int n, bool bareLast = false) { return std::string(seqHome) + erasures(n, bareLast); }

// Rows "AAA" .. for the letters from..to.
std::vector<std::string> letterRows(char from, char to) {
  std::vector<std::string> rows;
  for (char c = from; c <= to; ++c) rows.push_back(std::string(3, c));
  return rows;
}

std::string drawRows(const std::vector<std::string>& rows) {
  std::string s;
  for (std::size_t i = 0; i < rows.size(); ++i) s += rows[i] + (i + 1 < rows.size() ? "\r\n" : "");
  return s;
}

// The rows are captured by value, so this screen stays the same whatever the guard releases.
ScreenRows fixedScreen(std::vector<std::string> rows) {
  return [rows] { return std::optional<std::vector<std::string>>(rows); };
}

const ScreenRows altScreen = [] { return std::optional<std::vector<std::string>>(); };

// Feeds chunks the way the screen does: each take, then drain with empty takes.
std::string feed(repaintGuard& g, const std::vector<std::string>& chunks, int rows, const ScreenRows& screen,
                 bool forceAtEnd) {
  // One take may release just part of what is ready, so empty takes follow until nothing comes
  // back. What the guard still holds then stays there for a later feed on the same guard.
  std::string out;
  for (const auto& c : chunks) {
    std::string r = g.take(c, rows, screen, false);
    while (!r.empty()) {
      out += r;
      r = g.take({}, rows, screen, false);
    }
  }
  if (forceAtEnd) {
    std::string r = g.take({}, rows, screen, true);
    while (!r.empty()) {
      out += r;
      r = g.take({}, rows, screen, true);
    }
  }
  return out;
}

// In `end`, -1 is findFullErase's own answer for an erase that reaches the end of the data, while
// -2 belongs to this table and is resolved in the test.
struct EraseCase {
  const char* name;
  std::string data;
  int rows;
  bool found;
  std::ptrdiff_t end;  // -2: the end of data
  std::size_t start = 0;
};

// The count needed is max(rows - 1, 4): 23 for 24 rows, and 4 rather than 2 for 3 rows. A run that
// reaches the end of the data is found even when short, such as 10 of 23, because the next chunk
// may extend it.
TEST(FindFullErase, Cases) {
  const std::string before = "text\r\n";
  const std::vector<EraseCase> cases = {
      {"rows_minus_one_erasures", fullErase(23) + "x", 24, true, -2},
      {"one_too_few", fullErase(22) + "x", 24, false, 0},
      {"bare_last_erasure_counts", fullErase(23, true) + "x", 24, true, -2},
      {"three_rows_need_four", fullErase(3) + "x", 3, false, 0},
      {"three_rows_with_four", fullErase(4) + "x", 3, true, -2},
      {"runs_to_the_end", fullErase(10), 24, true, -1},
      {"cut_inside_an_erasure", fullErase(10) + "\x1b[2K\x1b[", 24, true, -1},
      {"bare_erasure_at_the_end_may_continue", fullErase(10) + std::string(seqErase), 24, true, -1},
      {"after_other_output", before + fullErase(23) + "x", 24, true, -2, before.size()},
      {"home_alone", "\x1b[Hhello", 24, false, 0},
      {"second_occurrence_qualifies", fullErase(2) + "y" + fullErase(23) + "x", 24, true, -2, fullErase(2).size() + 1},
  };
  for (const auto& c : cases) {
    FullErase fe = findFullErase(c.data, c.rows);
    EXPECT_EQ(fe.found, c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(fe.start, c.start) << c.name;
    // The -2 cases end in a single "x" right after the erase, so size - 1 is the offset just past
    // it. For bare_last_erasure_counts that is 3 + 22 * 8 + 4 = 183.
    std::ptrdiff_t end = c.end == -2 ? static_cast<std::ptrdiff_t>(c.data.size() - 1) : c.end;
    EXPECT_EQ(fe.end, end) << c.name;
  }
}

TEST(RepaintGuard, PassesOrdinaryOutputThrough) {
  repaintGuard g;
  auto screen = fixedScreen(letterRows('A', 'X'));
  // 22 erasures are one short of the 23 that 24 rows need, so this is ordinary output and nothing
  // waits for the cursor show.
  std::string data = "plain \x1b[31mcolour\x1b[m\r\n" + fullErase(22) + "not enough\x1b[?25h";
  EXPECT_EQ(feed(g, {data}, 24, screen, false), data);
  EXPECT_TRUE(g.held.empty());
}

TEST(RepaintGuard, HoldsAPossibleStartUntilTheNextChunk) {
  struct Case {
    const char* name;
    std::string chunk;
    std::string released;  // before the next chunk
  };
  // The part held is the longest tail that could still grow into seqStart. "\x1b[J" departs from
  // it at the third byte and goes straight out.
  for (const Case& c : {Case{"home", "abc\x1b[H", "abc"}, Case{"esc", "abc\x1b", "abc"},
                        Case{"home_and_esc_bracket", "abc\x1b[H\x1b[", "abc"},
                        Case{"home_erase_cut", "abc\x1b[H\x1b[2", "abc"}, Case{"not_a_start", "abc\x1b[J", "abc\x1b[J"}}) {
    repaintGuard g;
    auto screen = fixedScreen(letterRows('A', 'X'));
    EXPECT_EQ(feed(g, {c.chunk}, 24, screen, false), c.released) << c.name;
    // A read forces whatever is held out, unchanged.
    EXPECT_EQ(feed(g, {}, 24, screen, true), c.chunk.substr(c.released.size())) << c.name;
  }
}

TEST(RepaintGuard, HeldStartContinuesIntoAFullErase) {
  repaintGuard g;
  auto screen = fixedScreen(letterRows('A', 'X'));
  std::string erase = fullErase(23);
  EXPECT_EQ(feed(g, {"abc\x1b[H"}, 24, screen, false), "abc");
  // These 20 bytes are two erase-and-move pairs and a third erase without its move, so the run has
  // to be recognised across chunk borders.
  EXPECT_EQ(feed(g, {erase.substr(3, 20)}, 24, screen, false), "");
  EXPECT_EQ(feed(g, {erase.substr(23) + "frame"}, 24, screen, false), "");
  EXPECT_TRUE(g.atRepaint);
  EXPECT_EQ(feed(g, {std::string(seqShow)}, 24, screen, false), erase + "frame" + std::string(seqShow));
  EXPECT_FALSE(g.atRepaint);
}

TEST(RepaintGuard, ReleasesOutputBeforeTheEraseAndHoldsTheFrameUntilTheCursorShows) {
  repaintGuard g;
  auto screen = fixedScreen(letterRows('A', 'X'));
  std::string frame = fullErase(23) + drawRows(letterRows('A', 'X'));
  // take stops at the erase and hands over "before" alone. The caller can write it first, so that
  // the later comparison sees a screen that includes it.
  EXPECT_EQ(g.take("before" + frame, 24, screen, false), "before");
  EXPECT_EQ(g.take({}, 24, screen, false), "");                                 // no cursor show yet
  EXPECT_EQ(g.take("\x1b[?25hafter", 24, screen, false), frame + "\x1b[?25h");  // k = 0: no scroll
  // What follows the cursor show is handled in the next step.
  EXPECT_EQ(g.held, "after");
  EXPECT_EQ(g.take({}, 24, screen, false), "after");
}

TEST(RepaintGuard, ScrollsContentThatMovedUp) {
  repaintGuard g;
  auto screen = fixedScreen(letterRows('A', 'X'));
  std::vector<std::string> next = letterRows('F', 'X');
  for (int i = 1; i <= 5; ++i) next.push_back("new" + std::to_string(i));
  std::string frame = "\x1b[?25l" + fullErase(23) + "\x1b[H" + drawRows(next) + "\x1b[?25h";
  std::string prefix = "\x1b[?25l";
  std::string out = feed(g, {frame}, 24, screen, false);
  // A line feed scrolls only from the bottom row, so the cursor goes to row 24 first. FFF is now
  // on top, five rows higher than before, hence five line feeds push AAA to EEE into the history
  // ahead of the erase.
  EXPECT_EQ(out, prefix + "\x1b[24;1H\n\n\n\n\n" + frame.substr(prefix.size()));
}

TEST(RepaintGuard, NoScrollOnTheAlternateScreen) {
  repaintGuard g;
  std::vector<std::string> next = letterRows('F', 'X');
  std::string frame = fullErase(23) + drawRows(next) + "\x1b[?25h";
  // 50 bytes are the home, five whole pairs and 7 bytes of the sixth, so the erase itself is still
  // incomplete.
  EXPECT_EQ(feed(g, {frame.substr(0, 50)}, 24, altScreen, false), "");  // still held
  EXPECT_EQ(feed(g, {frame.substr(50)}, 24, altScreen, false), frame);
}

TEST(RepaintGuard, NoScrollWhenTheScreenHasAnotherHeight) {
  repaintGuard g;
  // F to J are the last five rows here and would suggest a move by five, but 10 rows cannot be
  // lined up with a repaint of 24, so the frame has to pass unchanged.
  auto screen = fixedScreen(letterRows('A', 'J'));  // 10 rows, guard told 24
  std::vector<std::string> next = letterRows('F', 'J');
  std::string frame = fullErase(23) + drawRows(next) + "\x1b[?25h";
  EXPECT_EQ(feed(g, {frame}, 24, screen, false), frame);
}

TEST(RepaintGuard, ForceReleasesAnIncompleteRepaintAsOneFrame) {
  repaintGuard g;
  auto screen = fixedScreen(letterRows('A', 'X'));
  std::vector<std::string> next = letterRows('C', 'X');
  std::string frame = fullErase(23) + drawRows(next);  // the cursor is never shown
  EXPECT_EQ(feed(g, {frame}, 24, screen, false), "");
  // Force ends the wait for the cursor show but not the comparison: CCC is now on top, so two line
  // feeds still go in front of the frame.
  EXPECT_EQ(feed(g, {}, 24, screen, true), "\x1b[24;1H\n\n" + frame);
  EXPECT_TRUE(g.held.empty());
  EXPECT_FALSE(g.atRepaint);
}

TEST(RepaintGuard, ForceReleasesAnEraseStillArriving) {
  repaintGuard g;
  auto screen = fixedScreen(letterRows('A', 'X'));
  std::string partial = fullErase(10);
  EXPECT_EQ(feed(g, {"x" + partial}, 24, screen, false), "x");
  // Ten erasures are not a full erase for 24 rows, so the bytes go out as they came, with no
  // scroll.
  EXPECT_EQ(feed(g, {}, 24, screen, true), partial);
}

TEST(RepaintGuard, ARepaintThatNeverEndsIsReleasedAtTheLimit) {
  repaintGuard g;
  auto screen = fixedScreen(letterRows('A', 'X'));
  std::string erase = fullErase(23);
  EXPECT_EQ(g.take(erase, 24, screen, false), "");
  std::string filler(4096, 'z');
  std::size_t held = erase.size();
  std::string out;
  while (out.empty()) {
    // Keeps the loop finite if nothing is ever released. The held size is 187 + 4096 per turn,
    // which first passes 262,144 on the 64th turn, at 262,331.
    ASSERT_LT(held, maxHeldRepaint + filler.size());
    out = g.take(filler, 24, screen, false);
    held += filler.size();
  }
  EXPECT_GE(held, maxHeldRepaint);
  EXPECT_EQ(out.size(), held);
  EXPECT_TRUE(g.held.empty());
}

struct RenderCase {
  const char* name;
  std::string data;
  int rows;
  std::vector<std::string> expect;
};

TEST(RowsOfRepaint, Cases) {
  // The grid does not scroll: line feeds on the bottom row stay there. Relative moves stop at the
  // edges, but text at an absolute position below the grid is dropped. In forward_back_column "c"
  // lands on column 6, two steps back put "d" on column 5, and nine steps back stop at column 1,
  // where "e" replaces "a".
  const std::vector<RenderCase> cases = {
      {"text_and_newlines", "ab\r\ncd", 3, {"ab", "cd", ""}},
      {"line_feed_keeps_column", "ab\ncd", 2, {"ab", "  cd"}},
      {"line_feed_stops_at_the_bottom", "a\nb\nc\nd", 2, {"a", " bcd"}},
      {"cursor_position", "\x1b[2;3Hx\x1b[1;1Hy", 2, {"y", "  x"}},
      {"cursor_position_defaults", "xx\x1b[;Hy\x1b[fz\x1b[0;0H\x1b[Cw", 1, {"zw"}},
      {"position_below_the_grid_drops_text", "\x1b[5;1Hlost\x1b[1Ax", 2, {"", ""}},
      {"up_down_clamped", "\x1b[5Ba\x1b[9Ab", 3, {" b", "", "a"}},
      {"forward_back_column", "ab\x1b[3Cc\x1b[2Dd\x1b[9De", 1, {"eb  dc"}},
      {"column_absolute", "abc\x1b[2Gx\x1b[Gy", 1, {"yxc"}},
      {"erase_line_cuts_at_cursor", "abcdef\x1b[3D\x1b[K", 1, {"abc"}},
      {"erase_beyond_the_row_is_nothing", "ab\x1b[5C\x1b[2K", 1, {"ab"}},
      {"private_parameters", "\x1b[?25l\x1b[?2;3Hx", 2, {"", "  x"}},
      {"colours_ignored", "\x1b[1;31mred\x1b[0m", 1, {"red"}},
      {"osc_skipped",
       "a\x1b]0;title\x07"
       "b\x1b]8;;u\x1b\\c",
       1,
       {"abc"}},
      {"other_escape_skipped",
       "a\x1b"
       "7b\x1b(Bc",
       1,
       {"abBc"}},
      {"controls_ignored", "a\tb\bc\x07", 1, {"abc"}},
      {"utf8_and_invalid", "\xC3\xA9\xFFx", 1, {"\xC3\xA9\xEF\xBF\xBDx"}},
      {"cut_off_sequence_ignored", "ab\x1b[3", 1, {"ab"}},
      {"overwrite", "abc\rX", 1, {"Xbc"}},
      {"not_a_number_is_zero", "\x1b[2;3>Hq", 3, {"", "q", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(rowsOfRepaint(c.data, c.rows), c.expect) << c.name;
}

// Output can move the cursor as far as it likes; the rows it leaves stay within a terminal's width.
TEST(RowsOfRepaint, HugeCursorMovesStayWithinTheWidestTerminal) {
  // The second move uses the largest signed 32-bit value and the third adds up to 4,000,000,000,
  // so an int column would overflow if moves were summed without a cap.
  for (const char* move : {"\x1b[2000000000G", "\x1b[1;2147483647H", "\x1b[2000000000C\x1b[2000000000C"}) {
    auto rows = rowsOfRepaint(std::string(move) + "xy", 1);
    ASSERT_EQ(rows.size(), 1u) << move;
    EXPECT_EQ(rows[0].size(), 65535u) << move;
    EXPECT_EQ(rows[0].back(), 'y') << move;
  }
}

struct PushCase {
  const char* name;
  std::vector<std::string> screen, repaint;
  int k;
};

TEST(RowsPushedOff, Cases) {
  std::vector<std::string> ax = letterRows('A', 'X');
  std::vector<std::string> fx = letterRows('F', 'X');
  for (int i = 0; i < 5; ++i) fx.push_back("new");
  // `k` is the index of the screen row that now starts the repaint. A run reaching the bottom of
  // the screen needs two equal rows, one of them not blank; a run that breaks off earlier needs
  // three solid ones. In longest_run_wins k = 0 matches three rows and k = 4 matches four, so 4
  // wins; on a tie the smaller k does.
  const std::vector<PushCase> cases = {
      {"moved_up_five", ax, fx, 5},
      {"unchanged", ax, ax, 0},
      {"nothing_in_common", letterRows('A', 'E'), letterRows('F', 'J'), 0},
      {"run_of_one_at_the_bottom", {"a", "b", "c", "d"}, {"d", "x", "y", "z"}, 0},
      {"two_at_the_bottom_one_solid", {"a", "b", "c", ""}, {"c", "", "y", "z"}, 2},
      {"two_blank_at_the_bottom", {"a", "b", "", ""}, {"", "", "y", "z"}, 0},
      {"three_solid_in_the_middle", {"a", "b", "c", "d", "e", "f"}, {"c", "d", "e", "x", "y", "z"}, 2},
      {"two_solid_in_the_middle", {"a", "b", "c", "d", "e", "f"}, {"c", "d", "x", "y", "z", "w"}, 0},
      {"longest_run_wins", {"a", "b", "c", "x", "a", "b", "c", "d"}, {"a", "b", "c", "d", "q", "q", "q", "q"}, 4},
      {"topmost_on_equal_runs", {"a", "b", "c", "a", "b", "c"}, {"a", "b", "c", "z", "z", "z"}, 0},
      {"white_space_normalised", {"a", "x  y", " b\xC2\xA0 c ", "d", "e"}, {"x y", "b c", "d", "e", "f"}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(rowsPushedOff(c.screen, c.repaint), c.k) << c.name;
}

TEST(NormalizeRow, Cases) {
  EXPECT_EQ(normalizeRow(""), "");
  EXPECT_EQ(normalizeRow("   "), "");
  EXPECT_EQ(normalizeRow("  a  b\t\tc  "), "a b c");
  // The literal is split because a hex escape swallows the hex digits after it: "\xA0a" would be
  // read as one escape.
  EXPECT_EQ(normalizeRow("\xC2\xA0"
                         "a\xC2\xA0\xC2\xA0"
                         "b"),
            "a b");
  // The second character ends in byte A0, which is also the second byte of a no-break space.
  // Replacing anything but the pair C2 A0 would break it.
  EXPECT_EQ(normalizeRow("\xC3\xA9  \xE4\xBD\xA0"), "\xC3\xA9 \xE4\xBD\xA0");
}

}  // namespace
}  // namespace tolvane::screen
