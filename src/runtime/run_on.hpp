#pragma once
// Running a coroutine on another executor (a connection's strand, a request's own strand)
// and waiting for it from the caller's; awaiting a coroutine that must not be cut short.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>

#include "runtime/asio.hpp"

namespace quillon::runtime {

// A co_spawn completion token for awaiting a coroutine that must run to its end: the
// awaiting caller's cancellation is not passed on, and the caller resumes when it ends.
inline auto use_awaitable_to_the_end() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// Runs `task` on `ex` and resumes the caller, on its own executor, with the result or the
// exception. Cancelling the caller cancels `task`, on `ex`.
//
// The cancellation travels through a signal owned jointly by the caller's slot and this
// call, so it stays valid however late it arrives. Asio's own forwarding (co_spawn with the
// caller's slot) keeps its signal in that slot: when the caller was cancelled just as `task`
// ended on the other executor, the cancellation posted there could run after the caller had
// resumed and freed it, and crash the process.
template <class T>
Task<T> run_on(asio::any_io_executor ex, Task<T> task) {
  struct Forward {
    asio::cancellation_signal signal;  // emitted only on `ex`
  };
  auto forward = std::make_shared<Forward>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    // Cleared (and this handler freed) when the caller resumes; a copy already on its way
    // to `ex` keeps the signal alive by itself.
    slot.assign([forward, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [forward, type] { forward->signal.emit(type); });
    });
  }
  // What a spawned coroutine hands back must be default-constructible.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  auto token = asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable);
  std::optional<T> result = co_await asio::co_spawn(ex, wrapped(std::move(task)), token);
  co_return std::move(*result);
}

}  // namespace quillon::runtime
