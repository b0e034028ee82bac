#pragma once
// Durations in the text form of the flags and logs: "90s", "1m30s", "5m0s", "300ms", "24h0m0s".
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base {

using Duration = std::chrono::nanoseconds;

Result<Duration> parseDuration(std::string_view text);
std::string formatDuration(Duration d);

}  // namespace tolvane::base
