#include "pty/detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::pty {
namespace {

using namespace std::chrono_literals;
using sysclock = std::chrono::system_clock;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{1'700'000'000'000'000'000};
  Clock fn() {
    return [this] { return sysclock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
  base::Time now() const { return base::Time::fromUnixNanos(ns.load()); }
};

// ---- An independent reading of the escape expression and the prompt patterns ----
//
// A literal backtracking matcher (greedy quantifiers, alternatives tried in order, the first
// success wins), written without the detector's shortcuts, to compare against on many inputs:
//   [ESC U+009B] [[\]()#;?]* ( (?:[A-Za-z0-9]*(?:;[A-Za-z0-9]*)*)? BEL
//                            | (?:\d{1,4}(?:;\d{0,4})*)? [\dA-PRZcf-nqrty=><~] )
using Cont = std::function<std::optional<size_t>(size_t)>;
using Body = std::function<std::optional<size_t>(size_t, const Cont&)>;

bool refLead(unsigned char c) { return std::string_view("[]()#;?").find(static_cast<char>(c)) != std::string_view::npos; }
bool refAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool refDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool refFinal(unsigned char c) {
  return refDigit(c) || (c >= 'A' && c <= 'P') ||
         std::string_view("RZcqrty=><~").find(static_cast<char>(c)) != std::string_view::npos || (c >= 'f' && c <= 'n');
}

struct RefMatcher {
  std::string_view s;

  bool is(size_t i, bool (*cls)(unsigned char)) const { return i < s.size() && cls(static_cast<unsigned char>(s[i])); }

  std::optional<size_t> repeat(size_t i, bool (*cls)(unsigned char), size_t lo, size_t hi, const Cont& k) const {
    size_t c = 0;
    while (c < hi && is(i + c, cls)) c++;
    for (;; c--) {
      if (c < lo) return std::nullopt;
      if (auto r = k(i + c)) return r;
      if (c == 0) return std::nullopt;
    }
  }
  std::optional<size_t> star(size_t i, const Body& body, const Cont& k) const {
    if (auto r = body(i, [&](size_t j) { return star(j, body, k); })) return r;
    return k(i);
  }
  std::optional<size_t> matchAt(size_t i) const {
    size_t j;
    if (s[i] == '\x1b') {
      j = i + 1;
    } else if (s.substr(i, 2) == "\xc2\x9b") {
      j = i + 2;
    } else {
      return std::nullopt;
    }
    const Body semiAlnum = [&](size_t p, const Cont& k) -> std::optional<size_t> {
      if (p >= s.size() || s[p] != ';') return std::nullopt;
      return repeat(p + 1, refAlnum, 0, SIZE_MAX, k);
    };
    const Body semiDigits = [&](size_t p, const Cont& k) -> std::optional<size_t> {
      if (p >= s.size() || s[p] != ';') return std::nullopt;
      return repeat(p + 1, refDigit, 0, 4, k);
    };
    const Cont bel = [&](size_t p) -> std::optional<size_t> {
      if (p < s.size() && s[p] == '\x07') return p + 1;
      return std::nullopt;
    };
    const Cont fin = [&](size_t p) -> std::optional<size_t> {
      if (is(p, refFinal)) return p + 1;
      return std::nullopt;
    };
    return repeat(j, refLead, 0, SIZE_MAX, [&](size_t q) -> std::optional<size_t> {
      auto a = repeat(q, refAlnum, 0, SIZE_MAX, [&](size_t r) { return star(r, semiAlnum, bel); });
      if (!a) a = bel(q);
      if (a) return a;
      auto b = repeat(q, refDigit, 1, 4, [&](size_t r) { return star(r, semiDigits, fin); });
      if (!b) b = fin(q);
      return b;
    });
  }
};

std::string refStrip(std::string_view s) {
  RefMatcher m{s};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (auto e = m.matchAt(i)) {
      i = *e;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool refPrompt(std::string_view raw) {
  std::string line = refStrip(raw);
  std::string_view t = line;
  while (!t.empty() && std::string_view("\t\n\f\r ").find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  if (t.ends_with("\xe2\x9d\xaf") || t.ends_with(">") || t.ends_with("$") || t.ends_with("#")) return true;
  return line.find("Esc to cancel") != std::string::npos || line.find("Do you want to proceed") != std::string::npos;
}

std::string refPrintable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e) out += static_cast<char>(c);
  }
  return out;
}

// Typical coloured shell output, for padding cases out to realistic lengths.
std::string lsLines(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; i++) {
    out += "\x1b[0m\x1b[01;34mdir" + std::to_string(i) + "\x1b[0m  file_" + std::to_string(i * 7) + ".txt\r\n";
  }
  out.resize(bytes);
  return out;
}

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += s;
  return out;
}

