#include "pty/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::pty {
namespace {

using namespace std::chrono_literals;
using sysclock = std::chrono::system_clock;

struct FakeClock {
  std::atomic<int64_t> ns{1'700'000'000'123'456'789};
  Clock fn() {
    return [this] { return sysclock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  base::Time now() const { return base::Time::fromUnixNanos(ns.load()); }
};

struct Want {
  uint64_t seq;
  std::string format, title, body;
};

void expectLatest(const notifyScanner& s, const std::optional<Want>& want, const std::string& context) {
  auto got = s.latest();
  if (!want) {
    EXPECT_FALSE(got.has_value()) << context << ": got " << (got ? got->Title : "");
    return;
  }
  ASSERT_TRUE(got.has_value()) << context;
  EXPECT_EQ(got->Seq, want->seq) << context;
  EXPECT_EQ(got->Format, want->format) << context;
  EXPECT_EQ(got->Title, want->title) << context;
  EXPECT_EQ(got->Body, want->body) << context;
  EXPECT_EQ(got->Sound, "") << context;
}

std::string show(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += testing::PrintToString(c) + " ";
  return out;
}

TEST(NotifyScanner, Table) {
  struct Case {
    std::vector<std::string> chunks;
    std::optional<Want> want;
  };
  const std::string title600(600, 't');
  const std::vector<Case> cases = {
      {{"\x1b]777;notify;Build;Done\x07"}, Want{1, "777", "Build", "Done"}},
      {{"\x1b]9;Tests passed\x1b\\"}, Want{1, "9", "Tests passed", ""}},
      {{"\x1b]777;notify;Build;Done\x1b\\"}, Want{1, "777", "Build", "Done"}},
      {{"\x1b]9;Tests passed\x07"}, Want{1, "9", "Tests passed", ""}},
      // In the middle of ordinary coloured output.
      {{"\x1b[32mok\x1b[0m\r\n\x1b]9;hi\x07\x1b[1mmore\x1b[0m\r\n"}, Want{1, "9", "hi", ""}},
      // Other uses of OSC 9, and other OSCs.
      {{"\x1b]9;4;1;50\x07"}, std::nullopt},
      {{"\x1b]9;9;/home/me\x1b\\"}, std::nullopt},
      {{"\x1b]9;4\x07"}, Want{1, "9", "4", ""}},
      {{"\x1b]0;my window title\x07"}, std::nullopt},
      {{"\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\"}, std::nullopt},
      {{"\x1b]777;other;A;B\x07"}, std::nullopt},
      {{"\x1b]777notify;A;B\x07"}, std::nullopt},
      {{"\x1b]99;x\x07"}, std::nullopt},
      {{"\x1b]9\x07"}, std::nullopt},
      // Empty or blank texts.
      {{"\x1b]777;notify;;\x07"}, std::nullopt},
      {{"\x1b]777;notify;  ; \t \x07"}, std::nullopt},
      {{"\x1b]9;\x07"}, std::nullopt},
      {{"\x1b]9; \x01 \x07"}, std::nullopt},
      // Title only, body only, and further ";" kept in the body.
      {{"\x1b]777;notify;T\x07"}, Want{1, "777", "T", ""}},
      {{"\x1b]777;notify;;B\x07"}, Want{1, "777", "", "B"}},
      {{"\x1b]777;notify;A;B;C;\x07"}, Want{1, "777", "A", "B;C;"}},
      {{"\x1b]9;a;b\x07"}, Want{1, "9", "a;b", ""}},
      // Cleaning: control characters become spaces, the ends are trimmed, long texts are cut.
      {{"\x1b]777;notify;  Bu\tild\x01x ; Do\x7fne \x07"}, Want{1, "777", "Bu ild x", "Do ne"}},
      {{"\x1b]9;" + title600 + "\x07"}, Want{1, "9", std::string(512, 't'), ""}},
      // Cut off by another escape sequence: nothing, but a notification starting there counts.
      {{"\x1b]9;lost\x1b[0m\x1b]9;kept\x07"}, Want{1, "9", "kept", ""}},
      {{"\x1b]9;lost\x1b\x1b]9;kept\x07"}, Want{1, "9", "kept", ""}},
      {{"\x1b]9;lost\x1b]9;kept\x07"}, Want{1, "9", "kept", ""}},
      // Several in one chunk: the last is kept, numbered by count.
      {{"\x1b]9;one\x07 text \x1b]777;notify;two;2\x1b\\"}, Want{2, "777", "two", "2"}},
      // Split between chunks.
      {{"\x1b]77", "7;notify;A;B\x07"}, Want{1, "777", "A", "B"}},
      {{"output\x1b", "]9;hi\x07"}, Want{1, "9", "hi", ""}},
      {{"\x1b]9;a\x07\x1b", "]9;b\x07"}, Want{2, "9", "b", ""}},
      {{"\x1b]9;hi\x1b", "\\"}, Want{1, "9", "hi", ""}},
      {{"\x1b]9;hi\x1b", "[0m"}, std::nullopt},
      {{"\x1b]", "9;", "h", "i", "\x07"}, Want{1, "9", "hi", ""}},
      // A lone ESC carried over that turns out to start something else.
      {{"x\x1b", "[0m\x1b]9;y\x07"}, Want{1, "9", "y", ""}},
      // A window title split between chunks is not carried and yields nothing either way.
      {{"\x1b]0;ti", "tle\x07"}, std::nullopt},
      // An unfinished sequence that never ends.
      {{"\x1b]9;never ends"}, std::nullopt},
      {{"\x1b]9;never ends", "\x1b[0m"}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    notifyScanner s(clock.fn());
    for (const auto& chunk : c.chunks) s.feed(chunk);
    expectLatest(s, c.want, show(c.chunks));
    if (auto got = s.latest()) {
      EXPECT_EQ(got->At, clock.now());
    }
  }
}

TEST(NotifyScanner, SequenceSplitAtEveryByte) {
  struct Case {
    std::string text;
    Want want;
  };
  const std::vector<Case> cases = {
      {"before \x1b[1m\x1b]777;notify;Build;Done\x07 after", Want{1, "777", "Build", "Done"}},
      {"before\x1b]9;Tests passed\x1b\\after\x1b[0m", Want{1, "9", "Tests passed", ""}},
      {"\x1b]9;caf\xc3\xa9 \xe2\x9c\x93\x1b\\", Want{1, "9", "caf\xc3\xa9 \xe2\x9c\x93", ""}},
      // A sequence that cannot be a notification, cut off by one that is: the ESC that ends the
      // first begins the second, also when a read ends right after it.
      {"\x1b]0;window title\x1b]9;kept\x07", Want{1, "9", "kept", ""}},
      {"\x1b]\x1b]9;kept\x07", Want{1, "9", "kept", ""}},
  };
  for (const auto& c : cases) {
    for (size_t k = 0; k <= c.text.size(); k++) {
      notifyScanner s;
      s.feed(c.text.substr(0, k));
      s.feed(c.text.substr(k));
      expectLatest(s, c.want, "split at " + std::to_string(k) + " of " + testing::PrintToString(c.text));
    }
    // And one byte per chunk.
    notifyScanner s;
    for (char ch : c.text) s.feed(std::string(1, ch));
    expectLatest(s, c.want, "byte by byte: " + testing::PrintToString(c.text));
  }
}

// Long chunks go through the block-wise search: a sequence at every offset among decoys (other
// escape sequences, "]" without ESC, ESC without "]") is found once.
TEST(NotifyScanner, FoundAtEveryOffsetOfALongChunk) {
  std::string filler;
  while (filler.size() < 300) filler += "ls] \x1b[01;34mdir\x1b[0m x\x1b[K]]\r\n";
  for (size_t at = 0; at <= 200; at++) {
    notifyScanner s;
    s.feed(filler.substr(0, at) + "\x1b]9;hi\x07" + filler);
    expectLatest(s, Want{1, "9", "hi", ""}, "at " + std::to_string(at));
  }
  notifyScanner s;
  s.feed(filler + filler);
  expectLatest(s, std::nullopt, "decoys only");
}

TEST(NotifyScanner, CarriedTailIsBounded) {
  // ESC "]" "9;" and the title: a tail of exactly the limit is carried, one byte more is not.
  for (size_t tail : {maxNotifyCarry, maxNotifyCarry + 1}) {
    notifyScanner s;
    const std::string head = "\x1b]9;" + std::string(tail - 4, 'x');
    ASSERT_EQ(head.size(), tail);
    // Arriving in pieces, as reads would deliver it.
    s.feed("output " + head.substr(0, 1000));
    s.feed(head.substr(1000));
    s.feed("\x07");
    if (tail == maxNotifyCarry) {
      expectLatest(s, Want{1, "9", std::string(maxNotifyChars, 'x'), ""}, "at the limit");
    } else {
      expectLatest(s, std::nullopt, "over the limit");
    }
    // The scanner is not stuck: the next notification is found.
    s.feed("\x1b]9;next\x07");
    EXPECT_EQ(s.latest()->Title, "next");
  }
}

TEST(NotifyScanner, LatestAndAdd) {
  FakeClock clock;
  notifyScanner s(clock.fn());
  EXPECT_FALSE(s.latest().has_value());

  s.feed("\x1b]9;first\x07");
  expectLatest(s, Want{1, "9", "first", ""}, "first");

  Notification api;
  api.Seq = 99;
  api.Format = "api";
  api.Title = "Deploy";
  api.Body = "finished";
  api.Sound = "Glass";
  api.At = base::Time::fromUnixNanos(5);
  clock.ns += std::chrono::nanoseconds(3s).count();
  s.add(api);
  auto got = s.latest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Seq, 2u);
  EXPECT_EQ(got->Format, "api");
  EXPECT_EQ(got->Title, "Deploy");
  EXPECT_EQ(got->Body, "finished");
  EXPECT_EQ(got->Sound, "Glass");
  EXPECT_EQ(got->At, clock.now());

  s.feed("\x1b]777;notify;third;3\x07");
  expectLatest(s, Want{3, "777", "third", "3"}, "third");
}

TEST(ParseNotify, OnlyNotificationPayloads) {
  EXPECT_FALSE(parseNotify(""));
  EXPECT_FALSE(parseNotify("777;"));
  EXPECT_FALSE(parseNotify("777;notify"));
  EXPECT_FALSE(parseNotify("777;notify;"));
  EXPECT_FALSE(parseNotify("9;9;x"));
  EXPECT_FALSE(parseNotify("9;4;"));
  EXPECT_FALSE(parseNotify("133;A"));
  EXPECT_FALSE(parseNotify("7;file://host/dir"));
  auto n = parseNotify("777;notify;a;b");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Format, "777");
  EXPECT_EQ(n->Seq, 0u);
}

TEST(Clean, Table) {
  struct Case {
    std::string in, want;
  };
  const std::string e600 = [] {
    std::string s;
    for (int i = 0; i < 600; i++) s += "\xc3\xa9";
    return s;
  }();
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"  padded\t\r\n", "padded"},
      {"a\tb\nc\x1b"
       "d\x7f"
       "e",
       "a b c d e"},
      {std::string("nul\0byte", 8), "nul byte"},
      // Invalid UTF-8: one U+FFFD per byte that does not form a character.
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"a\xe2\x82z", "a\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xf0\x9f\x8e\x89 party", "\xf0\x9f\x8e\x89 party"},
      // Unicode white space is trimmed at the ends, kept inside; C1 controls are not replaced.
      {"\xc2\xa0x\xc2\xa0y\xe3\x80\x80", "x\xc2\xa0y"},
      {"\xc2\x85"
       "a\xc2\x85"
       "b",
       "a\xc2\x85"
       "b"},
      // At most 512 characters, counted as characters, trimmed again after the cut.
      {std::string(600, 'x'), std::string(512, 'x')},
      {e600, e600.substr(0, 1024)},
      {std::string(511, 'a') + " " + std::string(100, 'b'), std::string(511, 'a')},
      {"   " + std::string(512, 'c') + "   ", std::string(512, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << testing::PrintToString(c.in);
}

// The read thread feeds while API handlers add and read; run under ThreadSanitizer too.
TEST(NotifyScanner, FeedAddAndLatestRunConcurrently) {
  notifyScanner s;
  constexpr int kFed = 2000, kAdded = 500;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t prev = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      if (auto n = s.latest()) {
        EXPECT_GE(n->Seq, prev);
        prev = n->Seq;
      }
    }
  });
  std::thread adder([&] {
    for (int i = 0; i < kAdded; i++) {
      Notification n;
      n.Format = "api";
      n.Title = "api " + std::to_string(i);
      s.add(n);
    }
  });
  const std::string filler(3000, 'x');
  for (int i = 0; i < kFed; i++) {
    // Each notification is split across two chunks.
    s.feed(filler + "\x1b]9;fed " + std::to_string(i));
    s.feed("\x07" + filler);
  }
  adder.join();
  done = true;
  reader.join();
  EXPECT_EQ(s.latest()->Seq, static_cast<uint64_t>(kFed + kAdded));
}

}  // namespace
}  // namespace tolvane::pty
