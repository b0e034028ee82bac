#include "screen/plainscan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane::screen {

namespace {

constexpr unsigned char ESC = 0x1b;

// Bytes that are plain by themselves outside sequences: 1 ordinary, 2 line feed, 0 look closer.
constexpr struct ByteClasses {
  unsigned char c[256] = {};
  constexpr ByteClasses() {
    for (int b = 0x20; b < 0x7f; ++b) c[b] = 1;
    for (int b = 0x80; b < 0x100; ++b) c[b] = 1;
    c[0xC2] = 0;  // may begin a C1 control
    c['\r'] = c['\t'] = c['\b'] = c[0x07] = 1;
    c['\n'] = 2;
  }
} byteClasses;

}  // namespace

bool plainScanner::scan(std::string_view p, std::size_t& i, std::size_t& lfs) {
  const auto* data = reinterpret_cast<const unsigned char*>(p.data());
  const std::size_t n = p.size();
  while (i < n) {
    if (state_ == State::Normal) {
      std::size_t k = i;
      for (;;) {
#if defined(__SSE2__)
        // Runs of printable ASCII, sixteen bytes at a time.
        while (k + 16 <= n) {
          __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
          __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),  // controls, and >= 0x80
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
          int mask = _mm_movemask_epi8(special);
          if (mask != 0) {
            k += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
          }
          k += 16;
        }
#endif
        if (k >= n) break;
        unsigned char cls = byteClasses.c[data[k]];
        if (cls == 0) break;
        lfs += cls >> 1;
        ++k;
      }
      i = k;
      if (i == n) break;
    }
    if (!step(data[i++])) return false;
  }
  return true;
}

int plainScanner::param(int i) const {
  std::size_t k = 0;
  for (int field = 0; field < i; ++field) {
    while (k < nparams_ && params_[k] != ';') ++k;
    if (k == nparams_) return -1;
    ++k;
  }
  if (k == nparams_ || params_[k] == ';') return -1;
  int v = 0;
  for (; k < nparams_ && params_[k] != ';'; ++k) {
    if (params_[k] < '0' || params_[k] > '9') return -2;
    v = v * 10 + (params_[k] - '0');
    if (v > 100000) v = 100000;
  }
  return v;
}

// Decides a complete CSI sequence, and records what it does to the scroll region and margins.
bool plainScanner::finishCSI(unsigned char final) {
  bool plain = !tainted_ && !private_ && !intermediate_ && !paramsOverflow_;
  if (final == 'r') {
    modeChange_ = true;
    if (private_ || intermediate_ || paramsOverflow_) {
      // XTRESTORE and friends may bring back anything.
      regionSet_ = regionSet_ || private_ || paramsOverflow_;
      if (private_) marginsSet_ = true;
    } else {
      int top = param(0), bottom = param(1);
      bool full = (top == -1 || top == 0 || top == 1) && (bottom == -1 || bottom == 0 || bottom >= rows_);
      regionSet_ = !full;
    }
    return false;
  }
  if ((final == 'h' || final == 'l') && private_ && !intermediate_) {
    modeChange_ = true;
    // DECLRMM (?69) permits left/right margins.
    if (paramsOverflow_) {
      marginsSet_ = true;
      return false;
    }
    for (std::size_t k = 0; k <= nparams_; ++k) {
      int v = 0;
      bool digits = false, other = false;
      for (; k < nparams_ && params_[k] != ';'; ++k) {
        if (params_[k] >= '0' && params_[k] <= '9') {
          v = v * 10 + (params_[k] - '0');
          if (v > 100000) v = 100000;
          digits = true;
        } else {
          other = true;
        }
      }
      if (digits && !other && v == 69) marginsSet_ = final == 'h';
    }
    return false;
  }
  if (!plain) return false;
  switch (final) {
    case 'm':  // colours and attributes
    case 'K':  // erase in line
    case 'X':  // erase characters
    case 'G':  // column
    case 'C':  // forward
    case 'D':  // back
      return true;
    default: return false;
  }
}