// ---- Escape removal ----

TEST(StripANSI, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text\r\n", "plain text\r\n"},
      {"\x1b[0m", ""},
      {"a\x1b[01;34mdir\x1b[0m\r\n", "adir\r\n"},
      {"\x1b[38;5;196mred", "red"},
      {"\x1b[38;2;255;128;0mrgb", "rgb"},
      // At most four digits per parameter: a fifth digit is the final character.
      {"\x1b[12345m", "m"},
      {"\x1b[1;23456m", "m"},
      // Empty parameters are allowed; without a final character the last digits end it.
      {"\x1b[1;;m", ""},
      {"\x1b[1;;x", ";;x"},
      {"\x1b[1", ""},
      {"\x1b[1;", ";"},
      {"\x1b[", "\x1b["},
      // Private modes, cursor moves, erase.
      {"\x1b[?25l\x1b[?1049h\x1b[2J\x1b[H\x1b[10;20H\x1b[K", ""},
      // Save and restore cursor by CSI s / u: "s" and "u" are not final characters.
      {"\x1b[s", "\x1b[s"},
      {"\x1b[u", "\x1b[u"},
      // OSC ended by BEL: letters, digits and ";" only.
      {"\x1b]0;title\x07x", "x"},
      {"\x1b]0;my title\x07", "y title\x07"},
      // OSC ended by ST is not one match: the final-character form stops early.
      {"\x1b]0;title\x1b\\", "itle\x1b\\"},
      {"\x1b]8;;http://x\x1b\\", "ttp://x\x1b\\"},
      // Where both forms match, the BEL form wins.
      {"\x1b[1m\x07rest", "rest"},
      {"\x1b[1;2\x07", ""},
      // Character sets, line attributes, keypad, single-character commands.
      {"\x1b(B\x1b)0\x1b#8\x1b=\x1b>\x1b"
       "7\x1bM\x1b"
       "c",
       ""},
      {"\x1b(0lqqk\x1b(B", "qqk"},
      // The lead characters may repeat and mix.
      {"\x1b[[?;5m", ""},
      {"\x1b]]0;t\x07", ""},
      // U+009B in UTF-8 introduces a sequence too; the lone byte 0x9B does not.
      {"\xc2\x9b"
       "31mX",
       "X"},
      {"\x9b"
       "31mX",
       "\x9b"
       "31mX"},
      // A lone ESC stays, wherever it is.
      {"x\x1b", "x\x1b"},
      {"\x1b \x1b", "\x1b \x1b"},
      {"\x1b\x1b[0m", "\x1b"},
      // Line ends and other text around sequences are kept.
      {"a\r\n\x1b[31mb\x1b[0m\r\nc", "a\r\nb\r\nc"},
      {"\xe2\x1b[0m\x9d\xaf", "\xe2\x9d\xaf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripANSI(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(refStrip(c.in), c.want) << "reference: " << testing::PrintToString(c.in);
  }
}

// ---- Prompt patterns ----

