#include "pty/detector.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pty/cpu.h"

namespace tolvane::pty {
namespace {

using sysclock = std::chrono::system_clock;

constexpr unsigned char kESC = 0x1b;
constexpr unsigned char kBEL = 0x07;
// U+009B, the single-character CSI, in UTF-8.
constexpr unsigned char kCSI1 = 0xc2;
constexpr unsigned char kCSI2 = 0x9b;
constexpr size_t npos = static_cast<size_t>(-1);

// The two phrases that mark a question waiting for the user wherever they appear.
constexpr std::string_view kPhrases[] = {"Esc to cancel", "Do you want to proceed"};
// The vectorised pass below tests the first two bytes of each phrase; keep them in step.
static_assert(kPhrases[0].substr(0, 2) == "Es" && kPhrases[1].substr(0, 2) == "Do");

inline bool isPrintable(unsigned char c) { return static_cast<unsigned char>(c - 0x20) < 0x5f; }
inline bool isDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }
// White space at the end of a prompt: tab, line feed, form feed, carriage return, space.
inline bool isPromptSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Byte classes of the escape expression, looked up in one table.
enum : uint8_t {
  kLead = 1,   // may follow the introducer: [ ] ( ) # ; ?
  kBody = 2,   // letters, digits and ";", the body of the BEL form
  kFinal = 4,  // ends the parameter form: a digit, A-P, R, Z, c, f-n, q, r, t, y, =, >, <, ~
  kInEscape = kLead | kBody | kFinal,
};
struct escapeClasses {
  uint8_t of[256];
  constexpr escapeClasses() : of{} {
    for (unsigned char c : std::string_view("[]()#;?")) of[c] |= kLead;
    for (int c = 0; c < 256; c++) {
      const bool digit = c >= '0' && c <= '9';
      if (digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ';') of[c] |= kBody;
      if (digit || (c >= 'A' && c <= 'P') || (c >= 'f' && c <= 'n')) of[c] |= kFinal;
    }
    for (unsigned char c : std::string_view("RZcqrty=><~")) of[c] |= kFinal;
  }
};
constexpr escapeClasses kClass;
inline bool is(unsigned char c, uint8_t cls) { return (kClass.of[c] & cls) != 0; }

// Whether an escape sequence may start at `i`: ESC, or the UTF-8 form of U+009B.
inline bool isIntroAt(const unsigned char* p, size_t n, size_t i) {
  return p[i] == kESC || (p[i] == kCSI1 && i + 1 < n && p[i + 1] == kCSI2);
}

// The end of the escape sequence that starts with the introducer at `at`, or npos when the bytes
// there do not form one (the introducer then stays as text). A sequence never contains another
// introducer, so each one is decided on its own, whatever precedes it.
//
// The sequence is: the introducer; every following "[", "]", "(", ")", "#", ";", "?"; then either
// letters, digits and ";" closed by BEL, or a parameter list (1-4 digits, then ";" with 0-4
// digits, any number of times) and one final character. Giving some of those lead characters back
// never helps (none of them can begin either body), and when no final character follows the
// parameters, the last nonempty run of digits ends the sequence, its last digit acting as the
// final character.
size_t escapeEnd(const unsigned char* p, size_t n, size_t at) {
  size_t q = at + (p[at] == kESC ? 1 : 2);
  while (q < n && is(p[q], kLead)) q++;

  size_t r = q;
  while (r < n && is(p[r], kBody)) r++;
  if (r < n && p[r] == kBEL) return r + 1;

  if (q >= n) return npos;
  if (!isDigit(p[q])) return is(p[q], kFinal) ? q + 1 : npos;
  size_t i = q;
  for (size_t d = 0; i < n && d < 4 && isDigit(p[i]); d++) i++;
  size_t lastDigits = i;
  while (i < n && p[i] == ';') {
    i++;
    size_t d = 0;
    for (; i < n && d < 4 && isDigit(p[i]); d++) i++;
    if (d > 0) lastDigits = i;
  }
  if (i < n && is(p[i], kFinal)) return i + 1;
  return lastDigits;
}

// The position of the last byte `c` in [from, to), or npos.
size_t findLast(const unsigned char* p, size_t from, size_t to, unsigned char c) {
  if (to <= from) return npos;
#if defined(__GLIBC__)
  const void* f = memrchr(p + from, c, to - from);
  return f ? static_cast<size_t>(static_cast<const unsigned char*>(f) - p) : npos;
#else
  for (size_t i = to; i > from;) {
    if (p[--i] == c) return i;
  }
  return npos;
#endif
}

// The last introducer that starts before `limit`, or npos. The byte at `limit` is never the
// second byte of U+009B (it is the end, an introducer or plain ASCII), so a U+009B found here
// lies wholly before `limit`.
size_t prevIntro(const unsigned char* p, size_t n, size_t limit) {
  const size_t e = findLast(p, 0, limit, kESC);
  const size_t from = e == npos ? 0 : e + 1;
  for (size_t hi = limit; hi > from + 1;) {
    size_t at = findLast(p, from, hi - 1, kCSI1);
    if (at == npos) break;
    if (at + 1 < n && p[at + 1] == kCSI2) return at;
    hi = at + 1;
  }
  return e;
}

// The introducer whose sequence might cover the byte at `k`, or npos when none can. After its
// introducer a sequence holds only bytes of the classes above and BEL, so the walk back from `k`
// stops at the first byte that cannot be inside one, which in ordinary text is a few bytes away.
size_t coveringIntro(const unsigned char* p, size_t n, size_t k) {
  constexpr size_t maxWalk = 64;  // past this, let the library's search find the introducer
  if (isIntroAt(p, n, k)) return k;
  for (size_t j = k + 1, walked = 0; j > 0; walked++) {
    const unsigned char c = p[--j];
    if (c == kESC) return j;
    if (c == kCSI2 && j > 0 && p[j - 1] == kCSI1) return j - 1;
    if (!is(c, kInEscape) && c != kBEL) return npos;
    if (walked == maxWalk) return prevIntro(p, n, j);
  }
  return npos;
}

// Whether the byte at `i` survives stripping.
bool keptAt(const unsigned char* p, size_t n, size_t i) {
  const size_t q = coveringIntro(p, n, i);
  if (q == npos) return true;
  const size_t e = escapeEnd(p, n, q);
  return e == npos || e <= i;
}

// Whether the text, once stripped, ends with ❯, >, $ or # followed only by white space. Walks
// back from the end over the bytes that survive stripping, jumping over removed sequences; the
// bytes of ❯ may be separated by removed sequences and still form the character.
bool endsWithPrompt(const unsigned char* p, size_t n) {
  int want = 0;  // 0: last non-space byte; 1: 0x9d of ❯; 2: 0xe2 of ❯
  for (size_t k = n; k > 0;) {
    const size_t j = k - 1;
    if (const size_t q = coveringIntro(p, n, j); q != npos) {
      const size_t e = escapeEnd(p, n, q);
      if (e != npos && e > j) {
        k = q;
        continue;
      }
    }
    const unsigned char c = p[j];
    k = j;
    switch (want) {
      case 0:
        if (isPromptSpace(c)) continue;
        if (c == '>' || c == '$' || c == '#') return true;
        if (c != 0xaf) return false;
        want = 1;
        break;
      case 1:
        if (c != 0x9d) return false;
        want = 2;
        break;
      default: return c == 0xe2;
    }
  }
  return false;
}

// Whether the stripped text has `w` starting at the byte `i` of the raw text.
bool phraseAt(const unsigned char* p, size_t n, size_t i, std::string_view w) {
  size_t pos = i + 1;
  for (size_t k = 1; k < w.size();) {
    if (pos >= n) return false;
    if (p[pos] == static_cast<unsigned char>(w[k])) {
      pos++;
      k++;
    } else if (isIntroAt(p, n, pos)) {
      size_t e = escapeEnd(p, n, pos);
      if (e == npos) return false;
      pos = e;
    } else {
      return false;
    }
  }
  return keptAt(p, n, i);
}

bool containsPhrase(const unsigned char* p, size_t n, std::string_view w) {
  for (size_t i = 0; i + 1 < n; i++) {
    const void* f = memchr(p + i, w[0], n - 1 - i);
    if (!f) return false;
    i = static_cast<const unsigned char*>(f) - p;
    if (phraseAt(p, n, i, w)) return true;
  }
  return false;
}

// What one read-only pass over a chunk learns: the summary of its printable bytes, and where a
// phrase may begin. A phrase can only begin at its first letter followed by its second letter or
// by an introducer (the only ways the next byte can be removed), so only those places need a
// closer look.
struct chunkScan {
  static constexpr size_t maxStarts = 32;
  fpSummary summary;
  size_t starts = 0;  // more than maxStarts: look through the whole chunk
  size_t start[maxStarts];

