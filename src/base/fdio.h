#pragma once
#include <string>
#include <string_view>

namespace tolvane::base {

// Writes all of `data` to `fd` straight away, past short writes and interruptions; a line a
// parent waits for must not sit in a stdio buffer. Stops quietly when the descriptor fails (the
// reader went away: nothing more to tell it).
void writeAll(int fd, std::string_view data);

// How readAvailable stopped: at end of file, because a non-blocking descriptor has nothing more
// for now, or on an error.
enum class ReadEnd { eof, wouldBlock, error };

// Appends to `out` everything `fd` gives until one of those, past interruptions.
ReadEnd readAvailable(int fd, std::string& out);

}  // namespace tolvane::base