TEST(MatchesPrompt, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"hello\r\n", false},
      // Patterns 1 to 4: the character, then only tab, LF, FF, CR or space up to the end.
      {"user@host:~$ ", true},
      {"$", true},
      {"$\t\n\f\r ", true},
      {"$\v", false},  // vertical tab is not white space here
      {"$\xc2\xa0", false},
      {"a$b", false},
      {"prompt> ", true},
      {"root@box:/# ", true},
      {"~/src \xe2\x9d\xaf ", true},
      {"\xe2\x9d\xaf", true},
      {"\xe2\x9d", false},
      {"\x9d\xaf", false},
      {"\xe2\x9d\xae", false},  // ❮
      {"\xe2\xe2\x9d\xaf", true},
      // Escape sequences are removed first, also between the bytes of ❯.
      {"~/src \xe2\x9d\xaf \x1b[0m", true},
      {"$ \x1b[0m\x1b[?2004h", true},
      {"\xe2\x1b[0m\x9d\xaf", true},
      {"$ \x1b]0;title\x07", true},
      {"$ \x1b]0;my title\x07", false},
      {"$ \x1b", false},         // a lone ESC stays and ends the text
      {"> \x1b[12345m", false},  // leaves "m"
      {"$\r\n\x1b[0m\r\n", true},
      // Sequences longer than the short look-back around a byte.
      {"$ \x1b]0;" + std::string(100, 'a') + "\x07", true},
      {"$ \x1b]0;" + std::string(100, 'a'), false},
      {"\x1b[" + std::string(100, '1') + "Do you want to proceed", true},
      {"\x1b[" + std::string(100, '1') + "\x1b[Do you want to proceed", false},
      // Patterns 5 and 6 anywhere in the text.
      {"Do you want to proceed?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n", true},
      {"\x1b[2mEsc to cancel\x1b[0m \xc2\xb7 ctrl+e to explain", true},
      {"Do you \x1b[1mwant\x1b[0m to proceed", true},
      {"E\x1b[0msc to cancel", true},
      {"E\x1b[msc to cancel", true},  // short enough for the byte-wise path alone
      {"E\xc2\x9b"
       "0msc to cancel",
       true},
      {"D\x1b[0mo you want to proceed", true},
      {"D\xc2\x9b"
       "0mo you want to proceed",
       true},
      {"Do\x1b[0m you want to proceed", true},
      {"Do you want to\x1b[1m\x1b[22m proceed", true},
      {"Do you want to \xc2\x9b"
       "1mproceed",
       true},
      // A sequence can swallow the first letter, or break the phrase without being removed.
      {"\x1b[Esc to cancel", false},
      {"\x1b[Do you want to proceed", false},
      {"Do you want to \x1b proceed", false},
      {"Do you want to procee", false},
      {"esc to cancel", false},
      {"Esc to cancel", true},
      {"EEsc to cancel", true},
      {"DDo you want to proceed", true},
      // More places where a phrase could begin than the scan keeps track of.
      {repeat("D\x1b[0m", 40) + "Do you want to proceed", true},
      {repeat("Es\x1b[1mE\x1b[0m", 40) + "E\x1b[0msc to cancel", true},
      {repeat("D\x1b[0m", 40) + "Do you want to proc\x1b[eed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesPrompt(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(refPrompt(c.in), c.want) << "reference: " << testing::PrintToString(c.in);
    // The same at the end of a realistic chunk, where the vectorised scan does the work.
    for (size_t pad : {1u, 15u, 16u, 17u, 4000u}) {
      std::string padded = lsLines(pad) + "\r\n" + c.in;
      EXPECT_EQ(matchesPrompt(padded), refPrompt(padded)) << pad << " + " << testing::PrintToString(c.in);
    }
  }
}

