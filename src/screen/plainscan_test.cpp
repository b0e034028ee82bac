/*
 * Feeds the plain scanner short byte strings and checks which bytes it calls plain, whether it
 * reports a possible scroll region or margins, and where a bulk scan stops. The table tests go
 * through step by way of classify, with a new scanner for each case; the last two call scan and
 * look at what it keeps from one call to the next.
 */
#include "screen/plainscan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::screen {
namespace {

// Feeds `s` and reports, per byte, whether it was plain ('p') or not ('x').
std::string classify(plainScanner& scan, const std::string& s) {
  std::string out;
  for (char c : s) out += scan.step(static_cast<unsigned char>(c)) ? 'p' : 'x';
  return out;
}

TEST(PlainScanner, WhatIsPlain) {
  struct Case {
    const char* name;
    std::string in;
    bool plain;  // every byte plain
  };
  for (const Case& c : std::vector<Case>{
           {"text", "hello world", true},
           {"line_ends", "a\r\nb\n\tc\bd\x07", true},
           {"utf8", "\xE4\xBD\xA0\xC3\xA9\xF0\x9F\x98\x80\xC2\xA0", true},
           {"colours", "\x1b[1;31m\x1b[38;5;200m\x1b[38:2:1:2:3m\x1b[0m\x1b[m", true},
           {"erase_and_move_in_line", "\x1b[K\x1b[2K\x1b[3X\x1b[5G\x1b[C\x1b[2D", true},
           {"cursor_up", "\x1b[A", false},
           {"cursor_position", "\x1b[5;5H", false},
           {"erase_display", "\x1b[2J", false},
           {"private_sgr", "\x1b[>4;1m", false},
           {"intermediate", "\x1b[1 q", false},
           {"vertical_tab", "\x0b", false},
           {"c1_as_utf8", "\xC2\x9b", false},
           {"del", "\x7f", false},
           {"reverse_index", "\x1bM", false},
           {"charset", "\x1b(0", false},
           {"dcs", "\x1bPq\x1b\\", false},
           {"line_feed_inside_csi", "\x1b[1\n2m", false},
       }) {
    plainScanner scan;
    std::string got = classify(scan, c.in);
    // One 'x' is enough to make a case not plain: "\x1b[A" gives "ppx", because the verdict falls
    // on the final byte.
    EXPECT_EQ(got.find('x') == std::string::npos, c.plain) << c.name << ": " << got;
    // Input that is not plain must also leave the scanner between sequences, or it would take
    // later text for part of one.
    EXPECT_TRUE(scan.atBoundary()) << c.name;
  }
}

TEST(PlainScanner, ScrollRegionAndMargins) {
  struct Case {
    const char* name;
    std::string in;
    bool region;
  };
  // In odd_region_parameters the x is itself a final byte, so the second sequence ends there and
  // 24r is text; the region comes from 1;2;3r. In region_split_by_control the CR does not end the
  // sequence, so the parameters still read 5;10.
  for (const Case& c : std::vector<Case>{
           {"none", "text\x1b[31m", false},
           {"region", "\x1b[5;10r", true},
           {"region_then_reset", "\x1b[5;10r\x1b[r", false},
           {"full_region_explicitly", "\x1b[1;24r", false},
           {"region_to_the_bottom", "\x1b[2r", true},
           {"odd_region_parameters", "\x1b[1;2;3r\x1b[1;x24r", true},
           {"private_restore", "\x1b[?1r", true},
           {"margins", "\x1b[?69h", true},
           {"margins_among_modes", "\x1b[?25;69;1049h", true},
           {"margins_off", "\x1b[?69h\x1b[?69l", false},
           {"full_reset",
            "\x1b[3;9r\x1b[?69h\x1b"
            "c",
            false},
           {"region_after_esc_inside_csi", "\x1b[1;3\x1b[5;10r", true},
           {"region_after_can", "\x1b[1;3\x18\x1b[5;10r", true},
           {"region_after_bel_ends_dcs", "\x1bPdata\x07\x1b[5;10r", true},
           {"region_after_esc_inside_dcs", "\x1bPdata\x1b[5;10r", true},
           {"region_inside_dcs_is_data", "\x1bPdata[5;10r\x1b\\", false},
           {"region_split_by_control", "\x1b[5;\r10r", true},
       }) {
    // A new scanner assumes 24 rows, which is why 1;24r counts as the full screen.
    plainScanner scan;
    classify(scan, c.in);
    EXPECT_EQ(scan.regionMaybeSet(), c.region) << c.name;
  }
}

TEST(PlainScanner, ScanCountsLineFeedsAndStopsAtTheFirstNonPlainByte) {
  plainScanner scan;
  // Both letter runs are longer than sixteen bytes, so an SSE2 build goes through its block loop
  // as well as the byte loop.
  std::string s = std::string(40, 'a') + "\r\n" + std::string(20, 'b') + "\n\x1b[31mc\r\n" + "\x1b[Hrest\n";
  std::size_t i = 0, lfs = 0;
  EXPECT_FALSE(scan.scan(s, i, lfs));
  EXPECT_EQ(s[i - 1], 'H');
  EXPECT_EQ(lfs, 3u);
  // scan adds to lfs without clearing it, while i is kept so that the second call resumes just
  // after the H.
  lfs = 0;
  EXPECT_TRUE(scan.scan(s, i, lfs));
  EXPECT_EQ(i, s.size());
  EXPECT_EQ(lfs, 1u);
}

TEST(PlainScanner, SequencesContinueAcrossCalls) {
  plainScanner scan;
  std::size_t i = 0, lfs = 0;
  std::string a = "x\x1b[3", b = "1mz";
  EXPECT_TRUE(scan.scan(a, i, lfs));
  EXPECT_FALSE(scan.atBoundary());
  i = 0;
  EXPECT_TRUE(scan.scan(b, i, lfs));
  EXPECT_TRUE(scan.atBoundary());
  std::string c = "\x1b[5", d = ";9r";
  i = 0;
  EXPECT_TRUE(scan.scan(c, i, lfs));
  i = 0;
  EXPECT_FALSE(scan.scan(d, i, lfs));
  EXPECT_TRUE(scan.regionMaybeSet());
  EXPECT_TRUE(scan.takeModeChange());
  EXPECT_FALSE(scan.takeModeChange());
}

}  // namespace
}  // namespace tolvane::screen
