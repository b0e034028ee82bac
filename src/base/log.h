#pragma once
// One line per event on standard error, no levels. Each program picks its prefix once at start.
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::base {

enum class LogStyle {
  Service,  // "2006/01/02 15:04:05 message"
  Host,     // "holdfast: 2006/01/02 15:04:05.000000 message"
};

void setLogStyle(LogStyle style);

// Writes one line (a newline is added). Safe from any thread; lines never interleave.
void logLine(std::string_view message);

// Tests capture lines (without prefix) by installing a sink; an empty function restores stderr.
void setLogSink(std::function<void(std::string_view)> sink);

// printf-style formatting into a std::string (g++ 12 has no std::format).
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Convenience: logLine(sprintf(...)).
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolvane::base