// Random text built from the pieces that matter to the expression, compared with the literal
// matcher: escape removal, the prompt decision and the printable characters.
TEST(Detector, AgreesWithLiteralPatternsOnRandomText) {
  const std::vector<std::string> pieces = {"\x1b",
                                           "\xc2\x9b",
                                           "\xc2",
                                           "\x9b",
                                           "\x07",
                                           "[",
                                           "]",
                                           "(",
                                           ")",
                                           "#",
                                           ";",
                                           "?",
                                           "0",
                                           "1",
                                           "3",
                                           "4",
                                           "5",
                                           "12345",
                                           "m",
                                           "h",
                                           "l",
                                           "s",
                                           "u",
                                           "B",
                                           "x",
                                           " ",
                                           "\r\n",
                                           "\t",
                                           "$",
                                           ">",
                                           "\xe2\x9d\xaf",
                                           "\xe2",
                                           "\x9d\xaf",
                                           "\\",
                                           "~",
                                           "=",
                                           "Esc to cancel",
                                           "Do you want to proceed",
                                           "E",
                                           "D",
                                           "Es",
                                           "Do",
                                           "sc to cancel",
                                           "o you want to proceed",
                                           "Esc to",
                                           " cancel",
                                           "Do you want",
                                           " to proceed",
                                           "title",
                                           "\x7f",
                                           "\xff"};
  // Sequences (whole, cut short or not sequences at all) to break the phrases and prompts with.
  const std::vector<std::string> breaks = {"\x1b[0m",
                                           "\x1b[1;31m",
                                           "\x1b[",
                                           "\x1b",
                                           "\xc2\x9b"
                                           "1m",
                                           "\xc2\x9b",
                                           "\x1b]0;t\x07",
                                           "\x1b(B",
                                           "\x1b[12345",
                                           "\x1b[1;",
                                           "\x1b[s",
                                           "\x1b[;"};
  const std::vector<std::string> targets = {"Esc to cancel", "Do you want to proceed", "$ ", "\xe2\x9d\xaf", ">", "#\r\n"};
  std::mt19937 rng(12345);
  FakeClock clock;
  Detector d(clock.fn());
  for (int iter = 0; iter < 20000; iter++) {
    std::string s(rng() % 40, 'a');
    const size_t n = rng() % 24;
    for (size_t k = 0; k < n; k++) s += pieces[rng() % pieces.size()];
    if (iter % 2) {
      // A phrase or prompt with sequences inserted at random places, then maybe more text.
      std::string t = targets[rng() % targets.size()];
      for (size_t k = rng() % 3; k > 0; k--) t.insert(rng() % (t.size() + 1), breaks[rng() % breaks.size()]);
      s += t;
      for (size_t k = rng() % 3; k > 0; k--) s += pieces[rng() % pieces.size()];
    }
    ASSERT_EQ(stripANSI(s), refStrip(s)) << testing::PrintToString(s);
    const bool want = refPrompt(s);
    ASSERT_EQ(matchesPrompt(s), want) << testing::PrintToString(s);
    ASSERT_EQ(extractPrintable(s), refPrintable(s)) << testing::PrintToString(s);
    // Through Feed as well, past the repeat window so every chunk counts.
    clock.advance(11s);
    const base::Time before = d.LastOutput();
    d.Feed(s);
    if (refPrintable(s).empty()) {
      ASSERT_EQ(d.LastOutput(), before) << testing::PrintToString(s);
    } else {
      ASSERT_EQ(d.Status(), want ? kStatusWaiting : kStatusWorking) << testing::PrintToString(s);
    }
  }
}

TEST(ExtractPrintable, KeepsOnlyPrintableASCII) {
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  std::string want;
  for (int c = 0x20; c <= 0x7e; c++) want += static_cast<char>(c);
  EXPECT_EQ(extractPrintable(all), want);
  EXPECT_EQ(extractPrintable(all + all + "x"), want + want + "x");
  const std::string ls = lsLines(4096);
  EXPECT_EQ(extractPrintable(ls), refPrintable(ls));
  EXPECT_EQ(extractPrintable("\r\n\x07\x1b"), "");
}

// ---- Status over time ----

