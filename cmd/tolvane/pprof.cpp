/*
 * Renders snapshots of the running process from /proc/self and the C library's allocator, and
 * serves them over one HTTP handler. The constructor registers the built-in renderers through the
 * same add() that other code uses, and handler() copies the list, so a profile added later is not
 * seen by a handler already made. The path after the prefix selects the index or a renderer, which
 * runs during the request. Threads and descriptors can vanish during a walk, so a heading may
 * count more entries than there are rows.
 */
#include "pprof.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace tolvane::service {

namespace {

// A file that cannot be opened gives an empty string, which threadsProfile relies on when a thread
// ends between listing and reading.
std::string readSmallFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Numeric entries of a /proc directory, in ascending order.
std::vector<long> numericEntries(const char* dir) {
  std::vector<long> out;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long n = strtol(e->d_name, &end, 10);
      // Both tests are needed: "." and ".." convert no digits and leave end at the start, while a
      // name such as "12a" stops before its terminator.
      if (end != e->d_name && *end == 0) out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string threadsProfile() {
  std::vector<long> tids = numericEntries("/proc/self/task");
  long ticks = sysconf(_SC_CLK_TCK);
  std::string out = base::sprintf("threads: %zu\n\n%-8s %-5s %10s %10s  %s\n", tids.size(), "tid", "state", "user(s)",
                                  "system(s)", "name");
  for (long tid : tids) {
    std::string base = "/proc/self/task/" + std::to_string(tid);
    std::string name = readSmallFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = readSmallFile(base + "/stat");
    // The name in stat is in parentheses and may hold blanks; the fields after it are plain.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the thread ended meanwhile
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    fields >> state;
    std::string skip;
    // The state is field 3, so skipping ten more leaves the stream at fields 14 and 15, user and
    // system time in clock ticks; at 100 ticks a second, 250 prints as 2.50.
    for (int i = 0; i < 10; i++) fields >> skip;  // ppid .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    out += base::sprintf("%-8ld %-5s %10.2f %10.2f  %s\n", tid, state.c_str(), double(utime) / double(ticks),
                         double(stime) / double(ticks), name.c_str());
  }
  return out;
}

std::string memoryProfile() {
  std::string out = "process (/proc/self/status):\n";
  std::istringstream status(readSmallFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) {
      out += "  " + line + "\n";
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // mallinfo2 exists from glibc 2.33 on; built against anything older, the page ends after the
  // process figures.
  struct mallinfo2 mi = mallinfo2();
  out += "\nmalloc (mallinfo2):\n";
  out += base::sprintf("  arena (heap from sbrk)      %zu bytes\n", mi.arena);
  out += base::sprintf("  mapped (large blocks)       %zu bytes in %zu blocks\n", mi.hblkhd, mi.hblks);
  out += base::sprintf("  in use                      %zu bytes\n", mi.uordblks);
  out += base::sprintf("  free in the heap            %zu bytes in %zu chunks\n", mi.fordblks, mi.ordblks);
  out += base::sprintf("  releasable at the top       %zu bytes\n", mi.keepcost);
#endif
  return out;
}

std::string mallocProfile() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return "malloc_info: out of memory\n";
  malloc_info(0, f);
  // The stream must be closed before buf and len are read, since only a flush or close makes them
  // valid; the buffer is then ours to free.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

std::string fdProfile() {
  // The list includes the descriptor that read the directory, closed again before the loop starts,
  // so the heading usually counts one more than the rows.
  std::vector<long> fds = numericEntries("/proc/self/fd");
  std::string out = base::sprintf("open descriptors: %zu\n\n%-6s %-8s %s\n", fds.size(), "fd", "cloexec", "target");
  for (long fd : fds) {
    char target[4096];
    // readlink does not terminate its result, so one byte is kept back for the zero written below.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed meanwhile, or the directory listing itself
    target[n] = 0;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0) continue;
    out += base::sprintf("%-6ld %-8s %s\n", fd, (flags & FD_CLOEXEC) ? "yes" : "NO", target);
  }
  return out;
}

Profiles::Profiles() {
  add({"threads", "every thread of the process with its state, CPU time and name", threadsProfile});
  add({"memory", "resident and virtual memory of the process, and the allocator's totals", memoryProfile});
  add({"malloc", "the allocator's full statistics per arena (glibc malloc_info, XML)", mallocProfile});
  add({"fd", "every open descriptor with its target and whether children would inherit it", fdProfile});
}

// A replacement keeps its predecessor's place in the index, and names stay unique, so the handler
// can stop at the first match.
void Profiles::add(Profile p) {
  for (auto& existing : profiles_) {
    if (existing.name == p.name) {
      existing = std::move(p);
      return;
    }
  }
  profiles_.push_back(std::move(p));
}

server::Handler Profiles::handler() const {
  // The handler owns its copy because it outlives the Profiles object, which main destroys right
  // after setup; being const, it needs no lock.
  auto profiles = std::make_shared<const std::vector<Profile>>(profiles_);
  return [profiles](server::Exchange& ex) -> server::asio::awaitable<server::Response> {
    const server::Request& req = ex.request;
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    // The prefix is cut by length, not checked, as the router has already matched it:
    // "/debug/pprof/fd" loses 13 characters and leaves "fd". The min keeps substr from throwing on
    // a shorter path.
    std::string_view name = path.substr(std::min(path.size(), pprofPrefix.size()));
    if (name.empty()) {
      std::string html = "<!DOCTYPE html>\n<html><head><title>/debug/pprof/</title></head><body>\n<h1>/debug/pprof/</h1>\n"
                         "<p>Profiles of this process, each a snapshot taken when the page is loaded:</p>\n<table>\n";
      for (const auto& p : *profiles) {
        html += "<tr><td><a href=\"" + htmlEscape(p.name) + "\">" + htmlEscape(p.name) + "</a></td><td>" +
                htmlEscape(p.description) + "</td></tr>\n";
      }
      html += "</table>\n</body></html>\n";
      server::Response res{server::http::status::ok, req.version()};
      res.set(server::http::field::content_type, "text/html; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = std::move(html);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_return res;
    }
    for (const auto& p : *profiles) {
      if (p.name == name) {
        std::string body = p.render();
        if (!body.empty() && body.back() == '\n') body.pop_back();  // textResponse adds it back
        co_return server::textResponse(req, server::http::status::ok, body);
      }
    }
    co_return server::textResponse(req, server::http::status::not_found, "unknown profile");
  };
}

}  // namespace tolvane::service
