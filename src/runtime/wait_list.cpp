#include "runtime/wait_list.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

#include <algorithm>
#include <functional>
#include <vector>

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
  // The context this list last made itself known to (see ParkedWaiters).
  const void* known_to = nullptr;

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

namespace {

// A parked waiter's handler owns its coroutine frame, and that frame usually holds the
// shared cell whose wait list parks it: a cycle that only a wake-up breaks. When the
// io_context shuts down, this service drops the handlers still parked on its executors
// (without running them), so their frames are destroyed with the context, as Asio does for
// the operations it holds itself.
class ParkedWaiters : public asio::detail::execution_context_service_base<ParkedWaiters> {
 public:
  explicit ParkedWaiters(asio::execution_context& ctx) : execution_context_service_base(ctx) {}

  // `drop` empties one wait list of the handlers parked on this context.
  void add(const void* list, std::weak_ptr<void> alive, std::function<void()> drop) {
    std::lock_guard lk(m_);
    if (lists_.size() >= prune_at_) {
      std::erase_if(lists_, [](const Entry& e) { return e.alive.expired(); });
      prune_at_ = std::max<std::size_t>(64, lists_.size() * 2);
    }
    for (const auto& e : lists_)
      if (e.list == list && !e.alive.expired()) return;
    lists_.push_back({list, std::move(alive), std::move(drop)});
  }

  void shutdown() override {
    std::vector<Entry> all;
    {
      std::lock_guard lk(m_);
      all.swap(lists_);
    }
    for (auto& e : all)
      if (auto keep = e.alive.lock()) e.drop();
  }

 private:
  struct Entry {
    const void* list;
    std::weak_ptr<void> alive;
    std::function<void()> drop;
  };
  std::mutex m_;
  std::vector<Entry> lists_;
  std::size_t prune_at_ = 64;
};

}  // namespace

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
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  impl->waiters.push_back({id, std::move(h), std::move(ex)});
  const bool known = impl->known_to == &ctx;
  impl->known_to = &ctx;
  lk.unlock();
  if (known) return;
  std::weak_ptr<Impl> weak = impl;
  asio::use_service<ParkedWaiters>(ctx).add(impl.get(), weak, [weak, c = &ctx] {
    auto s = weak.lock();
    if (!s) return;
    std::list<Impl::Waiter> dropped;
    {
      std::lock_guard lk(s->m);
      for (auto it = s->waiters.begin(); it != s->waiters.end();) {
        auto next = std::next(it);
        if (&asio::query(it->ex, asio::execution::context) == c) dropped.splice(dropped.end(), s->waiters, it);
        it = next;
      }
    }
    // `dropped` goes out of scope here, outside the lock: the frames it owns are destroyed.
  });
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
