#pragma once
// Parked coroutines waiting for a state change. Used with an epoch so no wake-up is
// lost: read epoch(), check your condition, then wait(epoch) — it returns at once if
// notify_all() ran in between. Waiting honours Asio cancellation (throws operation_aborted).
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/asio.hpp"

namespace quillon::runtime {

class WaitList {
 public:
  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  std::uint64_t epoch() const;
  void notify_all();
  Task<void> wait(std::uint64_t seen_epoch);

 private:
  struct Impl;
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  void park(std::uint64_t seen_epoch, Handler h, asio::any_io_executor ex);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon::runtime
