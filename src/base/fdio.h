#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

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

// One non-blocking gathered send(2) of up to 16 `parts` on a socket, whatever the descriptor's own
// mode and without SIGPIPE: the bytes taken (0 when the socket would block), or the errno as an
// error.
Result<std::size_t> sendNow(int fd, std::span<const std::string_view> parts);

}  // namespace tolvane::base
