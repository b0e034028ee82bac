#pragma once
// Operating system command sequences (ESC ] ... BEL or ESC ] ... ESC \) carry window titles,
// notifications and clipboard requests: none of it is screen content, and the emulator would
// otherwise keep every title a program sets. The stripper removes them from a byte stream that
// arrives in arbitrary chunks, so its state carries over from one chunk to the next.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::screen {

// Longest OSC payload swallowed; past it the sequence is given up and the rest shows as text,
// so a stray ESC ] cannot hide all later output.
inline constexpr std::size_t maxOSCPayload = 8192;

class oscStripper {
 public:
  enum class State : unsigned char { Normal, AfterESC, InOSC, InOSCAfterESC };

  // Appends to `out` the bytes of `p` that are not part of an OSC sequence.
  void strip(std::string_view p, std::string& out);
  std::string strip(std::string_view p) {
    std::string out;
    strip(p, out);
    return out;
  }
  // Back to the normal state, forgetting a held ESC or a partial sequence.
  void reset() {
    state = State::Normal;
    n = 0;
  }

  State state = State::Normal;
  std::size_t n = 0;  // payload bytes of the current OSC seen so far
};

}  // namespace tolvane::screen
