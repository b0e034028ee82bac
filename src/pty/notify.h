#pragma once
// Desktop notifications raised by programs in a terminal (OSC 777 "notify" and OSC 9), found in
// the raw output even when a sequence is split across two reads, and those posted for a session
// through the API. Only the latest one is kept, numbered per session; viewers show a notification
// when the number grows.
//
// feed runs on the session's read thread for every chunk: it is one vectorised search for
// ESC "]" and copies nothing unless a sequence is cut off at the end of the chunk.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "pty/detector.h"

namespace tolvane::pty {

// The latest notification of a live session; the same fields and JSON keys as the stored record.
struct Notification {
  uint64_t Seq = 0;
  std::string Format;  // "777", "9" or "api"
  std::string Title;
  std::string Body;
  std::string Sound;  // only notifications posted through the API carry one
  base::Time At;
};

inline constexpr std::string_view oscStart = "\x1b]";
// The longest unfinished sequence kept for the next chunk; a longer one is not a notification.
inline constexpr size_t maxNotifyCarry = 4096;
// Titles and bodies are cut to this many characters.
inline constexpr size_t maxNotifyChars = 512;

class notifyScanner {
 public:
  explicit notifyScanner(Clock clock = systemClock());
  notifyScanner(const notifyScanner&) = delete;
  notifyScanner& operator=(const notifyScanner&) = delete;

  // Scans one chunk of raw output. Called by one thread at a time (the session's reader);
  // concurrent calls are serialised.
  void feed(std::string_view data);
  // Records a notification given by the API; its Seq and At are assigned here.
  void add(Notification note);
  // The most recent notification, or nothing if none was ever recorded.
  std::optional<Notification> latest() const;

 private:
  void record(Notification note);
  void carry(std::string_view tail);

  Clock clock_;

  // Guards seq_ and last_; held only to number and store a notification or to copy it.
  mutable std::mutex mu_;
  uint64_t seq_ = 0;
  Notification last_;

  // Guards the carried tail; only feed takes it.
  std::mutex feedMu_;
  std::string partial_;  // unfinished tail of the previous chunk; empty when none
  std::string joined_;   // partial_ followed by the chunk, reused between chunks
};

// The notification an OSC payload (the bytes between ESC "]" and the terminator) asks for.
std::optional<Notification> parseNotify(std::string_view payload);
// `s` as valid UTF-8 with control characters turned into spaces, trimmed, and cut to
// maxNotifyChars characters.
std::string clean(std::string_view s);

}  // namespace tolvane::pty
