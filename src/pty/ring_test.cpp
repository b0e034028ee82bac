/*
 * Checks the ring through its public calls: numbering, eviction, replay limits, the completeness
 * flag and the separate byte history. Most budgets are worked out from `frameOverhead`, or chosen
 * far above or below it, so the expected frames hold whatever its value on the platform. Fixed
 * tables cover the boundaries, and a run of random chunks compares the ring with a simple model.
 */
#include "pty/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace tolvane::pty {
namespace {

std::vector<std::uint64_t> seqs(const std::vector<OutputFrame>& frames) {
  std::vector<std::uint64_t> out;
  for (auto& f : frames) out.push_back(f.Seq);
  return out;
}

// An empty ring counts as complete, since there is nothing a viewer could have missed.
TEST(Ring, NewRingIsEmptyAndComplete) {
  Ring r(1000);
  Replay rep = r.ReplayFrom(0);
  EXPECT_TRUE(rep.Frames.empty());
  EXPECT_TRUE(rep.Complete);
  EXPECT_EQ(r.FirstSeq(), 0u);
  RingStats s = r.Stats();
  EXPECT_EQ(s.BytesRead, 0);
  EXPECT_EQ(s.Bytes, 0u);
  EXPECT_EQ(s.Capacity, 1000u);
  EXPECT_EQ(s.Seq, 0u);
  EXPECT_EQ(s.Frames, 0u);
  EXPECT_EQ(r.Tail(), "");
}

TEST(Ring, NonPositiveCapacityMeansOneMiB) {
  // A negative value cast straight to an unsigned size would ask for an enormous buffer, so the
  // default has to be chosen before the cast.
  for (std::int64_t c : {0, -1, -1048576}) {
    EXPECT_EQ(NewRing(c)->Stats().Capacity, 1048576u) << c;
  }
}

TEST(Ring, RecordNumbersFramesFromOneAndKeepsTheCallersBuffer) {
  Ring r(1000);
  for (int i = 1; i <= 5; i++) {
    Bytes b = Bytes::copyOf("x" + std::to_string(i));
    OutputFrame f = r.Record(b);
    EXPECT_EQ(f.Seq, static_cast<std::uint64_t>(i));
    // Same storage, not merely equal bytes: the ring must not copy what it is given.
    EXPECT_TRUE(f.Data.sameBuffer(b));
  }
  EXPECT_EQ(r.Stats().Seq, 5u);
  EXPECT_EQ(r.FirstSeq(), 1u);
  Replay rep = r.ReplayFrom(0);
  ASSERT_EQ(rep.Frames.size(), 5u);
  EXPECT_EQ(rep.Frames[2].Data.str(), "x3");
}

TEST(Ring, ReplayFromTellsWhetherTheHistoryIsComplete) {
  // Nine one-byte frames in a ring with room for five of them: frames 5 to 9 are retained.
  Ring r(static_cast<std::int64_t>(5 * (1 + frameOverhead)));
  // Each frame costs 1 + frameOverhead, so from the sixth on every new frame pushes out one old
  // frame.
  for (int i = 1; i <= 9; i++) r.Record(Bytes::copyOf(std::string(1, char('0' + i))));
  ASSERT_EQ(r.FirstSeq(), 5u);
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> want;
    bool complete;
  };
  // 4 is just before the oldest retained frame, so nothing is missing; after 3, frame 4 is. 0 asks
  // for whatever there is and counts as complete although frames 1 to 4 are gone. 20 lies past the
  // newest frame and gives an empty, complete replay.
  for (const Case& c : std::vector<Case>{
           {4, {5, 6, 7, 8, 9}, true},
           {3, {5, 6, 7, 8, 9}, false},
           {1, {5, 6, 7, 8, 9}, false},
           {7, {8, 9}, true},
           {0, {5, 6, 7, 8, 9}, true},
           {9, {}, true},
           {20, {}, true},
       }) {
    Replay rep = r.ReplayFrom(c.from);
    EXPECT_EQ(seqs(rep.Frames), c.want) << "from " << c.from;
    EXPECT_EQ(rep.Complete, c.complete) << "from " << c.from;
    EXPECT_EQ(rep.Newest, 9u) << "from " << c.from;
  }
}

