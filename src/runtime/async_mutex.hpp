#pragma once
// A fair (first come, first served) mutex for coroutines on any worker thread.
// lock() yields a Guard that unlocks when destroyed; ownership passes straight to
// the longest waiter on unlock. A waiting lock() honours Asio cancellation.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

#include "runtime/asio.hpp"
#include "runtime/wait_list.hpp"

namespace quillon::runtime {

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Impl;
  using LockHandler = asio::any_completion_handler<void(boost::system::error_code, Guard)>;
  void enqueue(LockHandler h, asio::any_io_executor ex);
  void release();
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Small plain values (flags, modes) can be waited on for a change; larger ones cannot.
template <class T>
inline constexpr bool kWatchable = std::is_trivially_copyable_v<T>&& std::equality_comparable<T> && sizeof(T) <= 16;
struct NoWaitList {};
}  // namespace detail

// A value behind an AsyncMutex, shared by reference between tasks. A small plain value
// (bool, enum) can also be waited on: whoever changes it wakes the tasks waiting for a
// change (an unlock that leaves the value as it found it wakes nobody).
template <class T>
class Locked {
  static constexpr bool kWatchable = detail::kWatchable<T>;

 public:
  class [[nodiscard]] Ref {
   public:
    Ref(Ref&&) noexcept = default;
    Ref& operator=(Ref&& o) noexcept {
      if (this != &o) {
        unlock();
        guard_ = std::move(o.guard_);
        owner_ = o.owner_;
        before_ = o.before_;
      }
      return *this;
    }
    ~Ref() { unlock(); }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    void unlock() {
      if (!guard_.owns_lock()) return;
      if constexpr (kWatchable) {
        bool changed = !(owner_->value_ == before_);
        if (changed) owner_->published_.store(owner_->value_, std::memory_order_release);
        guard_.unlock();
        if (changed) owner_->changes_.notify_all();
      } else {
        guard_.unlock();
      }
    }

   private:
    friend class Locked;
    struct Nothing {};
    Ref(AsyncMutex::Guard g, Locked* owner) : guard_(std::move(g)), owner_(owner) {
      if constexpr (kWatchable) before_ = owner->value_;
    }
    AsyncMutex::Guard guard_;
    Locked* owner_;
    [[no_unique_address]] std::conditional_t<kWatchable, T, Nothing> before_{};
  };

  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {
    if constexpr (kWatchable) published_.store(value_, std::memory_order_relaxed);
  }

  Task<Ref> lock() {
    auto g = co_await mutex_.lock();
    co_return Ref(std::move(g), this);
  }
  // Reads a copy under the lock.
  Task<T> get() {
    auto r = co_await lock();
    co_return *r;
  }
  Task<void> set(T v) {
    auto r = co_await lock();
    *r = std::move(v);
  }

  // Waiting for a change, without a lost wake-up: take change_epoch(), read the value,
  // then wait_change(epoch) returns at once if the value changed in between.
  std::uint64_t change_epoch() const requires kWatchable { return changes_.epoch(); }
  // The value as the last unlock left it, without waiting for the lock: for readers that
  // must answer at once (the local page) while a long step holds the lock without
  // changing the value.
  T peek() const requires kWatchable { return published_.load(std::memory_order_acquire); }
  Task<void> wait_change(std::uint64_t seen_epoch) requires kWatchable { return changes_.wait(seen_epoch); }

 private:
  AsyncMutex mutex_;
  T value_;
  [[no_unique_address]] std::conditional_t<kWatchable, WaitList, detail::NoWaitList> changes_;
  [[no_unique_address]] std::conditional_t<kWatchable, std::atomic<T>, detail::NoWaitList> published_{};
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T, class... A>
Shared<T> make_shared_locked(A&&... a) {
  return std::make_shared<Locked<T>>(std::forward<A>(a)...);
}

}  // namespace quillon::runtime
