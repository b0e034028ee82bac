#include "screen/emulator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolvane::screen {
namespace {

struct Snapshot {
  std::vector<std::string> scrollback, visible;
  bool alt;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(emulator& e) {
  Snapshot s;
  e.appendScrollback(s.scrollback);
  s.visible = e.visibleLines();
  s.alt = e.altScreen();
  return s;
}

// Where two snapshots first differ.
std::string difference(const Snapshot& a, const Snapshot& b) {
  if (a.alt != b.alt) return "alternate screen " + std::to_string(a.alt) + " vs " + std::to_string(b.alt);
  auto lists = [](const char* name, const std::vector<std::string>& x, const std::vector<std::string>& y) {
    if (x.size() != y.size()) {
      return std::string(name) + " sizes " + std::to_string(x.size()) + " vs " + std::to_string(y.size());
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] != y[i]) return std::string(name) + " line " + std::to_string(i) + ": |" + x[i] + "| vs |" + y[i] + "|";
    }
    return std::string();
  };
  std::string d = lists("scrollback", a.scrollback, b.scrollback);
  return d.empty() ? lists("visible", a.visible, b.visible) : d;
}

// Feeds the same chunks to an emulator that applies every byte and to one that skips plain
// floods, comparing everything readable at every `readEvery`-th chunk and at the end.
// A short scrollback makes the skipping start after a few hundred lines instead of thousands, so
// small inputs go through many rounds of it.
// Returns how much the skipping emulator skipped.
std::size_t expectSameAsFullEmulation(const std::vector<std::string>& chunks, int cols, int rows, std::size_t scrollback,
                                      std::size_t readEvery, const std::string& what, std::size_t maxHeld = 1 << 20) {
  emulator full(cols, rows, scrollback, false), fast(cols, rows, scrollback, true, maxHeld);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    full.write(chunks[i]);
    fast.write(chunks[i]);
    if (readEvery && (i + 1) % readEvery == 0) {
      Snapshot a = snapshot(full), b = snapshot(fast);
      EXPECT_TRUE(a == b) << what << " after chunk " << i << ": " << difference(a, b);
      if (a != b) return fast.skippedBytes();
    }
  }
  Snapshot a = snapshot(full), b = snapshot(fast);
  EXPECT_TRUE(a == b) << what << " at the end: " << difference(a, b);
  return fast.skippedBytes();
}

std::vector<std::string> chunked(const std::string& s, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += size) out.push_back(s.substr(i, size));
  return out;
}