  void addStart(size_t i) {
    if (starts < maxStarts) start[starts] = i;
    starts++;
  }
};

bool promptIn(const unsigned char* p, size_t n, const chunkScan& scan) {
  if (endsWithPrompt(p, n)) return true;
  if (scan.starts > chunkScan::maxStarts) {
    for (std::string_view w : kPhrases) {
      if (containsPhrase(p, n, w)) return true;
    }
    return false;
  }
  for (size_t k = 0; k < scan.starts; k++) {
    const size_t i = scan.start[k];
    if (phraseAt(p, n, i, p[i] == 'E' ? kPhrases[0] : kPhrases[1])) return true;
  }
  return false;
}

inline bool phraseStartAt(const unsigned char* p, size_t n, size_t i) {
  if (i + 1 >= n) return false;
  unsigned char a = p[i], b = p[i + 1];
  if (a != 'E' && a != 'D') return false;
  return b == (a == 'E' ? 's' : 'o') || b == kESC || b == kCSI1;
}

void scanScalar(const unsigned char* p, size_t n, size_t from, chunkScan& r) {
  for (size_t i = from; i < n; i++) {
    const unsigned char c = p[i];
    if (isPrintable(c)) {
      r.summary.printable++;
      r.summary.sumSquares += static_cast<uint32_t>(c) * c;
    }
    if ((c | 1) == 'E' && phraseStartAt(p, n, i)) [[unlikely]]
      r.addStart(i);
  }
}

// Copies the printable bytes of p[from, n) to out + o; returns the new o. Never writes ahead of
// what it has read, so `out` may be `p`.
size_t packScalar(const unsigned char* p, size_t n, size_t from, char* out, size_t o) {
  for (size_t i = from; i < n; i++) {
    const unsigned char c = p[i];
    out[o] = static_cast<char>(c);
    o += isPrintable(c);
  }
  return o;
}

#if defined(__x86_64__)
// For each 8-bit mask, the byte indices of its set bits in order: a pshufb control that packs the
// selected bytes of an 8-byte group to the front. `high` is the same for the upper 8 bytes of a
// 16-byte lane.
struct packTable {
  unsigned char low[256][8];
  unsigned char high[256][8];
  unsigned char count[256];
  constexpr packTable() : low{}, high{}, count{} {
    for (int m = 0; m < 256; m++) {
      int k = 0;
      for (int b = 0; b < 8; b++) {
        if (m & (1 << b)) {
          low[m][k] = static_cast<unsigned char>(b);
          high[m][k] = static_cast<unsigned char>(b + 8);
          k++;
        }
      }
      count[m] = static_cast<unsigned char>(k);
      for (; k < 8; k++) low[m][k] = high[m][k] = 0x80;
    }
  }
};
constexpr packTable kPack;

int64_t packControl(const unsigned char (&row)[8]) {
  int64_t v;
  std::memcpy(&v, row, sizeof v);
  return v;
}

// c in 0x20..0x7e  <=>  (signed)(c + 0x60) < (signed)0xdf
__attribute__((target("avx2"))) inline __m256i printableMask(__m256i a) {
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xdf)), _mm256_add_epi8(a, _mm256_set1_epi8(0x60)));
}