TEST(Detector, NewDetectorWorksForTwoSecondsThenIdles) {
  FakeClock clock;
  const base::Time created = clock.now();
  Detector d = NewDetector(clock.fn());
  EXPECT_EQ(d.LastOutput(), created);
  EXPECT_EQ(d.Status(), kStatusWorking);
  clock.advance(2s - 1ns);
  EXPECT_EQ(d.Status(), kStatusWorking);
  clock.advance(1ns);
  EXPECT_EQ(d.Status(), kStatusIdle);
}

TEST(Detector, OutputNotAtPromptWorksThenIdles) {
  FakeClock clock;
  Detector d(clock.fn());
  clock.advance(1h);
  EXPECT_EQ(d.Status(), kStatusIdle);
  d.Feed("compiling foo.c\r\n");
  EXPECT_EQ(d.LastOutput(), clock.now());
  EXPECT_EQ(d.Status(), kStatusWorking);
  clock.advance(1999ms);
  EXPECT_EQ(d.Status(), kStatusWorking);
  clock.advance(1ms);
  EXPECT_EQ(d.Status(), kStatusIdle);
}

TEST(Detector, PromptWaitsAtOnceAndIdlesAfterThirtySeconds) {
  FakeClock clock;
  Detector d(clock.fn());
  d.Feed("make: done\r\nuser@host:~/src$ \x1b[0m");
  EXPECT_EQ(d.Status(), kStatusWaiting);
  clock.advance(30s - 1ns);
  EXPECT_EQ(d.Status(), kStatusWaiting);
  clock.advance(1ns);
  EXPECT_EQ(d.Status(), kStatusIdle);
  // Output that is not at a prompt clears it.
  d.Feed("ls\r\n");
  EXPECT_EQ(d.Status(), kStatusWorking);
}

TEST(Detector, ControlBytesAloneDoNotCount) {
  FakeClock clock;
  Detector d(clock.fn());
  d.Feed("$ ");
  const base::Time at = clock.now();
  clock.advance(5s);
  for (const std::string& chunk : std::vector<std::string>{"\r\n", "\x07", "\r\r\n\n\t", "\x1b",
                                                           std::string("\0\x01\x7f", 3), "\xe2\x9d\xaf\xc3\xa9"}) {
    d.Feed(chunk);
    EXPECT_EQ(d.LastOutput(), at) << testing::PrintToString(chunk);
    EXPECT_EQ(d.Status(), kStatusWaiting) << testing::PrintToString(chunk);
  }
  d.Feed("");
  EXPECT_EQ(d.LastOutput(), at);
}

TEST(Detector, AnEscapeSequenceAloneCountsUnlessRepeated) {
  FakeClock clock;
  Detector d(clock.fn());
  d.Feed("$ ");
  clock.advance(5s);
  d.Feed("\x1b[0m");  // its parameter and final bytes are printable
  const base::Time counted = clock.now();
  EXPECT_EQ(d.LastOutput(), counted);
  EXPECT_EQ(d.Status(), kStatusWorking);  // "[0m" stripped is empty: not a prompt
  clock.advance(5s);
  d.Feed("\x1b[0m");
  EXPECT_EQ(d.LastOutput(), counted);
}

TEST(Detector, RepeatsWithinTenSecondsDoNotCount) {
  FakeClock clock;
  Detector d(clock.fn());
  d.Feed("building...\r\n");
  clock.advance(3s);
  d.Feed("$ ");
  const base::Time promptAt = clock.now();
  EXPECT_EQ(d.Status(), kStatusWaiting);
  // The same printable characters (the line end differs) neither refresh the time nor clear the
  // prompt while they are less than 10 s old.
  clock.advance(1s);
  d.Feed("building...\n");
  EXPECT_EQ(d.Status(), kStatusWaiting);
  EXPECT_EQ(d.LastOutput(), promptAt);
  clock.advance(6s - 1ns);  // 1 ns short of 10 s after the first
  d.Feed("building...\r\n");
  EXPECT_EQ(d.LastOutput(), promptAt);
  clock.advance(1ns);  // exactly 10 s: no longer a repeat
  d.Feed("building...\r\n");
  const base::Time counted = clock.now();
  EXPECT_EQ(d.LastOutput(), counted);
  EXPECT_EQ(d.Status(), kStatusWorking);
  // The old entry stays in the ring, but the newer one is now the one within the window.
  clock.advance(9s);
  d.Feed("building...\r\n");
  EXPECT_EQ(d.LastOutput(), counted);
  clock.advance(2s);
  d.Feed("building...\r\n");
  EXPECT_EQ(d.LastOutput(), clock.now());
}

