/*
 * Runs a real Screen, with its apply thread and emulator, and checks the plain text that readers
 * get back. Write merely queues, so the tests rely on Visible or Text to wait for the backlog, and
 * poll until a deadline where that bounded wait may be too short. Tests of the queue hold emMu
 * through ScreenProbe, which freezes the apply thread with a step in hand while writes go on. That
 * lock has to be released before a read, because readers take it too.
 */
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::screen {

// Reaches into a screen to stall its apply thread (by holding emMu) and to look at its queue.
struct ScreenProbe {
  // run() takes this lock for a step after letting go of mu, so holding it stops the emulator
  // while Write and Resize, which need mu alone, carry on.
  static std::mutex& emulatorLock(Screen& s) { return s.emMu; }
  static std::size_t queuedOps(Screen& s) {
    std::lock_guard lk(s.mu);
    return s.queue.size();
  }
  // The flag is set under mu before run() asks for emMu and cleared once the step is applied, so
  // true means a step has left the queue but may not be on the screen yet.
  static bool inflight(Screen& s) {
    std::lock_guard lk(s.mu);
    return s.inflight;
  }
  static void settle(Screen& s) { s.settle(); }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

// Waits (with a deadline) until the apply thread has picked up a step and is blocked on emMu.
void waitInflight(Screen& s) {
  auto deadline = Clock::now() + 5s;
  while (!ScreenProbe::inflight(s) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The caller holds emMu, so the flag stays up once set. A failure here returns from this helper
  // but does not stop the calling test.
  ASSERT_TRUE(ScreenProbe::inflight(s));
}

// A literal with NUL bytes in it, whole.
template <std::size_t N>
std::string withNuls(const char (&s)[N]) {
  // Building from the pointer alone would stop at the first NUL. The array size keeps them all,
  // and the minus one leaves out the terminator.
  return std::string(s, N - 1);
}

struct ReadCase {
  const char* name;
  int cols, rows;
  std::vector<std::string> chunks;
  std::string visible;
};

class VisibleText : public ::testing::TestWithParam<ReadCase> {};

TEST_P(VisibleText, ReadsBack) {
  const ReadCase& c = GetParam();
  Screen s(c.cols, c.rows);
  // Writes may merge in the queue, but NUL removal and OSC stripping see one chunk at a time, so a
  // split inside a sequence tests what is carried from one call to the next.
  for (const auto& chunk : c.chunks) s.Write(chunk);
  EXPECT_EQ(s.Visible(), c.visible);
}

// "0;" and then enough bytes that the payload is one byte past the limit.
const std::string longOSCPayload = "0;" + std::string(maxOSCPayload - 1, 'p');
const std::string fullOSCPayload = "0;" + std::string(maxOSCPayload - 2, 'p');

// In cursor_moves "x" goes to column 10, leaving six blanks after "abc", and the step back puts
// "z" over the "d" of "third". In nul_ends_a_split_utf8_character the second chunk starts with a
// NUL, which is kept because the byte before it is unknown there; it ends the open C3, and the A9
// left alone gives the second replacement character.
INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleText,
    ::testing::Values(
        ReadCase{"fresh", 80, 24, {}, ""}, ReadCase{"two_lines", 80, 24, {"hello\r\nworld"}, "hello\nworld"},
        ReadCase{"wraps_at_width", 10, 5, {"abcdefghijKLM"}, "abcdefghij\nKLM"},
        ReadCase{"colours_ignored", 80, 24, {"\x1b[1;31mred\x1b[0m \x1b[38;5;200mpink\x1b[m"}, "red pink"},
        ReadCase{"cursor_moves", 20, 5, {"abc\x1b[1;10Hx\x1b[3;2Hthird\x1b[Dz"}, "abc      x\n\n thirz"},
        ReadCase{"carriage_return_overwrites", 80, 24, {"abcdef\rXY"}, "XYcdef"},
        ReadCase{"erase_line", 80, 24, {"abcdef\x1b[3D\x1b[K"}, "abc"},
        ReadCase{"clear_screen", 80, 24, {"old\r\nstuff\r\n\x1b[H\x1b[2Jnew"}, "new"},
        ReadCase{"title_split_in_two",
                 80,
                 24,
                 {"\x1b]0;my ti", "tle\x07"
                                  "after"},
                 "after"},
        ReadCase{"osc_with_string_terminator", 80, 24, {"\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\."}, "link."},
        ReadCase{"lone_esc_then_colour", 80, 24, {"a\x1b", "[31mred"}, "ared"},
        ReadCase{"osc_payload_too_long", 80, 24, {"\x1b]" + longOSCPayload + "shown"}, "shown"},
        ReadCase{"osc_payload_at_the_limit",
                 80,
                 24,
                 {"\x1b]" + fullOSCPayload +
                  "\x07"
                  "hidden"},
                 "hidden"},
        ReadCase{"no_break_spaces",
                 80,
                 24,
                 {"a\xC2\xA0"
                  "b\xC2\xA0\xC2\xA0"},
                 "a b"},
        ReadCase{"trailing_spaces_and_lines", 80, 24, {"abc   \r\n   \r\n\r\n"}, "abc"},
        ReadCase{"wide_characters", 80, 24, {"\xE4\xBD\xA0\xE5\xA5\xBDx"}, "\xE4\xBD\xA0\xE5\xA5\xBDx"},
        ReadCase{"wide_character_columns", 80, 24, {"\xE4\xBD\xA0\x1b[3Gx\x1b[6Gy"}, "\xE4\xBD\xA0x  y"},
        ReadCase{"combining_character", 80, 24, {"e\xCC\x81x"}, "e\xCC\x81x"},
        ReadCase{"combining_character_split", 80, 24, {"e\xCC", "\x81x"}, "e\xCC\x81x"},
        ReadCase{"wide_character_split", 80, 24, {"a\xF0\x9F", "\x98", "\x80z"}, "a\xF0\x9F\x98\x80z"},
        ReadCase{"replies_do_not_leak", 80, 24, {"\x1b[c\x1b[>c\x1b[6n\x1b[5nok"}, "ok"},
        ReadCase{"alternate_screen_entered", 80, 24, {"main\r\n\x1b[?1049hALT"}, "\nALT"},
        ReadCase{"alternate_screen_left", 80, 24, {"main\r\n\x1b[?1049hALT\x1b[?1049l"}, "main"},
        ReadCase{"invalid_utf8", 80, 24, {"a\xFFz"}, "a\xEF\xBF\xBDz"},
        // C1 controls sent as UTF-8 are dropped; in insert mode they used to crash the emulator.
        ReadCase{"c1_control_in_insert_mode",
                 80,
                 24,
                 {"\x1b[4hab\r\xC2\x85\xC2\x9b"
                  "1"},
                 "1ab"},
        ReadCase{"c1_control_split",
                 80,
                 24,
                 {"\x1b[4hab\r\xC2", "\x9b"
                                     "1"},
                 "1ab"},
        // NUL is ignored everywhere (inside sequences and strings too) except that it ends a
        // partial UTF-8 character; expectations taken from the emulator fed byte for byte.
        ReadCase{"nul_everywhere",
                 80,
                 24,
                 {withNuls("ab\0c\x1b[\0"
                           "2;5H\0X\xc3\0\0\xa9Y\x1b[\0"
                           "1mZ\x1b]0;ti\0tle\x07\x1bP\0q\x1b\\Q\0\0\x1b\0[1mW")},
                 "abc\n    X\xEF\xBF\xBDY\xEF\xBF\xBDZQW"},
        ReadCase{"nul_flood", 80, 24, {std::string(5000, '\0') + "x", std::string(4096, '\0'), "y"}, "xy"},
        ReadCase{"nul_ends_a_split_utf8_character", 80, 24, {"a\xc3", withNuls("\0\0\xa9z")}, "a\xEF\xBF\xBD\xEF\xBF\xBDz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Screen, ManyQueriesDoNotStallTheEmulator) {
  // Thousands of replies at once overflow the emulator's reply buffer; output must still apply.
  Screen s(80, 24);
  std::string q;
  // This asks for 10,000 replies in 35,000 bytes, well under the backlog limit, so the output is
  // not lost to an overflow of the queue.
  for (int i = 0; i < 5000; ++i) q += "\x1b[6n\x1b[c";
  s.Write(q + "still here");
  // Visible waits at most half a second for the backlog; slow builds (sanitizers) need longer.
  auto deadline = Clock::now() + 20s;
  std::string shown = s.Visible();
  while (shown != "still here" && Clock::now() < deadline) shown = s.Visible();
  EXPECT_EQ(shown, "still here");
}

TEST(Screen, ScrollbackKeepsTheNewest2000LinesInOrder) {
  Screen s(80, 24);
  s.Write(numbered(1, 3000));
  // 3000 lines and a final empty row: 23 lines stay visible, 2977 scrolled off, 2000 kept.
  std::string all = s.Text(0);
  std::vector<std::string> expect;
  // The oldest line kept is 2977 - 2000 + 1 = 978.
  for (int i = 978; i <= 3000; ++i) expect.push_back("line " + std::to_string(i));
  EXPECT_EQ(all, joinLines(expect));
  EXPECT_EQ(s.Visible(), joinLines(std::vector<std::string>(expect.end() - 23, expect.end())));
}

struct TextCase {
  int n;
  int first, last;  // expected line numbers
};

TEST(Screen, TextReturnsTheLastNLines) {
  Screen s(80, 10);
  s.Write(numbered(1, 50) + "\r\n\r\n");  // trailing blank lines are not counted
  // 50 lines have 49 line feeds between them, so n = 50 and above run out of line feeds and get
  // the whole text. For 0 and -1 Text returns before it searches.
  for (TextCase c : {TextCase{1, 50, 50}, TextCase{3, 48, 50}, TextCase{10, 41, 50}, TextCase{50, 1, 50},
                     TextCase{51, 1, 50}, TextCase{2000, 1, 50}, TextCase{0, 1, 50}, TextCase{-1, 1, 50}}) {
    std::vector<std::string> expect;
    for (int i = c.first; i <= c.last; ++i) expect.push_back("line " + std::to_string(i));
    EXPECT_EQ(s.Text(c.n), joinLines(expect)) << "n=" << c.n;
  }
}

TEST(Screen, TextCountsBlankLinesInsideTheText) {
  Screen s(80, 24);
  s.Write("a\r\n\r\nb\r\n\r\n");
  // The text is "a\n\nb". The walk back finds line feeds at offsets 2 and 1, and what follows
  // offset 1 is "\nb", so the blank line counts as one of the two.
  EXPECT_EQ(s.Text(2), "\nb");
  EXPECT_EQ(s.Text(3), "a\n\nb");
}

TEST(Screen, AlternateScreenStaysOutOfTheScrollback) {
  Screen s(80, 5);
  s.Write(numbered(1, 8));
  std::string before = s.Text(0);
  s.Write("\x1b[?1049h\x1b[H");
  s.Write(numbered(100, 150));  // scrolls the alternate screen many times
  EXPECT_EQ(s.Text(0).substr(0, 10), "line 1\nlin");
  EXPECT_EQ(s.Text(0).find("line 100"), std::string::npos);
  EXPECT_NE(s.Visible().find("line 150"), std::string::npos);
  s.Write("\x1b[?1049l");
  EXPECT_EQ(s.Text(0), before);
}

TEST(Screen, OverflowInOneWriteRebuildsTheScreen) {
  Screen s(80, 24);
  s.Write("before\r\n");
  ASSERT_EQ(s.Visible(), "before");
  // One byte over the limit. The check comes after queuing and clears the whole queue, this write
  // included, and the rebuilt emulator no longer has "before".
  s.Write(std::string(maxQueuedBytes + 1, 'x'));
  EXPECT_EQ(s.Text(0), "");
  s.Write("after");
  EXPECT_EQ(s.Text(0), "after");
}

TEST(Screen, ExactlyTheBacklogLimitIsKept) {
  Screen s(100, 24);
  std::string line(99, 'y');
  std::string data;
  while (data.size() + 101 <= maxQueuedBytes) data += line + "\r\n";
  // 2,595 lines of 101 bytes make 262,095, and 49 "z" fill the rest. A backlog is dropped when it
  // exceeds the limit, not when it equals it, so the "z" must arrive.
  data += std::string(maxQueuedBytes - data.size(), 'z');
  ASSERT_EQ(data.size(), maxQueuedBytes);
  {
    std::lock_guard stall(ScreenProbe::emulatorLock(s));
    s.Write(data);
  }
  EXPECT_NE(s.Visible().find("zzz"), std::string::npos);
}

TEST(Screen, OverflowWhileStalledDropsTheBacklogButNotLaterOutput) {
  Screen s(80, 24);
  {
    std::lock_guard stall(ScreenProbe::emulatorLock(s));
    s.Write("before\r\n");
    waitInflight(s);    // the apply thread holds "before" and waits for the emulator
    s.Resize(100, 30);  // queued before the overflow; the rebuilt emulator still takes it
    std::string chunk(4096, 'x');
    std::size_t written = 0;
    // "before" has already been taken and no longer counts as queued, so 64 chunks come to exactly
    // 262,144 and the 65th, the last one written, overflows.
    while (written <= maxQueuedBytes) {
      s.Write(chunk);
      written += chunk.size();
    }
    s.Write("later");  // after the reset: kept
  }
  // Once released, the thread applies "before" to the old emulator, then builds the new one at 100
  // x 30 and feeds it "later".
  EXPECT_EQ(s.Text(0), "later");
  s.Write("\r" + std::string(100, 'w'));
  EXPECT_EQ(s.Visible(), std::string(100, 'w'));  // 100 columns: no wrap
}

TEST(Screen, SettleGivesUpAfterHalfASecond) {
  Screen s(80, 24);
  auto& em = ScreenProbe::emulatorLock(s);
  em.lock();
  s.Write("stuck");
  waitInflight(s);
  auto start = Clock::now();
  // "stuck" has left the queue, so it is inflight alone that keeps settle waiting. settle needs mu
  // but not emMu, which is why it can time out while the lock is held here.
  ScreenProbe::settle(s);
  auto waited = Clock::now() - start;
  em.unlock();
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(s.Visible(), "stuck");
}

TEST(Screen, ReadersAreBoundedUnderAFlood) {
  Screen s(80, 24);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string line = std::string(79, 'f') + "\r\n";
    std::string chunk;
    while (chunk.size() < 4000) chunk += line;
    auto deadline = Clock::now() + 10s;
    while (!stop.load() && Clock::now() < deadline) s.Write(chunk);
  });
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    std::string v = s.Visible();
    EXPECT_LT(Clock::now() - start, 5s);  // the wait is 500 ms; the rest is slack for sanitizers
    // An overflow may leave the screen empty, and that passes too: the search returns npos for an
    // empty string.
    EXPECT_EQ(v.find_first_not_of("f\n"), std::string::npos);
  }
  stop = true;
  writer.join();
}

TEST(Screen, ConcurrentWritersResizersAndReaders) {
  Screen s(80, 24);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      s.Write("\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b]0;t" + std::to_string(i) + "\x07\r\n");
    }
  });
  std::thread resizer([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      s.Resize(60 + i % 40, 10 + i % 20);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto deadline = Clock::now() + 20s;
  for (int i = 0; i < 100 && Clock::now() < deadline; ++i) {
    std::string v = i % 2 ? s.Visible() : s.Text(50);
    EXPECT_EQ(v.find("\x1b"), std::string::npos);
  }
  // The writer is joined before stop is set, so it gets through its 20,000 writes; the flag cuts
  // short just the resizer.
  writer.join();
  stop = true;
  resizer.join();
  s.Write("\x1b[H\x1b[2JDONE\r\n");
  // A reader waits at most 500 ms for the backlog, which can take longer under the sanitizers.
  auto settled = Clock::now() + 20s;
  std::string v;
  while ((v = s.Visible()) != "DONE" && Clock::now() < settled) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(v, "DONE");
}

TEST(Screen, FloodThenClearShowsOnlyTheNewScreen) {
  Screen s(80, 24);
  std::string line = std::string(80, 'a') + "\n";
  std::string chunk;
  while (chunk.size() + line.size() <= 4096) chunk += line;
  // 8 MiB is 32 times the backlog limit, so the backlog may be dropped along the way, depending on
  // how fast the apply thread is. The final screen has to be the same either way.
  for (std::size_t total = 0; total < (8u << 20); total += chunk.size()) s.Write(chunk);
  s.Write("\x1b[H\x1b[2J");
  s.Write("DONE\r\n");
  auto deadline = Clock::now() + 20s;
  std::string v;
  while ((v = s.Visible()) != "DONE" && Clock::now() < deadline) {
  }
  EXPECT_EQ(v, "DONE");
}

TEST(Screen, ResizeToTheSameSizeQueuesNothing) {
  Screen s(80, 24);
  // Declared after `s`, so the lock is released first. The destructor of `s` joins the apply
  // thread, which is waiting for this lock and could not finish otherwise.
  std::lock_guard stall(ScreenProbe::emulatorLock(s));
  s.Write("x");
  waitInflight(s);  // the apply thread is busy: whatever is queued now stays queued
  s.Resize(80, 24);
  s.Resize(0, 10);
  s.Resize(10, 0);
  EXPECT_EQ(ScreenProbe::queuedOps(s), 0u);
  s.Resize(81, 24);
  // The size is compared with the one last asked for, not with the emulator's, which is still 80
  // columns wide at this point.
  s.Resize(81, 24);
  EXPECT_EQ(ScreenProbe::queuedOps(s), 1u);
}

TEST(Screen, ShrinkingAndGrowingKeepsEveryLineOnce) {
  Screen s(40, 24);
  s.Write(numbered(1, 30));
  s.Write("prompt$ ");
  std::string all = s.Text(0);
  std::vector<std::string> expect;
  for (int i = 1; i <= 30; ++i) expect.push_back("line " + std::to_string(i));
  expect.push_back("prompt$");
  ASSERT_EQ(all, joinLines(expect));

  // The 31 lines start as 24 visible and 7 in the scrollback. At ten rows the split is 10 and 21,
  // and growing to 20 rows takes ten lines back.
  s.Resize(40, 10);
  EXPECT_EQ(s.Text(0), all);
  EXPECT_EQ(s.Visible(), joinLines(std::vector<std::string>(expect.end() - 10, expect.end())));
  s.Resize(40, 20);  // lines come back from the scrollback
  EXPECT_EQ(s.Text(0), all);
  EXPECT_EQ(s.Visible(), joinLines(std::vector<std::string>(expect.end() - 20, expect.end())));
  s.Write("more");
  // Reads trim the space after "prompt$", but the emulator has kept it and the cursor position
  // through both resizes, so "more" follows it.
  EXPECT_EQ(s.Text(1), "prompt$ more");
}

TEST(Screen, WideAndCombiningCharactersSurviveTheScrollback) {
  Screen s(20, 4);
  const std::string wide = "\xE4\xBD\xA0\xE5\xA5\xBD-\xF0\x9F\x98\x80|e\xCC\x81\xCC\xA7.";
  // Seven rows on a screen of four push the wide line off the top, so the first read gets it from
  // the scrollback; ten rows then bring it back to the screen.
  s.Write(wide + "\r\n" + numbered(1, 5));
  std::string all = s.Text(0);
  EXPECT_EQ(all.substr(0, all.find('\n')), wide);
  s.Resize(20, 10);
  EXPECT_EQ(s.Text(0), all);
  EXPECT_EQ(s.Visible().substr(0, wide.size()), wide);
  s.Write("\x1b[1;1H\x1b[5G#");  // column 5 is the '-' after two wide characters
  EXPECT_EQ(s.Visible().substr(0, wide.size()), "\xE4\xBD\xA0\xE5\xA5\xBD#\xF0\x9F\x98\x80|e\xCC\x81\xCC\xA7.");
}

TEST(Screen, FullRepaintPushesScrolledRowsIntoTheScrollback) {
  Screen s(20, 24);
  std::string rowsAX;
  for (char c = 'A'; c <= 'X'; ++c) rowsAX += std::string(3, c) + (c == 'X' ? "" : "\r\n");
  s.Write(rowsAX);
  ASSERT_EQ(s.Text(0).substr(0, 7), "AAA\nBBB");
  // The program redraws the whole screen with its content moved up by five rows.
  std::string frame = "\x1b[?25l\x1b[H";
  for (int i = 0; i < 23; ++i) frame += "\x1b[2K\x1b[1B";
  frame += "\x1b[2K\x1b[H";
  for (char c = 'F'; c <= 'X'; ++c) frame += std::string(3, c) + "\r\n";
  for (int i = 1; i <= 5; ++i) frame += "new" + std::to_string(i) + (i == 5 ? "" : "\r\n");
  frame += "\x1b[?25h";
  // The cut comes after 9 bytes of hide and home, 11 whole pairs and 3 bytes of the next erase, so
  // it splits a sequence.
  s.Write(frame.substr(0, 100));  // arrives in pieces
  s.Write(frame.substr(100));
  std::vector<std::string> expect;
  for (char c = 'A'; c <= 'X'; ++c) expect.push_back(std::string(3, c));
  for (int i = 1; i <= 5; ++i) expect.push_back("new" + std::to_string(i));
  // AAA to EEE are in the scrollback thanks to the scroll put in front of the frame; without it
  // the repaint would have overwritten them. The other 24 rows are the frame itself.
  EXPECT_EQ(s.Text(0), joinLines(expect));
  EXPECT_EQ(s.Visible().substr(0, 3), "FFF");
}

TEST(Screen, CloseKeepsTheLastStateAndIgnoresLaterWork) {
  Screen s(80, 24);
  s.Write("kept");
  // Close waits for the queue to drain before it sets done, so "kept" reaches the emulator. The
  // second call finds no thread to join and returns.
  s.Close();
  s.Close();
  s.Write(" lost");
  s.Resize(100, 30);
  EXPECT_EQ(ScreenProbe::queuedOps(s), 0u);
  // With done set, settle returns at once, and the emulator outlives its thread, so its last state
  // can still be read.
  EXPECT_EQ(s.Visible(), "kept");
}

TEST(Screen, ManyScreensOpenAndClose) {
  for (int i = 0; i < 50; ++i) {
    auto s = Screen::New(80, 24);
    s->Write("x");
    if (i % 2) s->Close();
  }
}

}  // namespace
}  // namespace tolvane::screen