// Sixty-four bytes at a time: counts the printable bytes and sums their squares, and looks for
// phrase starts only in the rare blocks that hold a "D" or an "E".
__attribute__((target("avx2"))) void scanAVX2(const unsigned char* p, size_t n, chunkScan& r) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i vE = _mm256_set1_epi8('E');
  __m256i count = zero, squares = zero;
  size_t i = 0;
  while (i + 64 <= n) {
    // Printable bytes are counted per byte lane (each printable mask byte is -1) and folded into
    // 64-bit lanes before a lane can pass 255.
    __m256i lanes = zero;
    const size_t end = std::min(n - n % 64, i + 127 * 64);
    for (; i < end; i += 64) {
      const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
      // "D" | 1 == "E": one comparison finds both first letters.
      const __m256i f0 = _mm256_cmpeq_epi8(_mm256_or_si256(a0, one), vE);
      const __m256i f1 = _mm256_cmpeq_epi8(_mm256_or_si256(a1, one), vE);
      if (_mm256_movemask_epi8(_mm256_or_si256(f0, f1))) [[unlikely]] {
        uint64_t firsts = static_cast<uint32_t>(_mm256_movemask_epi8(f0)) |
                          static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(f1))) << 32;
        for (; firsts; firsts &= firsts - 1) {
          const size_t at = i + static_cast<size_t>(__builtin_ctzll(firsts));
          if (phraseStartAt(p, n, at)) r.addStart(at);
        }
      }
      const __m256i m0 = printableMask(a0), m1 = printableMask(a1);
      const __m256i k0 = _mm256_and_si256(a0, m0), k1 = _mm256_and_si256(a1, m1);
      lanes = _mm256_sub_epi8(_mm256_sub_epi8(lanes, m0), m1);
      // Bytes of at most 0x7e: the pairwise sums of squares fit in 16 bits.
      squares = _mm256_add_epi32(squares, _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(k0, k0), ones16),
                                                           _mm256_madd_epi16(_mm256_maddubs_epi16(k1, k1), ones16)));
    }
    count = _mm256_add_epi64(count, _mm256_sad_epu8(lanes, zero));
  }
  alignas(32) uint64_t c[4];
  alignas(32) uint32_t q[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(c), count);
  _mm256_store_si256(reinterpret_cast<__m256i*>(q), squares);
  r.summary.printable = c[0] + c[1] + c[2] + c[3];
  for (uint32_t v : q) r.summary.sumSquares += v;
  scanScalar(p, n, i, r);
}

