#pragma once
#include <string_view>

namespace tolvane::base {

// Writes all of `data` to `fd` straight away, past short writes and interruptions; a line a
// parent waits for must not sit in a stdio buffer. Stops quietly when the descriptor fails (the
// reader went away: nothing more to tell it).
void writeAll(int fd, std::string_view data);

}  // namespace tolvane::base