// Sequence boundaries follow the emulator's parser: ESC starts a new sequence anywhere (and in a
// string, ESC \ ends it while ESC and anything else starts a new sequence), CAN and SUB cancel
// any sequence, BEL ends a string, and other controls inside a sequence act without ending it.
// Where the two could still disagree the scanner only ever sees less plain output, never more.
bool plainScanner::step(unsigned char b) {
  constexpr unsigned char CAN = 0x18, SUB = 0x1a;
  switch (state_) {
    case State::Normal:
      if (b >= 0x20 && b < 0x7f) return true;
      if (b >= 0x80) {
        // U+0080..U+009F (C2 80..C2 9F) would be C1 controls.
        if (b == 0xC2) state_ = State::AfterC2;
        return true;
      }
      if (b == '\r' || b == '\n' || b == '\t' || b == '\b' || b == 0x07) return true;
      if (b == ESC) {
        state_ = State::Esc;
        tainted_ = false;
        return true;
      }
      return false;
    case State::AfterC2:
      state_ = State::Normal;
      if (b >= 0x80 && b < 0xA0) return false;
      return step(b);
    case State::Esc:
      if (b == '[') {
        state_ = State::Csi;
        private_ = false;
        intermediate_ = false;
        nparams_ = 0;
        paramsOverflow_ = false;
        return !tainted_;
      }
      if (b == 'P' || b == 'X' || b == '^' || b == '_' || b == ']') {
        state_ = State::String;
        return false;
      }
      if (b == ESC) {
        tainted_ = true;  // the earlier ESC stood alone
        return false;
      }
      if (b == CAN || b == SUB) {
        state_ = State::Normal;
        return false;
      }
      if (b < 0x20 || b >= 0x7f) {
        tainted_ = true;
        if (b >= 0x80) state_ = State::Normal;
        return false;
      }
      if (b < 0x30) {
        state_ = State::EscIntermediate;
        return false;
      }
      if (b == 'c') {
        // A full reset clears the scroll region and the margins, and leaves the other screen.
        regionSet_ = false;
        marginsSet_ = false;
        modeChange_ = true;
      }
      state_ = State::Normal;
      return false;
    case State::EscIntermediate:
      if (b == ESC) {
        state_ = State::Esc;
      } else if (b == CAN || b == SUB || (b >= 0x30 && b < 0x7f)) {
        state_ = State::Normal;
      }
      return false;
    case State::Csi:
      if (b >= 0x40 && b < 0x7f) {
        state_ = State::Normal;
        return finishCSI(b);
      }
      if (b >= 0x30 && b < 0x40) {
        if (nparams_ == 0 && (b == '<' || b == '=' || b == '>' || b == '?')) {
          private_ = true;
        } else if (intermediate_) {
          tainted_ = true;
        } else if (nparams_ < maxParams) {
          params_[nparams_++] = static_cast<char>(b);
        } else {
          paramsOverflow_ = true;
        }
        return !tainted_;
      }
      if (b >= 0x20 && b < 0x30) {
        intermediate_ = true;
        return !tainted_;
      }
      if (b == ESC) {
        state_ = State::Esc;  // abandons this sequence for a new one
        tainted_ = true;
        return false;
      }
      if (b == CAN || b == SUB) {
        state_ = State::Normal;
        return false;
      }
      tainted_ = true;  // a control inside the sequence acts and the sequence goes on
      return false;
    case State::String:
      if (b == ESC) {
        state_ = State::StringEsc;
      } else if (b == 0x07 || b == CAN || b == SUB) {
        state_ = State::Normal;
      }
      return false;
    case State::StringEsc:
      if (b == '\\') {
        state_ = State::Normal;
        return false;
      }
      state_ = State::Esc;  // the string is abandoned and a new sequence begins
      tainted_ = true;
      step(b);
      return false;
  }
  return false;
}

}  // namespace tolvane::screen