// Charset designations (ESC ( B and the like) are left out: after one, libvterm puts a combining
// mark that follows a character in the last column on the next row or not depending on how its
// input happened to be divided, so the two emulators could differ by where such a mark lands.
//
// Random output built from pieces that matter to the skipping: plain text of every width,
// colours, erasing and moving in the line, carriage returns with and without line feeds, long
// lines that wrap, and now and then something that is not plain (cursor moves, scroll regions,
// the alternate screen, modes, strings, resets).
std::string randomOutput(std::mt19937& rng, std::size_t bytes, int nonPlainPercent) {
  static const std::vector<std::string> plain = {"hello",
                                                 " ",
                                                 "\xE4\xBD\xA0\xE5\xA5\xBD",
                                                 "e\xCC\x81",
                                                 "\xF0\x9F\x98\x80",
                                                 "\t",
                                                 "\b",
                                                 "\x07",
                                                 "\x1b[31m",
                                                 "\x1b[0m",
                                                 "\x1b[1;38;5;200m",
                                                 "\x1b[K",
                                                 "\x1b[1K",
                                                 "\x1b[3X",
                                                 "\x1b[5G",
                                                 "\x1b[2C",
                                                 "\x1b[3D",
                                                 "\r",
                                                 "\r\n",
                                                 "\r\n",
                                                 "\r\n",
                                                 "\n",
                                                 "0123456789abcdefghijklmnopqrstuvwxyz0123456789"
                                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  static const std::vector<std::string> other = {"\x1b[H",
                                                 "\x1b[5;3H",
                                                 "\x1b[2J",
                                                 "\x1b[A",
                                                 "\x1b[3B",
                                                 "\x1bM",
                                                 "\x1b"
                                                 "D",
                                                 "\x1b"
                                                 "E",
                                                 "\x1b[5;10r",
                                                 "\x1b[r",
                                                 "\x1b[?1049h",
                                                 "\x1b[?1049l",
                                                 "\x1b[4h",
                                                 "\x1b[4l",
                                                 "\x1b[?7l",
                                                 "\x1b[?7h",
                                                 "\x1b[?69h\x1b[5;20s",
                                                 "\x1b[?69l",
                                                 "\x1bPqdata\x1b\\",
                                                 "\x1b"
                                                 "7",
                                                 "\x1b"
                                                 "8",
                                                 "\x1b[L",
                                                 "\x1b[2M",
                                                 "\x1b[S",
                                                 "\x1b[2T",
                                                 "\x1b[3@",
                                                 "\x1b[P",
                                                 "\x0b",
                                                 "\x0c",
                                                 "\x1b[6n",
                                                 "\x1b[c",
                                                 "\xC2\x9B"
                                                 "1m",
                                                 "\x1b[?6h",
                                                 "\x1b[?6l",
                                                 "\x1b[3;\n5H",
                                                 "\x1b"
                                                 "c"};
  std::string out;
  while (out.size() < bytes) {
    if (static_cast<int>(rng() % 1000) < nonPlainPercent * 10) {
      out += other[rng() % other.size()];
    } else {
      out += plain[rng() % plain.size()];
    }
  }
  return out;
}

TEST(Emulator, SkippingPlainFloodsChangesNothingReadable) {
  struct Case {
    const char* name;
    int cols, rows;
    std::size_t scrollback, bytes, chunk, readEvery;
    int nonPlainPercent;
  };
  for (const Case& c :
       {Case{"plain_only", 80, 24, 150, 128 << 10, 4096, 7, 0},
        Case{"rare_other", 80, 24, 150, 128 << 10, 4096, 11, 0},  // a few added below
        Case{"some_other", 40, 10, 100, 128 << 10, 1000, 13, 1}, Case{"much_other", 80, 24, 150, 128 << 10, 4096, 5, 10},
        Case{"tiny_screen", 5, 2, 40, 96 << 10, 777, 17, 0}, Case{"odd_chunks", 80, 24, 150, 128 << 10, 3, 12001, 0},
        Case{"read_only_at_the_end", 80, 24, 150, 128 << 10, 4096, 0, 0},
        Case{"full_scrollback", 80, 24, 2000, 640 << 10, 4096, 80, 0}}) {
    for (unsigned seed = 1; seed <= (c.scrollback > 1000 ? 1u : 2u); ++seed) {
      std::mt19937 rng(seed);
      std::string out = randomOutput(rng, c.bytes, c.nonPlainPercent);
      if (std::string(c.name) == "rare_other") {
        // Sequences that change how text scrolls, dropped anywhere, even inside other sequences.
        static const std::vector<std::string> tricky = {"\x1b[5;10r",
                                                        "\x1b[r\x1b[H",
                                                        "\x1b[?1049h",
                                                        "\x1b[?1049l",
                                                        "\x1b[?69h\x1b[3;30s",
                                                        "\x1b[?69l",
                                                        "\x1b"
                                                        "c",
                                                        "\x1bPq",
                                                        "\x1b\\",
                                                        "\x18",
                                                        "\x07"};
        for (int k = 0; k < 24; ++k) out.insert(rng() % out.size(), tricky[rng() % tricky.size()]);
      }
      std::size_t skipped = expectSameAsFullEmulation(chunked(out, c.chunk), c.cols, c.rows, c.scrollback, c.readEvery,
                                                      std::string(c.name) + " seed " + std::to_string(seed));
      if (c.nonPlainPercent == 0) {
        EXPECT_GT(skipped, 0u) << c.name << " seed " << seed << " skipped nothing";
      }
    }
  }
}

TEST(Emulator, SkippingHandlesFloodShapes) {
  auto lines = [](std::size_t n, const std::string& eol, std::size_t width) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      std::string l = "row " + std::to_string(i) + " ";
      while (l.size() < width) l += static_cast<char>('a' + (i + l.size()) % 26);
      s += l + eol;
    }
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    int cols, rows;
    std::size_t scrollback;
    bool skips;  // whether anything can be skipped
    std::size_t maxHeld = 1 << 20;
  };
  for (const Case& c : {Case{"crlf", lines(6000, "\r\n", 79), 80, 24, 2000, true},
                        Case{"lf_only_staircase", lines(2000, "\n", 79), 80, 24, 200, false},
                        Case{"wrapping_lines", lines(1500, "\r\n", 200), 80, 24, 200, true},
                        Case{"exact_width", lines(1500, "\r\n", 80), 80, 24, 200, true},
                        Case{"cr_progress", lines(3000, "\r", 60) + lines(1500, "\r\n", 10), 80, 24, 200, true},
                        Case{"region_then_flood", "\x1b[3;10r" + lines(1500, "\r\n", 30), 80, 24, 200, false},
                        Case{"region_reset_then_flood", "\x1b[3;10r\x1b[r" + lines(1500, "\r\n", 30), 80, 24, 200, true},
                        Case{"margins_then_flood", "\x1b[?69h" + lines(1500, "\r\n", 30), 80, 24, 200, false},
                        Case{"alt_then_flood", "\x1b[?1049h" + lines(1500, "\r\n", 30), 80, 24, 200, false},
                        Case{"tall_screen", lines(3000, "\r\n", 50), 80, 200, 200, true},
                        // Long lines fill the bound on held output before the line feeds do.
                        Case{"long_lines", lines(600, "\r\n", 300), 80, 24, 100, true, 64 << 10},
                        Case{"longer_than_the_bound", lines(1500, "\r\n", 300), 80, 24, 300, false, 64 << 10}}) {
    // Chunks of 4,096 bytes as a pseudo-terminal delivers them; one huge write as well for the
    // plainest case, where everything is held at once.
    std::vector<std::size_t> sizes = {4096};
    if (std::string(c.name) == "crlf") sizes.push_back(1 << 20);
    for (std::size_t chunk : sizes) {
      std::size_t skipped =
          expectSameAsFullEmulation(chunked(c.data, chunk), c.cols, c.rows, c.scrollback, 0, std::string(c.name), c.maxHeld);
      EXPECT_EQ(skipped > 0, c.skips) << c.name << " in chunks of " << chunk;
    }
  }
}

