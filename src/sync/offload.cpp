#include "sync/offload.h"

namespace tolvane::sync {

boost::asio::thread_pool& blockingPool() {
  // Never destroyed: calls may still be finishing while static destructors run at exit.
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
}

boost::asio::thread_pool& terminalPool() {
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
}

}  // namespace tolvane::sync
