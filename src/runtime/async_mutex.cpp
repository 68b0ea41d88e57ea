#include "runtime/async_mutex.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>

namespace quillon::runtime {

using LockHandler = asio::any_completion_handler<void(boost::system::error_code, AsyncMutex::Guard)>;

// Waiters exist only while `locked` is true, because release clears the flag only when the list is
// empty.
struct AsyncMutex::Impl {
  struct Waiter {
    std::uint64_t id;
    LockHandler handler;
    asio::any_io_executor ex;
  };
  std::mutex m;
  bool locked = false;
  std::uint64_t next_id = 0;
  std::list<Waiter> waiters;
  // Cancellation callbacks may outlive a waiter; they check this token first.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
};

namespace {
// Posting means the handler never runs inside the caller, so a resumed coroutine cannot re-enter
// release or enqueue from within itself.
void complete(const asio::any_io_executor& ex, LockHandler h, boost::system::error_code ec, AsyncMutex::Guard g) {
  // If the handler is dropped without running, the guard's destructor unlocks.
  asio::post(ex, [h = std::move(h), ec, g = std::move(g)]() mutable { std::move(h)(ec, std::move(g)); });
}
}  // namespace

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}

// The lock ends with this body, before impl_ and the std::mutex inside it are destroyed.
AsyncMutex::~AsyncMutex() {
  std::lock_guard lk(impl_->m);
  *impl_->self = nullptr;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(impl_->m);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

void AsyncMutex::enqueue(LockHandler h, asio::any_io_executor ex) {
  std::unique_lock lk(impl_->m);
  // Checked again because the holder may have released between the failed try_lock in lock and
  // this point.
  if (!impl_->locked) {
    impl_->locked = true;
    lk.unlock();
    complete(ex, std::move(h), {}, Guard(this));
    return;
  }
  // The id lets a cancellation find its own waiter. If the lock has already been handed over, no
  // id matches and the cancellation does nothing.
  std::uint64_t id = impl_->next_id++;
  // The slot must be read before `h` is moved into the list.
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) {
    std::weak_ptr<Impl*> weak = impl_->self;
    slot.assign([weak, id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto self = weak.lock();
      if (!self || !*self) return;
      Impl* impl = *self;
      std::unique_lock lk(impl->m);
      for (auto it = impl->waiters.begin(); it != impl->waiters.end(); ++it) {
        if (it->id == id) {
          // Handler and executor are taken out before erase destroys the waiter. Whoever removes
          // the entry under the mutex completes it, so a handler runs at most once.
          LockHandler waiting = std::move(it->handler);
          asio::any_io_executor wex = it->ex;
          impl->waiters.erase(it);
          lk.unlock();
          // The empty guard owns nothing, so dropping it does not unlock the mutex for its real
          // holder.
          complete(wex, std::move(waiting), asio::error::operation_aborted, Guard());
          return;
        }
      }
    });
  }
  impl_->waiters.push_back({id, std::move(h), std::move(ex)});
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  // The initiation captures nothing with a destructor: GCC 12 mishandles such
  // temporaries inside a co_await expression.
  auto initiation = [this](auto handler) {
    // The executor is read first, since the next line moves the handler away.
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    enqueue(LockHandler(std::move(handler)), std::move(ex));
  };
  // With use_awaitable a cancelled wait leaves this co_await as a thrown system_error carrying
  // operation_aborted.
  Guard g = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Guard)>(
      initiation, asio::use_awaitable);
  co_return g;
}

// With A holding and B then C waiting, A's release posts B its guard while `locked` stays true. A
// try_lock in between fails, so no newcomer overtakes B, and C follows when B releases.
void AsyncMutex::release() {
  std::unique_lock lk(impl_->m);
  if (impl_->waiters.empty()) {
    impl_->locked = false;
    return;
  }
  // Hand the lock straight to the longest waiter: it stays locked throughout.
  LockHandler next = std::move(impl_->waiters.front().handler);
  asio::any_io_executor ex = std::move(impl_->waiters.front().ex);
  impl_->waiters.pop_front();
  lk.unlock();
  complete(ex, std::move(next), {}, Guard(this));
}

}  // namespace quillon::runtime
