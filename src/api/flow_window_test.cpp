/*
 * Drives FlowWindow objects with small windows through Sent, Ack and Restart, and checks the
 * reported state against numbers worked out by hand. The first test runs one object through a
 * table of steps, so the expected values of a row depend on the rows before it. The second
 * isolates the per-frame charge.
 */
#include "api/flow_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane::api {
namespace {

TEST(FlowWindow, AcknowledgementsFreeTheWindow) {
  // One window of 1000 bytes and no per-frame charge, driven step by step.
  FlowWindow w(1000, 0);
  struct Step {
    const char* what;
    char op;  // 's': Sent(seq, bytes), 'a': Ack(seq), 'r': Restart()
    std::uint64_t seq;
    std::size_t bytes;
    std::size_t outstanding;
    bool on, drained;
    long long fitsUpTo;  // the largest frame that Fits, or any, or none
  };
  // Negative, so neither marker can be mistaken for a real frame size.
  const long long any = -1, none = -2;
  for (const Step& s : std::vector<Step>{
           {"sent before any ack", 's', 1, 600, 600, false, false, any},
           {"a view that never acks is remembered one window deep", 's', 2, 600, 600, false, false, any},
           {"the first ack switches it on", 'a', 0, 0, 600, true, false, 400},
           {"the window fills", 's', 3, 400, 1000, true, false, 0},
           {"an ack frees what it covers", 'a', 2, 0, 400, true, true, 600},
           {"a stale ack changes nothing", 'a', 1, 0, 400, true, true, 600},
           {"an ack past everything sent frees it all", 'a', 9, 0, 0, true, true, any},
           {"a frame larger than the window goes when nothing is outstanding", 's', 10, 1500, 1500, true, false, none},
           {"and is freed by its ack", 'a', 10, 0, 0, true, true, any},
           {"filled again", 's', 11, 900, 900, true, false, 100},
           {"a view told to start over drops what it holds: nothing is outstanding", 'r', 0, 0, 0, true, true, any},
       }) {
    SCOPED_TRACE(s.what);
    if (s.op == 's') {
      w.Sent(s.seq, s.bytes);
    } else if (s.op == 'a') {
      w.Ack(s.seq);
    } else {
      w.Restart();
    }
    EXPECT_EQ(w.Outstanding(), s.outstanding);
    EXPECT_EQ(w.On(), s.on);
    EXPECT_EQ(w.Drained(), s.drained);
    EXPECT_EQ(w.Room(), s.outstanding >= 1000 ? 0 : 1000 - s.outstanding);
    if (s.fitsUpTo == any) {
      // 1048576 bytes, far beyond the window of 1000: it fits only when no limit applies.
      EXPECT_TRUE(w.Fits(1 << 20));
    } else if (s.fitsUpTo == none) {
      // With 1500 outstanding against 1000, even an empty frame is refused.
      EXPECT_FALSE(w.Fits(0));
    } else {
      EXPECT_TRUE(w.Fits(static_cast<std::size_t>(s.fitsUpTo)));
      EXPECT_FALSE(w.Fits(static_cast<std::size_t>(s.fitsUpTo) + 1));
    }
  }
}

TEST(FlowWindow, EveryFrameIsChargedBesidesItsBytes) {
  FlowWindow w(1000, 64);
  // Switches the window on before anything is sent. While it is off Fits is true for any size, and
  // the loop below would not end.
  w.Ack(0);
  w.Sent(1, 100);
  EXPECT_EQ(w.Outstanding(), 164u);
  EXPECT_TRUE(w.Fits(772));  // 164 + 772 + 64 = 1000
  EXPECT_FALSE(w.Fits(773));
  // Byte-sized frames fill the window long before they are many.
  for (std::uint64_t seq = 2; w.Fits(1); seq++) w.Sent(seq, 1);
  // Each one-byte frame costs 65: twelve of them bring 164 to 944, and a thirteenth would reach
  // 1009.
  EXPECT_LE(w.Outstanding(), 1000u);
  EXPECT_GT(w.Outstanding(), 1000u - 65);
}

}  // namespace
}  // namespace tolvane::api
