#include "runtime/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace quillon::runtime {

asio::any_io_executor blocking_executor() {
  // Two threads: a bundle extraction and a WireGuard file write (or a kernel configuration
  // read) proceed side by side. Never destroyed: work may still be running while the
  // process exits.
  static auto* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

}  // namespace quillon::runtime
