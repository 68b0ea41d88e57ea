#include "runtime/wait_list.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>

namespace quillon::runtime {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitList::Impl : std::enable_shared_from_this<WaitList::Impl> {
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    asio::any_io_executor ex;
  };
  mutable std::mutex m;
  std::uint64_t epoch = 0;
  std::uint64_t next_id = 0;
  std::list<Waiter> waiters;

  static void complete(const asio::any_io_executor& ex, Handler h, boost::system::error_code ec) {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lk(m);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        Handler h = std::move(it->handler);
        asio::any_io_executor ex = it->ex;
        waiters.erase(it);
        lk.unlock();
        complete(ex, std::move(h), asio::error::operation_aborted);
        return;
      }
    }
  }
};

WaitList::WaitList() : impl_(std::make_shared<Impl>()) {}

WaitList::~WaitList() {
  // Anyone still parked is released with an error rather than left hanging.
  std::list<Impl::Waiter> left;
  {
    std::lock_guard lk(impl_->m);
    left.swap(impl_->waiters);
  }
  for (auto& w : left) Impl::complete(w.ex, std::move(w.handler), asio::error::operation_aborted);
}

std::uint64_t WaitList::epoch() const {
  std::lock_guard lk(impl_->m);
  return impl_->epoch;
}

void WaitList::notify_all() {
  std::list<Impl::Waiter> woken;
  {
    std::lock_guard lk(impl_->m);
    ++impl_->epoch;
    woken.swap(impl_->waiters);
  }
  for (auto& w : woken) Impl::complete(w.ex, std::move(w.handler), {});
}

void WaitList::park(std::uint64_t seen_epoch, Handler h, asio::any_io_executor ex) {
  auto impl = impl_;
  std::unique_lock lk(impl->m);
  if (impl->epoch != seen_epoch) {
    lk.unlock();
    Impl::complete(ex, std::move(h), {});
    return;
  }
  std::uint64_t id = impl->next_id++;
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) {
    std::weak_ptr<Impl> weak = impl;
    slot.assign([weak, id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto s = weak.lock()) s->cancel(id);
    });
  }
  impl->waiters.push_back({id, std::move(h), std::move(ex)});
}

Task<void> WaitList::wait(std::uint64_t seen_epoch) {
  // The initiation captures nothing with a destructor: GCC 12 mishandles such
  // temporaries inside a co_await expression.
  auto initiation = [this, seen_epoch](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    park(seen_epoch, Handler(std::move(handler)), std::move(ex));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(initiation,
                                                                                              asio::use_awaitable);
}

}  // namespace quillon::runtime
