#include "pty/detector.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isAlnum(unsigned char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
// White space at the end of a prompt: tab, line feed, form feed, carriage return, space.
inline bool isPromptSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// Characters that may come between the introducer and the body of an escape sequence.
inline bool isEscLead(unsigned char c) {
  return c == '[' || c == ']' || c == '(' || c == ')' || c == '#' || c == ';' || c == '?';
}
// The final character of a CSI-like sequence: a digit, A-P, R, Z, c, f-n, q, r, t, y, =, >, <, ~.
inline bool isEscFinal(unsigned char c) {
  return isDigit(c) || (c >= 'A' && c <= 'P') || c == 'R' || c == 'Z' || c == 'c' || (c >= 'f' && c <= 'n') ||
         c == 'q' || c == 'r' || c == 't' || c == 'y' || c == '=' || c == '>' || c == '<' || c == '~';
}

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
  while (q < n && isEscLead(p[q])) q++;

  size_t r = q;
  while (r < n && (isAlnum(p[r]) || p[r] == ';')) r++;
  if (r < n && p[r] == kBEL) return r + 1;

  if (q >= n) return npos;
  if (!isDigit(p[q])) return isEscFinal(p[q]) ? q + 1 : npos;
  size_t i = q;
  for (size_t d = 0; i < n && d < 4 && isDigit(p[i]); d++) i++;
  size_t lastDigits = i;
  while (i < n && p[i] == ';') {
    i++;
    size_t d = 0;
    for (; i < n && d < 4 && isDigit(p[i]); d++) i++;
    if (d > 0) lastDigits = i;
  }
  if (i < n && isEscFinal(p[i])) return i + 1;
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

// Whether the text, once stripped, ends with ❯, >, $ or # followed only by white space. Walks
// back from the end over the bytes that survive stripping; the bytes of ❯ may be separated by
// removed sequences and still form the character in the stripped text.
bool endsWithPrompt(const unsigned char* p, size_t n) {
  int want = 0;  // 0: last non-space byte; 1: 0x9d of ❯; 2: 0xe2 of ❯
  size_t limit = n;
  while (limit > 0) {
    size_t q = prevIntro(p, n, limit);
    size_t keptFrom = 0;
    if (q != npos) {
      size_t e = escapeEnd(p, n, q);
      keptFrom = e == npos ? q : e;
    }
    for (size_t k = limit; k > keptFrom;) {
      unsigned char c = p[--k];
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
        default:
          return c == 0xe2;
      }
    }
    if (q == npos) break;
    limit = q;
  }
  return false;
}

