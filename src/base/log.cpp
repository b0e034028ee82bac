/*
 * Formats log messages and writes them as single lines to standard error, or hands them to a sink
 * when one is set. logf builds its text first and passes it to logLine, which holds one mutex
 * while it reads the settings and delivers the line. The setters take the same mutex, so style and
 * sink can change while other threads log.
 */
#include "base/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tolvane::base {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
LogStyle g_style = LogStyle::Service;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  // The first pass uses up the list it is given, so it works on a copy and ap stays fresh for the
  // second.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 511 characters fit, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(n, '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string prefix(LogStyle style) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out;
  if (style == LogStyle::Host) {
    out = "holdfast: ";
    out.append(buf, n);
    char us[16];
    snprintf(us, sizeof us, ".%06ld", static_cast<long>(tv.tv_usec));
    out += us;
  } else {
    out.append(buf, n);
  }
  out += ' ';
  return out;
}

}  // namespace

void setLogStyle(LogStyle style) {
  std::lock_guard lock(mu());
  g_style = style;
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

void logLine(std::string_view message) {
  std::lock_guard lock(mu());
  if (sink()) {
    // The sink gets the bare message, without prefix or newline, and runs with the mutex held, so
    // it must not log or change the settings itself.
    sink()(message);
    return;
  }
  std::string line = prefix(g_style);
  line.append(message);
  line += '\n';
  // One write per line so concurrent programs sharing the descriptor do not interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

std::string sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  logLine(s);
}

}  // namespace tolvane::base