TEST(Detector, RemembersExactlyTheLastHundredFingerprints) {
  for (int others : {99, 100}) {
    FakeClock clock;
    Detector d(clock.fn());
    d.Feed("first");
    for (int i = 0; i < others; i++) {
      clock.advance(1ms);
      d.Feed("other " + std::to_string(i));
    }
    clock.advance(1ms);
    const base::Time before = d.LastOutput();
    d.Feed("first");
    if (others == 99) {
      EXPECT_EQ(d.LastOutput(), before) << "still remembered after 99 others";
    } else {
      EXPECT_EQ(d.LastOutput(), clock.now()) << "overwritten by the 100th other";
    }
  }
}

TEST(Detector, RepeatsOfFullChunksAreRecognised) {
  FakeClock clock;
  Detector d(clock.fn());
  const std::string a = lsLines(4096);
  std::string b = a;
  b[b.size() / 2] = b[b.size() / 2] == 'x' ? 'y' : 'x';
  d.Feed(a);
  const base::Time t0 = clock.now();
  clock.advance(1s);
  d.Feed(a);
  EXPECT_EQ(d.LastOutput(), t0);
  d.Feed(b);  // same length, same ends, different middle
  EXPECT_EQ(d.LastOutput(), clock.now());
}

// A long chunk of printable text and the same text broken up by control bytes is one
// fingerprint, however the breaks fall on the scan's blocks: a break every 31 bytes puts every
// control byte in the same column of the scan, every other column counting more than 512.
TEST(Detector, LongChunksWithTheSameTextAreRepeats) {
  const std::string text = extractPrintable(lsLines(40000));
  struct Break {
    size_t every;
    std::string with;
  };
  for (size_t len : {8000u, 16120u, 24000u, 33000u}) {
    for (const Break& b : {Break{31, "\x01"}, Break{37, "\r\n"}}) {
      FakeClock clock;
      Detector d(clock.fn());
      const std::string plain = text.substr(0, len);
      std::string broken;
      for (size_t i = 0; i < plain.size(); i += b.every) broken += plain.substr(i, b.every) + b.with;
      d.Feed(broken);
      const base::Time counted = clock.now();
      clock.advance(1s);
      d.Feed(plain);
      EXPECT_EQ(d.LastOutput(), counted) << len << " broken every " << b.every;
    }
  }
}

TEST(Detector, SamePrintableCountAndBytesInAnotherOrderIsNew) {
  FakeClock clock;
  Detector d(clock.fn());
  const std::string a = lsLines(4096);
  const std::string reversed(a.rbegin(), a.rend());
  const std::string big = lsLines(20000);  // longer than any read, to cover long scans
  for (const auto& [first, second] :
       std::vector<std::pair<std::string, std::string>>{{"ab", "ba"},
                                                        {"ad", "bc"},
                                                        {a, reversed},
                                                        {big, std::string(big.rbegin(), big.rend())},
                                                        {"x\r\ny\x1b[0m", "y\r\nx\x1b[0m"}}) {
    clock.advance(1h);
    d.Feed(first);
    clock.advance(1s);
    d.Feed(second);
    const base::Time counted = clock.now();
    EXPECT_EQ(d.LastOutput(), counted) << testing::PrintToString(second.substr(0, 40));
    // The first, seen again with its line ends and colours elsewhere, is a repeat.
    clock.advance(1s);
    d.Feed("\r\n\x1b" + first + "\x07");
    EXPECT_EQ(d.LastOutput(), counted) << testing::PrintToString(first.substr(0, 40));
  }
}

