#pragma once
// The activity status of a terminal, worked out from its output: "working" while output keeps
// coming, "idle" when it has gone quiet, "waiting" when it stopped at a prompt that expects the
// user (a shell prompt, an agent's confirmation question).
//
// Feed runs on the session's read thread for every chunk, tens of thousands of times a second at
// full speed, so it allocates nothing in the steady state, reads the chunk in one vectorised pass,
// and matches the prompt patterns by hand with a short look at the chunk's end. Status and
// LastOutput are called from request threads and only take a lock for a few field reads.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"

namespace tolvane::pty {

// The wall clock of the detector and the notification scanner; tests pass a clock they move.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock systemClock();

inline constexpr std::string_view kStatusWorking = "working";
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusWaiting = "waiting";

// How many chunk fingerprints are remembered, and for how long a repeat of one does not count
// as new output (a spinner or a status line redrawn with the same text is not activity).
inline constexpr size_t fpRingSize = 100;
inline constexpr std::chrono::seconds fpRepeatWindow{10};
// Quiet time after which output that is not at a prompt reads "idle"; and after which a prompt
// nobody answered reads "idle" rather than "waiting".
inline constexpr std::chrono::seconds workingFor{2};
inline constexpr std::chrono::seconds waitingFor{30};

// A buffer of bytes that keeps its storage when refilled, so that remembering a chunk costs no
// allocation once the ring has warmed up.
class fpBuffer {
 public:
  std::string_view view() const { return {data_.get(), len_}; }
  char* data() { return data_.get(); }
  size_t size() const { return len_; }
  // Room for at least `n` bytes; the contents are not kept.
  char* prepare(size_t n);
  void setSize(size_t n) { len_ = n; }
  void swap(fpBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(len_, other.len_);
    std::swap(cap_, other.cap_);
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// The count of a chunk's printable bytes and the sum of their squares. Chunks with the same
// printable characters have the same summary however their other bytes fall, so chunks whose
// summaries differ need no closer comparison (and a single changed character always changes it).
struct fpSummary {
  size_t printable = 0;
  uint32_t sumSquares = 0;  // modulo 2^32
  friend bool operator==(const fpSummary&, const fpSummary&) = default;
  uint32_t digest() const {
    const uint64_t h = printable * 0x9e3779b97f4a7c15ull ^ sumSquares;
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
};

// One remembered output fingerprint: the printable characters of one chunk. Most chunks are never
// seen again, so a chunk is remembered as it arrived, with its summary; its printable characters
// are picked out (in place) only when a later chunk with the same summary must be compared to it.
struct fpEntry {
  fpBuffer fp;  // the chunk as it arrived, or its printable characters once `packed`
  bool packed = false;
  fpSummary summary;
  std::chrono::system_clock::time_point at;
};

class Detector {
 public:
  explicit Detector(Clock clock = systemClock());
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // One chunk of raw terminal output. Called by one thread at a time (the session's reader);
  // concurrent calls are serialised.
  void Feed(std::string_view data);
  // When output last counted as new; the creation time until then.
  base::Time LastOutput() const;
  // "working", "idle" or "waiting" (one of the kStatus constants).
  std::string_view Status() const;

 private:
  Clock clock_;

  // Guards the two fields the queries read; held only to copy or set them.
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point lastOutput_;
  bool atPrompt_ = false;

  // Guards the fingerprint ring and the scratch buffer; only Feed takes it.
  std::mutex feedMu_;
  std::array<fpEntry, fpRingSize> ring_;
  // A 32-bit digest of each entry's summary, side by side so that one chunk's look through the
  // ring reads a few cache lines rather than a hundred entries.
  std::array<uint32_t, fpRingSize> ringKeys_{};
  size_t ringHead_ = 0;
  size_t ringSize_ = 0;
  fpBuffer scratch_;  // the printable characters of the chunk being fed, when they are needed
};

Detector NewDetector(Clock clock = systemClock());

// The bytes of `data` from 0x20 to 0x7E, in order.
std::string extractPrintable(std::string_view data);
// `data` with every ANSI escape sequence removed, exactly as Feed sees it before prompt matching.
std::string stripANSI(std::string_view data);
// Whether the chunk, with its escape sequences removed, matches one of the prompt patterns:
// it ends with "❯", ">", "$" or "#" and optional white space, or it contains "Esc to cancel" or
// "Do you want to proceed". Works on the raw chunk without building the stripped text.
bool matchesPrompt(std::string_view data);

}  // namespace tolvane::pty