// Packs the printable bytes with pshufb, thirty-two at a time. Stores never pass the block just
// read, so packing in place is safe.
__attribute__((target("avx2"))) size_t packAVX2(const unsigned char* p, size_t n, char* out) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(printableMask(a)));
    if (m == 0xffffffffu) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), a);
      o += 32;
      continue;
    }
    const unsigned q0 = m & 0xff, q1 = (m >> 8) & 0xff, q2 = (m >> 16) & 0xff, q3 = m >> 24;
    const __m256i control = _mm256_setr_epi64x(packControl(kPack.low[q0]), packControl(kPack.high[q1]),
                                               packControl(kPack.low[q2]), packControl(kPack.high[q3]));
    const __m256i packed = _mm256_shuffle_epi8(a, control);
    const __m128i lane0 = _mm256_castsi256_si128(packed);
    const __m128i lane1 = _mm256_extracti128_si256(packed, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), lane0);
    o += kPack.count[q0];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_unpackhi_epi64(lane0, lane0));
    o += kPack.count[q1];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), lane1);
    o += kPack.count[q2];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_unpackhi_epi64(lane1, lane1));
    o += kPack.count[q3];
  }
  return packScalar(p, n, i, out, o);
}

#endif

void scanChunk(const unsigned char* p, size_t n, chunkScan& r) {
#if defined(__x86_64__)
  if (haveAVX2()) return scanAVX2(p, n, r);
#endif
  scanScalar(p, n, 0, r);
}

// Copies the printable bytes of p[0, n) to `out` (room for n bytes; may be `p`); returns how many.
size_t packPrintable(const unsigned char* p, size_t n, char* out) {
#if defined(__x86_64__)
  if (haveAVX2()) return packAVX2(p, n, out);
#endif
  return packScalar(p, n, 0, out, 0);
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The first index from `from` on, below `n`, whose key is `key`; `n` when there is none.
size_t findKey(const uint32_t* keys, size_t n, uint32_t key, size_t from) {
  size_t k = from;
#if defined(__x86_64__)
  const __m128i want = _mm_set1_epi32(static_cast<int>(key));
  for (; k + 4 <= n; k += 4) {
    const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + k));
    if (unsigned m = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(got, want))))) {
      return k + static_cast<size_t>(__builtin_ctz(m));
    }
  }
