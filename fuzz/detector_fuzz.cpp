// Feeds arbitrary terminal output to the activity detector's escape stripping and prompt matching.
// Prompt matching works on the raw chunk, jumping over escape sequences without building the
// stripped text; this target checks it against the plain reading of the stripped text:
//   - matchesPrompt(raw) == (stripANSI(raw) ends with a prompt character and white space, or
//     holds one of the prompt phrases);
//   - stripping never adds bytes; extractPrintable keeps exactly the bytes 0x20 to 0x7E.
// It also feeds the whole detector, in the pieces the first byte chooses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pty/detector.h"
#include "check.h"

using namespace tolvane;

namespace {

bool promptSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool plainPrompt(std::string_view s) {
  if (s.find("Esc to cancel") != std::string_view::npos) return true;
  if (s.find("Do you want to proceed") != std::string_view::npos) return true;
  while (!s.empty() && promptSpace(s.back())) s.remove_suffix(1);
  if (s.ends_with("\xe2\x9d\xaf")) return true;  // ❯
  return !s.empty() && (s.back() == '>' || s.back() == '$' || s.back() == '#');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = (data[0] % 32) + 1;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string stripped = pty::stripANSI(raw);
  check(stripped.size() <= raw.size(), "stripping never adds bytes");
  check(pty::matchesPrompt(raw) == plainPrompt(stripped), "prompt matching on raw bytes == on stripped text");

  std::string printable;
  for (char c : raw) {
    if (c >= 0x20 && c <= 0x7e) printable += c;
  }
  check(pty::extractPrintable(raw) == printable, "printable bytes");

  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  pty::Detector d([fixed] { return fixed; });
  for (std::size_t pos = 0; pos < raw.size(); pos += chunk) d.Feed(raw.substr(pos, chunk));
  const std::string_view status = d.Status();
  check(status == pty::kStatusWorking || status == pty::kStatusIdle || status == pty::kStatusWaiting, "a status");
  return 0;
}
