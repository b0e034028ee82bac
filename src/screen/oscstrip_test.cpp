/*
 * Checks that the OSC stripper removes title, hyperlink and notification sequences, lets other
 * escapes through, and gives the same output however the input is cut up. One table serves two
 * tests, fed whole and then in pieces; the rest cover what a stripper carries between writes: a
 * held ESC, the payload count and the effect of reset.
 */
#include "screen/oscstrip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::screen {
namespace {

std::string stripAll(const std::vector<std::string>& chunks) {
  oscStripper s;
  std::string out;
  for (const auto& c : chunks) s.strip(c, out);
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Literals such as "\x07" "b" must stay split: a hex escape takes in the hex digits that follow
// it, so "\x07b" would be the single byte 0x7b.
const std::vector<Case> cases = {
    {"plain", "hello\r\nworld", "hello\r\nworld"},
    {"title_bel",
     "a\x1b]0;title\x07"
     "b",
     "ab"},
    {"title_st", "a\x1b]2;title\x1b\\b", "ab"},
    {"hyperlink", "\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\", "link"},
    {"notification",
     "\x1b]777;notify;T;B\x07"
     "x",
     "x"},
    {"csi_passes", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
    {"double_esc", "\x1b\x1b[m", "\x1b\x1b[m"},
    {"esc_esc_osc", "\x1b\x1b]0;t\x07x", "\x1bx"},
    {"esc_inside_osc_other", "\x1b]0;ab\x1bZc", "\x1bZc"},
    {"esc_inside_osc_then_new_osc", "\x1b]0;a\x1b\x1b]0;b\x07z", "z"},
    {"esc_inside_osc_then_csi", "\x1b]0;a\x1b\x1b[1mz", "\x1b[1mz"},
    {"unterminated_osc", "x\x1b]0;never ends", "x"},
    {"empty_osc", "\x1b]\x07y", "y"},
    {"utf8_untouched", "\xE4\xBD\xA0\x1b]0;\xE5\xA5\xBD\x07\xC3\xA9", "\xE4\xBD\xA0\xC3\xA9"},
};

TEST(OSCStripper, WholeInput) {
  for (const auto& c : cases) EXPECT_EQ(stripAll({c.in}), c.out) << c.name;
}

TEST(OSCStripper, EverySplitPointGivesTheSameResult) {
  for (const auto& c : cases) {
    // A cut at 0 or at the full size makes one chunk empty, which must leave the state alone.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      EXPECT_EQ(stripAll({c.in.substr(0, cut), c.in.substr(cut)}), c.out) << c.name << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char b : c.in) bytes.emplace_back(1, b);
    EXPECT_EQ(stripAll(bytes), c.out) << c.name << " byte by byte";
  }
}

TEST(OSCStripper, HeldEscapeIsEmittedWithTheNextWrite) {
  oscStripper s;
  EXPECT_EQ(s.strip("abc\x1b"), "abc");
  EXPECT_EQ(s.state, oscStripper::State::AfterESC);
  EXPECT_EQ(s.strip("[31m"), "\x1b[31m");
  EXPECT_EQ(s.strip("\x1b"), "");
  EXPECT_EQ(s.strip("]0;t"), "");
  EXPECT_EQ(s.state, oscStripper::State::InOSC);
  EXPECT_EQ(s.strip("\x07"
                    "ok"),
            "ok");
}

TEST(OSCStripper, PayloadLimit) {
  // Up to the limit the sequence is swallowed whole.
  std::string atLimit(maxOSCPayload, 'p');
  EXPECT_EQ(stripAll({"\x1b]" + atLimit +
                      "\x07"
                      "after"}),
            "after");
  // One byte more and it is given up: the byte past the limit goes too, the rest is text.
  std::string over(maxOSCPayload + 5, 'p');
  // The payload is 8197 bytes: number 8193 trips the limit, four are left over, and the BEL passes
  // because no OSC is open by then.
  EXPECT_EQ(stripAll({"\x1b]" + over +
                      "\x07"
                      "after"}),
            "pppp\x07"
            "after");
  // The count runs across writes.
  std::vector<std::string> pieces = {"\x1b]"};
  // These 8195 bytes come as eight chunks of 1000 and one of 195, so the limit is crossed inside
  // the last chunk.
  for (std::size_t i = 0; i < maxOSCPayload + 3; i += 1000)
    pieces.push_back(std::string(std::min<std::size_t>(1000, maxOSCPayload + 3 - i), 'q'));
  pieces.push_back("tail");
  EXPECT_EQ(stripAll(pieces), "qqtail");
}

TEST(OSCStripper, ResetForgetsPartialState) {
  oscStripper s;
  EXPECT_EQ(s.strip("\x1b]0;half"), "");
  s.reset();
  // Without the reset, everything up to the BEL would be swallowed as the rest of the title.
  EXPECT_EQ(s.strip("title\x07visible"), "title\x07visible");
  EXPECT_EQ(s.n, 0u);
}

}  // namespace
}  // namespace tolvane::screen
