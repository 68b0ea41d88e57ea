#pragma once
// A fair (first come, first served) mutex for coroutines on any worker thread.
// lock() yields a Guard that unlocks when destroyed; ownership passes straight to
// the longest waiter on unlock. A waiting lock() honours Asio cancellation.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

#include "runtime/asio.hpp"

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

// A value behind an AsyncMutex, shared by reference between tasks.
template <class T>
class Locked {
 public:
  class [[nodiscard]] Ref {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class Locked;
    Ref(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}

  Task<Ref> lock() {
    auto g = co_await mutex_.lock();
    co_return Ref(std::move(g), &value_);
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

 private:
  AsyncMutex mutex_;
  T value_;
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T, class... A>
Shared<T> make_shared_locked(A&&... a) {
  return std::make_shared<Locked<T>>(std::forward<A>(a)...);
}

}  // namespace quillon::runtime
