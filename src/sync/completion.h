#pragma once
// The one completion style for Asio operations awaited in coroutines: the error comes back as the
// first element of a tuple instead of as an exception, so a closed socket or a cancelled timer is
// an ordinary value to test, never a throw that unwinds a connection.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, sync::useTuple);
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::sync {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tolvane::sync