// Whether the byte at `i` survives stripping.
bool keptAt(const unsigned char* p, size_t n, size_t i) {
  size_t q = prevIntro(p, n, i);
  if (q == npos) return true;
  size_t e = escapeEnd(p, n, q);
  return e == npos || e <= i;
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

// `phraseCandidate` is false only when no phrase can occur: the scan found no "E" or "D" followed
// by the phrase's second letter or by an introducer (the only ways a phrase can begin once
// escape sequences are removed).
bool promptIn(const unsigned char* p, size_t n, bool phraseCandidate) {
  if (endsWithPrompt(p, n)) return true;
  if (!phraseCandidate) return false;
  for (std::string_view w : kPhrases) {
    if (containsPhrase(p, n, w)) return true;
  }
  return false;
}

struct scanResult {
  size_t printable = 0;
  bool phraseCandidate = false;
};

inline bool candidateAt(const unsigned char* p, size_t n, size_t i) {
  if (i + 1 >= n) return false;
  unsigned char a = p[i], b = p[i + 1];
  if (a != 'E' && a != 'D') return false;
  return b == (a == 'E' ? 's' : 'o') || b == kESC || b == kCSI1;
}

scanResult scanScalar(const unsigned char* p, size_t n, size_t from, char* out, scanResult r) {
  for (size_t i = from; i < n; i++) {
    unsigned char c = p[i];
    out[r.printable] = static_cast<char>(c);
    r.printable += isPrintable(c);
    r.phraseCandidate |= candidateAt(p, n, i);
  }
  return r;
}

#if defined(__x86_64__)
// For each 8-bit mask, the byte indices of its set bits in order: a pshufb control that packs the
// selected bytes to the front.
struct packTable {
  alignas(16) unsigned char idx[256][8];
  unsigned char count[256];
  constexpr packTable() : idx{}, count{} {
    for (int m = 0; m < 256; m++) {
      int k = 0;
      for (int b = 0; b < 8; b++) {
        if (m & (1 << b)) idx[m][k++] = static_cast<unsigned char>(b);
      }
      count[m] = static_cast<unsigned char>(k);
      for (; k < 8; k++) idx[m][k] = 0x80;
    }
  }
};
constexpr packTable kPack;

// Sixteen bytes at a time: packs the printable bytes with pshufb and looks for the first two
// bytes of a phrase. `out` needs 16 bytes of slack beyond n.
__attribute__((target("ssse3"))) scanResult scanSSSE3(const unsigned char* p, size_t n, char* out) {
  const __m128i bias = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(static_cast<char>(0xdf));
  const __m128i vE = _mm_set1_epi8('E'), vs = _mm_set1_epi8('s');
  const __m128i vD = _mm_set1_epi8('D'), vo = _mm_set1_epi8('o');
  const __m128i vEsc = _mm_set1_epi8(kESC), vCsi = _mm_set1_epi8(static_cast<char>(kCSI1));
  __m128i cand = _mm_setzero_si128();
  char* o = out;
  size_t i = 0;
  for (; i + 17 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    __m128i intro = _mm_or_si128(_mm_cmpeq_epi8(b, vEsc), _mm_cmpeq_epi8(b, vCsi));
    cand = _mm_or_si128(cand, _mm_and_si128(_mm_cmpeq_epi8(a, vE), _mm_or_si128(_mm_cmpeq_epi8(b, vs), intro)));
    cand = _mm_or_si128(cand, _mm_and_si128(_mm_cmpeq_epi8(a, vD), _mm_or_si128(_mm_cmpeq_epi8(b, vo), intro)));
    // c in 0x20..0x7e  <=>  (signed)(c + 0x60) < (signed)0xdf
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(_mm_add_epi8(a, bias), limit)));
    if (m == 0xffff) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
      o += 16;
      continue;
    }
    unsigned lo = m & 0xff, hi = m >> 8;
    __m128i packedLo = _mm_shuffle_epi8(a, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.idx[lo])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packedLo);
    o += kPack.count[lo];
    __m128i packedHi =
        _mm_shuffle_epi8(_mm_srli_si128(a, 8), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.idx[hi])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packedHi);
    o += kPack.count[hi];
  }
  scanResult r;
  r.printable = static_cast<size_t>(o - out);
  r.phraseCandidate = _mm_movemask_epi8(cand) != 0;
  return scanScalar(p, n, i, out, r);
}

bool haveSSSE3() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}
#endif

// Copies the printable bytes of the chunk to `out` (which has n + 16 bytes of room) and notes
// whether a phrase could be present.
scanResult scanChunk(const unsigned char* p, size_t n, char* out) {
#if defined(__x86_64__)
  if (haveSSSE3()) return scanSSSE3(p, n, out);
#endif
  return scanScalar(p, n, 0, out, scanResult{});
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Chunks of a repainted screen often share a long beginning; their ends differ sooner.
  if (a.back() != b.back()) return false;
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Clock systemClock() {
  return [] { return sysclock::now(); };
}

char* fpBuffer::prepare(size_t n) {
  constexpr size_t slack = 16;
  // Every buffer is at least one full read, so that after the ring has gone round once the
  // buffers passed between it and the scratch slot never need to grow again.
  constexpr size_t minCap = 4096 + slack;
  if (cap_ < n + slack) {
    size_t cap = std::max(n + slack, minCap);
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
  std::lock_guard feedLock(feedMu_);
  scanResult scan = scanChunk(p, data.size(), scratch_.prepare(data.size()));
  if (scan.printable == 0) return;
  scratch_.setSize(scan.printable);

  const sysclock::time_point now = clock_();
  const std::string_view fp = scratch_.view();
  for (size_t k = 0; k < ringSize_; k++) {
    const fpEntry& e = ring_[k];
    if (now - e.at < fpRepeatWindow && sameBytes(e.fp.view(), fp)) return;
  }
  fpEntry& slot = ring_[ringHead_];
  slot.fp.swap(scratch_);
  slot.at = now;
  ringHead_ = (ringHead_ + 1) % fpRingSize;
  ringSize_ = std::min(ringSize_ + 1, fpRingSize);

  const bool prompt = promptIn(p, data.size(), scan.phraseCandidate);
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
  std::unique_ptr<char[]> out(new char[data.size() + 16]);
  scanResult scan = scanChunk(bytes(data), data.size(), out.get());
  return std::string(out.get(), scan.printable);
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
  std::unique_ptr<char[]> out(new char[data.size() + 16]);
  scanResult scan = scanChunk(bytes(data), data.size(), out.get());
  return promptIn(bytes(data), data.size(), scan.phraseCandidate);
}

}  // namespace tolvane::pty