TEST(Ring, BoundedReplaysStopAtTheirByteLimit) {
  // Frames 1 to 5 of 10, 20, 30, 40 and 50 bytes, all retained.
  Ring r(4096);
  for (int i = 1; i <= 5; i++) r.Record(Bytes::copyOf(std::string(static_cast<std::size_t>(10 * i), 'x')));
  struct FromCase {
    std::uint64_t from;
    std::size_t limit;
    std::vector<std::uint64_t> want;
  };
  // 10 + 20 + 30 is exactly 60, which is allowed, while 59 stops after the second frame. From 2,
  // the limit of 70 is met exactly by 30 + 40.
  for (const FromCase& c : std::vector<FromCase>{
           {0, noReplayLimit, {1, 2, 3, 4, 5}},
           {0, 60, {1, 2, 3}},
           {0, 59, {1, 2}},
           {2, 5, {3}},  // the first frame always comes, whatever its size
           {2, 70, {3, 4}},
           {5, 10, {}},
       }) {
    Replay rep = r.ReplayFrom(c.from, c.limit);
    EXPECT_EQ(seqs(rep.Frames), c.want) << "from " << c.from << " limit " << c.limit;
    // Stopping at the limit does not make a replay incomplete. The flag speaks only of frames
    // dropped before the first one sent.
    EXPECT_TRUE(rep.Complete);
    EXPECT_EQ(rep.Newest, 5u);
  }
  struct NewestCase {
    std::size_t limit;
    std::vector<std::uint64_t> want;
    bool complete;
  };
  // Counted back from the newest: 50 + 40 is 90, so 89 keeps one frame and 90 keeps two. Four
  // frames make 140 bytes and the fifth brings them to 150, so 149 still leaves frame 1 out.
  for (const NewestCase& c : std::vector<NewestCase>{
           {1, {5}, false},
           {89, {5}, false},
           {90, {4, 5}, false},
           {149, {2, 3, 4, 5}, false},
           {150, {1, 2, 3, 4, 5}, true},
           {noReplayLimit, {1, 2, 3, 4, 5}, true},
       }) {
    Replay rep = r.ReplayNewest(c.limit);
    EXPECT_EQ(seqs(rep.Frames), c.want) << "limit " << c.limit;
    // Here frames left out because of the limit do count, unlike in `ReplayFrom`.
    EXPECT_EQ(rep.Complete, c.complete) << "limit " << c.limit;
    EXPECT_EQ(rep.Newest, 5u);
  }
  Ring empty(64);
  Replay none = empty.ReplayNewest(100);
  EXPECT_TRUE(none.Frames.empty());
  EXPECT_TRUE(none.Complete);
}

TEST(Ring, NewestCountsEvictedAndEmptyStates) {
  // A budget of 4 is less than the overhead of one frame, so this ring can never retain any.
  Ring r(4);
  EXPECT_EQ(r.ReplayFrom(3).Newest, 0u);
  // Larger than the budget: returned, not retained, but still numbered.
  r.Record(Bytes::copyOf("too large"));
  Replay rep = r.ReplayFrom(0);
  EXPECT_TRUE(rep.Frames.empty());
  // A viewer can therefore tell that output existed even when no frame of it can be replayed.
  EXPECT_EQ(rep.Newest, 1u);
}

TEST(Ring, EveryRingHasItsOwnID) {
  Ring a(16), b(16);
  EXPECT_EQ(a.ID().size(), 32u);
  EXPECT_NE(a.ID(), b.ID());
  std::string before = a.ID();
  a.Record(Bytes::copyOf("x"));
  // Recording must not change the ID, or viewers would take the same ring for a new one.
  EXPECT_EQ(a.ID(), before);
}

TEST(Ring, ChunkLargerThanCapacityIsReturnedButNotRetained) {
  // Below the overhead of a single frame, so even "ab" is not retained as a frame, though it
  // enters the byte history.
  Ring r(8);
  r.Record(Bytes::copyOf("ab"));
  OutputFrame f = r.Record(Bytes::copyOf("0123456789abcdef"));
  EXPECT_EQ(f.Seq, 2u);
  EXPECT_EQ(f.Data.str(), "0123456789abcdef");
  RingStats s = r.Stats();
  EXPECT_EQ(s.Frames, 0u);
  EXPECT_EQ(s.Seq, 2u);
  EXPECT_EQ(s.Bytes, 8u);
  // 2 + 16 bytes: the count covers all that was recorded, not just what is still held.
  EXPECT_EQ(s.BytesRead, 18);
  EXPECT_EQ(r.Tail(), "89abcdef");
  EXPECT_EQ(r.FirstSeq(), 0u);
  // With nothing retained the answer is the same for numbers before, at and past the newest frame.
  for (std::uint64_t from : {0, 1, 2, 5}) {
    Replay rep = r.ReplayFrom(from);
    EXPECT_TRUE(rep.Frames.empty()) << from;
    EXPECT_TRUE(rep.Complete) << from;
  }
}

TEST(Ring, ByteHistoryHoldsTheLastCapacityBytes) {
  auto r = NewRing(0);
  std::string chunk(4096, 'a');
  std::int64_t total = 0;
  // Runs 256 times and fills the byte history exactly, so the "z" that follows has to wrap and
  // overwrite the oldest byte.
  while (total + 4096 <= 1048576) {
    r->Record(Bytes::copyOf(chunk));
    total += 4096;
  }
  r->Record(Bytes::copyOf("z"));
  RingStats s = r->Stats();
  EXPECT_EQ(s.BytesRead, 1048577);
  EXPECT_EQ(s.Bytes, 1048576u);
  std::string tail = r->Tail();
  EXPECT_EQ(tail.size(), 1048576u);
  EXPECT_EQ(tail.back(), 'z');
  // Frames are evicted whole, oldest first, until the rest fit beside "z", each with its overhead.
  const std::size_t fit = (1048576 - (1 + frameOverhead)) / (4096 + frameOverhead);
  EXPECT_EQ(s.Frames, fit + 1);
  // The chunks are frames 1 to 256 and "z" is 257. With an overhead of 112, for example, 249
  // chunks fit beside "z" and the oldest one kept is frame 8.
  EXPECT_EQ(r->FirstSeq(), 256 - fit + 1);
}

