#pragma once
// Races an awaitable against a timer.
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/asio.hpp"

namespace quillon::runtime {

// Runs `op` for at most `limit`: its result when it finishes first, std::nullopt when the
// limit passes first. The loser is cancelled and awaited, so nothing of the race outlives
// the call. Cancelling the caller cancels both; the caller then sees the operation's own
// answer to cancellation or an exception (the timer's operation_aborted, or Asio's
// multiple_exceptions when both branches threw), never a time-out.
// Like `||`, both branches run on the caller's executor: call it on a strand (or a single
// thread) when `op` is not safe beside the timer's completion.
template <class T>
Task<std::optional<T>> with_deadline(Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// The same for an operation without a result: true when it finished within `limit`.
inline Task<bool> with_deadline(Task<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

}  // namespace quillon::runtime