// libvterm itself gets characters wrong when a write ends inside one, or right before a mark that
// combines with it; the adapter must make chunk boundaries invisible.
TEST(Emulator, ChunkBoundariesDoNotMatter) {
  std::mt19937 rng(7);
  std::string out = randomOutput(rng, 64 << 10, 3);
  for (std::size_t chunk : {1u, 2u, 3u, 5u, 4096u}) {
    emulator whole(40, 10, 2000, false), pieces(40, 10, 2000, false);
    whole.write(out);
    for (const auto& c : chunked(out, chunk)) pieces.write(c);
    Snapshot a = snapshot(whole), b = snapshot(pieces);
    EXPECT_TRUE(a == b) << "chunks of " << chunk << ": " << difference(a, b);
  }
}

TEST(Emulator, ResizeAfterAHeldFloodAppliesItFirst) {
  emulator full(80, 24, 2000, false), fast(80, 24, 2000, true);
  std::string s;
  for (int i = 0; i < 6000; ++i) s += "line " + std::to_string(i) + "\r\n";
  for (emulator* e : {&full, &fast}) {
    e->write(s);
    e->resize(60, 40);
    e->write("after");
  }
  EXPECT_TRUE(snapshot(full) == snapshot(fast));
}

TEST(Emulator, ScrollbackIsBounded) {
  emulator e(80, 24, 2000);
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i) + "\r\n";
  e.write(s);
  std::vector<std::string> sb;
  e.appendScrollback(sb);
  ASSERT_EQ(sb.size(), 2000u);
  EXPECT_EQ(sb.front(), "line 2977");
  EXPECT_EQ(sb.back(), "line 4976");
}

}  // namespace
}  // namespace tolvane::screen
