// The kernel's record of when a process started: /proc on Linux, the process table on macOS.
#include "pty/procid.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fdio.h"
#endif

namespace tolvane::pty {

#if defined(__APPLE__)

std::optional<std::int64_t> StartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const struct timeval& tv = info.kp_proc.p_starttime;
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

#else

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  base::ReadEnd end = base::readAvailable(fd, out);
  ::close(fd);
  if (end != base::ReadEnd::eof) return std::nullopt;
  return out;
}

// Unsigned decimal at the start of `s`; nullopt unless at least one digit.
std::optional<std::int64_t> leadingNumber(std::string_view s) {
  std::int64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  if (i == 0) return std::nullopt;
  return v;
}

// Field 22 of /proc/<pid>/stat: clock ticks after boot. The command name (field 2) sits in
// parentheses and may itself contain spaces and ')', so fields are counted after the last ')'.
std::optional<std::int64_t> startTicks(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) break;
    ++field;
    if (field == 22) return leadingNumber(rest.substr(i));
    while (i < rest.size() && rest[i] != ' ') ++i;
  }
  return std::nullopt;
}

// Boot time in whole seconds since the epoch. It only moves when the wall clock is stepped, so
// one process gets the same start time on every call.
std::optional<std::int64_t> bootTime() {
  auto stat = readSmallFile("/proc/stat");
  if (!stat) return std::nullopt;
  size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return leadingNumber(std::string_view(*stat).substr(at + 7));
}

}  // namespace

std::optional<std::int64_t> StartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto ticks = startTicks(*stat);
  auto boot = bootTime();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hz <= 0) return std::nullopt;
  // Whole seconds and the remaining ticks are converted separately to stay exact.
  std::int64_t secs = *ticks / hz, rem = *ticks % hz;
  return (*boot + secs) * 1000000 + rem * 1000000 / hz;
}

#endif

}  // namespace tolvane::pty
