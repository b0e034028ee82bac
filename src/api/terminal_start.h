#pragma once
// The one path from a stored session record to a running terminal, shared by the sessions
// resource (a record just made) and the terminal WebSocket (a record whose terminal is not
// running: after a restart of the service, or once its program has exited).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pty/manager.h"

namespace tolvane::store {
class Store;
struct Session;
}  // namespace tolvane::store

namespace tolvane::api {

// The start error a view of a browser session gets: such a session has no terminal to show.
inline constexpr std::string_view browserHasNoTerminal = "a browser session has no terminal";

// Starts the terminal of `rec` (its command, working directory and environment text) at
// `cols` x `rows`, on the terminal pool, unless one already runs under its id: two views that
// attach at once start one terminal, and only the call that started it gets created = true.
// A browser record has no terminal (browserHasNoTerminal).
boost::asio::awaitable<base::Result<pty::CreateResult>> startTerminal(pty::Manager& manager, const store::Session& rec,
                                                                      std::uint16_t cols, std::uint16_t rows);

// The store's part of a start, for the call that started the terminal and on the store's pool
// (the record must be stored): the terminal's process is recorded, so that a later start of the
// service can reap it, and the record's saved screen, if it has one, is put back. Failures are
// logged only.
void settleStartedTerminal(store::Store& st, const std::string& id, pty::Session& live);

}  // namespace tolvane::api