// The ring against a literal model (100 strings with their times, compared in full), on chunks
// built to repeat: the same printable text with control bytes moved around, other orders of the
// same bytes, and times that cross the 10 s window.
TEST(Detector, RepeatRuleMatchesALiteralModel) {
  struct Seen {
    std::string fp;
    base::Time at;
  };
  const std::vector<std::string> texts = {"$ ls",       "s$ l",        "building 42%",       "building 24%",
                                          lsLines(300), lsLines(2000), std::string(40, 'y'), "Esc to cancel",
                                          "x"};
  const std::vector<std::string> noise = {"\r\n", "\x1b", "\x07", "\xe2\x9d\xaf", "\t", "\xc2\x9b"};
  std::mt19937 rng(7);
  FakeClock clock;
  Detector d(clock.fn());
  std::vector<Seen> model;  // cyclic, like the ring
  size_t head = 0;
  base::Time last = clock.now();
  for (int iter = 0; iter < 5000; iter++) {
    std::string text = texts[rng() % texts.size()];
    if (rng() % 4 == 0) std::shuffle(text.begin(), text.end(), rng);
    for (size_t k = rng() % 4; k > 0; k--) text.insert(rng() % (text.size() + 1), noise[rng() % noise.size()]);
    clock.advance(std::chrono::milliseconds(rng() % 3000));
    const base::Time now = clock.now();
    const std::string fp = refPrintable(text);
    if (!fp.empty()) {
      bool repeat = false;
      for (const auto& e : model) {
        if (e.fp == fp && now.unixNanos() - e.at.unixNanos() < std::chrono::nanoseconds(10s).count()) repeat = true;
      }
      if (!repeat) {
        if (model.size() < fpRingSize) {
          model.push_back({fp, now});
        } else {
          model[head] = {fp, now};
        }
        head = (head + 1) % fpRingSize;
        last = now;
      }
    }
    d.Feed(text);
    ASSERT_EQ(d.LastOutput(), last) << iter << ": " << testing::PrintToString(text.substr(0, 60));
  }
}

TEST(Detector, PromptSplitAcrossReadsIsMatchedOnTheLastChunkAlone) {
  struct Case {
    std::string first, second;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"user@host:~", "$ ", kStatusWaiting},           {"user@host:~$", " ", kStatusWorking},
      {"Do you want to ", "proceed?", kStatusWorking}, {"Do you want to proceed?", " 1. Yes", kStatusWorking},
      {"~ \xe2\x9d", "\xaf ", kStatusWorking},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Detector d(clock.fn());
    d.Feed(c.first);
    d.Feed(c.second);
    EXPECT_EQ(d.Status(), c.want) << testing::PrintToString(c.first) << " + " << testing::PrintToString(c.second);
  }
}

// The read thread feeds while request threads ask; run under ThreadSanitizer too.
TEST(Detector, FeedAndQueriesRunConcurrently) {
  Detector d;
  std::atomic<bool> done{false};
  std::atomic<int> queries{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      base::Time prev;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        std::string_view s = d.Status();
        EXPECT_TRUE(s == kStatusWorking || s == kStatusIdle || s == kStatusWaiting) << s;
        base::Time t = d.LastOutput();
        EXPECT_GE(t, prev);
        prev = t;
        queries++;
      }
    });
  }
  const std::string body = lsLines(4000);
  for (int i = 0; i < 20000; i++) {
    d.Feed(i % 7 == 0 ? "user@host:~$ " : body + std::to_string(i));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(queries.load(), 0);
  EXPECT_EQ(d.Status(), kStatusWorking);
}

}  // namespace
}  // namespace tolvane::pty