// Output that arrives a byte at a time makes a frame per byte: the budget still bounds what the
// ring holds, since every frame is charged its own cost beside its bytes.
TEST(Ring, FramesOfOneByteStayWithinTheBudget) {
  const std::size_t capacity = 1 << 20;
  Ring r(static_cast<std::int64_t>(capacity));
  // Twice the capacity, so both the frames and the byte history have dropped old output by the
  // end.
  const std::size_t total = 2 * capacity;
  for (std::size_t i = 0; i < total; i++) r.Record(Bytes::copyOf(std::string(1, static_cast<char>('a' + i % 26))));
  RingStats s = r.Stats();
  // Every frame costs the same here, so the count is a plain division. An overhead of 112 would
  // give 1048576 / 113, or 9279 frames.
  EXPECT_EQ(s.Frames, capacity / (1 + frameOverhead));
  EXPECT_EQ(s.Seq, total);
  EXPECT_EQ(s.Bytes, capacity);  // the byte history is not made of frames and keeps its full tail
  Replay rep = r.ReplayFrom(0);
  ASSERT_EQ(rep.Frames.size(), s.Frames);
  EXPECT_EQ(rep.Frames.back().Seq, total);
  EXPECT_EQ(rep.Frames.front().Seq, total - s.Frames + 1);
}

// Random chunk sizes against a plain model of what must be retained: exercises eviction,
// wrap-around of the byte history and growth of the frame array together.
TEST(Ring, MatchesAModelOverManyRandomChunks) {
  // 1 and 7 are below the overhead of a frame, so only the byte history holds anything there. The
  // larger budgets retain frames as well.
  for (std::size_t capacity : {1u, 7u, 200u, 1000u, 5000u}) {
    Ring r(static_cast<std::int64_t>(capacity));
    // Seeded with the capacity, so a failure repeats on the next run.
    std::mt19937 rng(static_cast<unsigned>(capacity));
    std::deque<std::pair<std::uint64_t, std::string>> model;
    std::size_t modelBytes = 0;
    std::string everything;
    for (std::uint64_t seq = 1; seq <= 3000; seq++) {
      // Ranges from 0 to capacity + 2, which takes in empty chunks, chunks that fill the history
      // exactly and chunks larger than it.
      std::size_t n = rng() % (capacity + 3);
      std::string data;
      for (std::size_t i = 0; i < n; i++) data.push_back(static_cast<char>('a' + rng() % 26));
      ASSERT_EQ(r.Record(Bytes::copyOf(data)).Seq, seq);
      everything += data;
      model.emplace_back(seq, data);
      // The model charges and evicts by the same rule as the ring, so a change to the cost of a
      // frame must be made here too.
      modelBytes += data.size() + frameOverhead;
      while (modelBytes > capacity && !model.empty()) {
        modelBytes -= model.front().second.size() + frameOverhead;
        model.pop_front();
      }
      // The number is checked for every chunk, but the costly comparison of all contents only for
      // every 97th.
      if (seq % 97 != 0) continue;
      RingStats s = r.Stats();
      ASSERT_EQ(s.Frames, model.size());
      ASSERT_EQ(s.BytesRead, static_cast<std::int64_t>(everything.size()));
      // The inner `min` covers the early rounds, when less than the capacity has been recorded and
      // the tail is everything.
      ASSERT_EQ(r.Tail(), everything.substr(everything.size() - std::min(everything.size(), capacity)));
      Replay rep = r.ReplayFrom(0);
      ASSERT_EQ(rep.Frames.size(), model.size());
      for (std::size_t i = 0; i < model.size(); i++) {
        ASSERT_EQ(rep.Frames[i].Seq, model[i].first);
        ASSERT_EQ(rep.Frames[i].Data.str(), model[i].second);
      }
    }
  }
}

TEST(Bytes, CopyOfMakesOneExactImmutableCopy) {
  std::string src = "hello";
  Bytes b = Bytes::copyOf(src);
  // Changing the source afterwards shows that the copy has storage of its own.
  src[0] = 'j';
  EXPECT_EQ(b.str(), "hello");
  EXPECT_EQ(b.size(), 5u);
  Bytes shared = b;
  // Copying the value shares the buffer, whereas `copyOf` makes a new one.
  EXPECT_TRUE(shared.sameBuffer(b));
  EXPECT_TRUE(Bytes::copyOf("").empty());
}

}  // namespace
}  // namespace tolvane::pty
