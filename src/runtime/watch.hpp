#pragma once
// One-value broadcast channel: a sender publishes values, every receiver can read the
// current value and wait for the next change. A waiting receiver wakes on a new value,
// or with false once the sender is gone.
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/wait_list.hpp"

namespace quillon::runtime {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Publishes a value; true when at least one receiver exists to see it.
  bool send(T v) {
    bool reached;
    {
      std::lock_guard lk(s_->m);
      s_->value = std::move(v);
      ++s_->version;
      reached = s_->receivers > 0;
    }
    s_->waiters.notify_all();
    return reached;
  }
  WatchReceiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
    }
    s_->waiters.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {
    std::lock_guard lk(s_->m);
    ++s_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_, o.seen_) {}
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    --s_->receivers;
  }

  // The current value.
  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // Waits for a value newer than the last one seen: true on a new value, false when
  // the sender is gone (and nothing newer is left to see).
  Task<bool> changed() {
    for (;;) {
      auto epoch = s_->waiters.epoch();
      {
        std::lock_guard lk(s_->m);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->closed) co_return false;
      }
      co_await s_->waiters.wait(epoch);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t v;
  {
    std::lock_guard lk(s_->m);
    v = s_->version;
  }
  return WatchReceiver<T>(s_, v);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> r(s, 0);
  return {WatchSender<T>(std::move(s)), std::move(r)};
}

}  // namespace quillon::runtime