#endif
  for (; k < n; k++) {
    if (keys[k] == key) return k;
  }
  return n;
}

}  // namespace

Clock systemClock() {
  return [] { return sysclock::now(); };
}

char* fpBuffer::prepare(size_t n) {
  // Every buffer holds at least one full read, so that once the ring has gone round the buffers
  // passed between it and the scratch slot never need to grow again.
  constexpr size_t minCap = 4096;
  if (cap_ < n) {
    size_t cap = std::max(n, minCap);
    data_.reset(new char[cap]);
    cap_ = cap;
  }
  len_ = 0;
  return data_.get();
}

Detector::Detector(Clock clock) : clock_(std::move(clock)), lastOutput_(clock_()) {}

Detector NewDetector(Clock clock) { return Detector(std::move(clock)); }

void Detector::Feed(std::string_view data) {
  if (data.empty()) return;
  const unsigned char* p = bytes(data);
  const size_t n = data.size();
  std::lock_guard feedLock(feedMu_);
  chunkScan scan;
  scanChunk(p, n, scan);
  if (scan.summary.printable == 0) return;

  const sysclock::time_point now = clock_();
  const uint32_t key = scan.summary.digest();
  bool packed = false;  // whether scratch_ holds this chunk's printable characters
  for (size_t k = findKey(ringKeys_.data(), ringSize_, key, 0); k < ringSize_;
       k = findKey(ringKeys_.data(), ringSize_, key, k + 1)) {
    fpEntry& e = ring_[k];
    if (e.summary != scan.summary || now - e.at >= fpRepeatWindow) continue;
    if (!packed) {
      scratch_.setSize(packPrintable(p, n, scratch_.prepare(n)));
      packed = true;
    }
    if (!e.packed) {
      e.fp.setSize(packPrintable(bytes(e.fp.view()), e.fp.size(), e.fp.data()));
      e.packed = true;
    }
    if (e.fp.view() == scratch_.view()) return;
  }
  fpEntry& slot = ring_[ringHead_];
  if (packed) {
    slot.fp.swap(scratch_);
  } else {
    std::memcpy(slot.fp.prepare(n), data.data(), n);
    slot.fp.setSize(n);
  }
  slot.packed = packed;
  slot.summary = scan.summary;
  slot.at = now;
  ringKeys_[ringHead_] = key;
  ringHead_ = (ringHead_ + 1) % fpRingSize;
  ringSize_ = std::min(ringSize_ + 1, fpRingSize);

  const bool prompt = promptIn(p, n, scan);
  std::lock_guard lock(mu_);
  lastOutput_ = now;
  atPrompt_ = prompt;
}

base::Time Detector::LastOutput() const {
  sysclock::time_point t;
  {
    std::lock_guard lock(mu_);
    t = lastOutput_;
  }
  return base::Time::fromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string_view Detector::Status() const {
  const sysclock::time_point now = clock_();
  sysclock::time_point last;
  bool prompt;
  {
    std::lock_guard lock(mu_);
    last = lastOutput_;
    prompt = atPrompt_;
  }
  const auto idle = now - last;
  if (prompt) return idle < waitingFor ? kStatusWaiting : kStatusIdle;
  return idle < workingFor ? kStatusWorking : kStatusIdle;
}

std::string extractPrintable(std::string_view data) {
  std::string out(data);
  out.resize(packPrintable(bytes(data), data.size(), out.data()));
  return out;
}

std::string stripANSI(std::string_view data) {
  const unsigned char* p = bytes(data);
  const size_t n = data.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (isIntroAt(p, n, i)) {
      size_t e = escapeEnd(p, n, i);
      if (e != npos) {
        i = e;
        continue;
      }
    }
    out += data[i++];
  }
  return out;
}

bool matchesPrompt(std::string_view data) {
  chunkScan scan;
  scanChunk(bytes(data), data.size(), scan);
  return promptIn(bytes(data), data.size(), scan);
}

}  // namespace tolvane::pty
