#include "screen/oscstrip.h"

#include <cstring>

namespace tolvane::screen {

namespace {
constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';
}  // namespace

void oscStripper::strip(std::string_view p, std::string& out) {
  std::size_t i = 0;
  const std::size_t size = p.size();
  while (i < size) {
    switch (state) {
      case State::Normal: {
        // Ordinary output is nearly all of it: copy up to the next ESC in one go.
        const void* hit = std::memchr(p.data() + i, ESC, size - i);
        std::size_t esc = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p.data()) : size;
        out.append(p.data() + i, esc - i);
        i = esc;
        if (i < size) {
          state = State::AfterESC;
          ++i;
        }
        break;
      }
      case State::AfterESC: {
        char b = p[i++];
        if (b == ESC) {
          out += ESC;  // the earlier ESC; this one is held in its place
        } else if (b == ']') {
          state = State::InOSC;
          n = 0;
        } else {
          out += ESC;
          out += b;
          state = State::Normal;
        }
        break;
      }
      case State::InOSC: {
        char b = p[i++];
        if (b == BEL) {
          state = State::Normal;
        } else if (b == ESC) {
          state = State::InOSCAfterESC;
        } else if (++n > maxOSCPayload) {
          state = State::Normal;  // too long to be a real one: the rest shows as text
        }
        break;
      }
      case State::InOSCAfterESC: {
        char b = p[i++];
        if (b == '\\') {
          state = State::Normal;
        } else if (b == ESC) {
          state = State::AfterESC;
        } else {
          out += ESC;
          out += b;
          state = State::Normal;
        }
        break;
      }
    }
  }
}

}  // namespace tolvane::screen
