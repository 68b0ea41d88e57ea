#pragma once
// Blocking work (flushed file writes, bundle extraction, larger file reads) run beside the
// runtime: the calling task waits without holding a worker thread, so a slow disk never
// stalls the command link or log shipping, even on a single-core device with one worker.
// Child processes do not come here: they run on the io_context (runtime/process.hpp).
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/run_on.hpp"

namespace quillon::runtime {

// The executor of the small thread pool that runs blocking work (created on first use).
asio::any_io_executor blocking_executor();

namespace detail {
// Results travel in an optional: what a spawned task hands back must be default-constructible.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> call(F f) {
  co_return f();
}
template <class F>
Task<void> call_void(F f) {
  f();
  co_return;
}
}  // namespace detail

// Runs `f()` on the blocking pool and resumes the caller on its own executor with the
// result (or its exception). `f` runs to its end even when the caller is cancelled. The
// caller's io_context must outlive the call by a moment: the pool thread lets go of the
// caller's executor just after handing the result over (the agent's runtime lives as long
// as the process).
// The caller's cancellation is not passed on (nothing could stop `f` half-way): Asio would
// park it in a handler that a cancellation racing the end of `f` could reach after it is freed.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
  auto token = use_awaitable_to_the_end();
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    auto work = detail::call_void(std::move(f));
    co_await asio::co_spawn(blocking_executor(), std::move(work), token);
  } else {
    auto work = detail::call(std::move(f));
    auto result = co_await asio::co_spawn(blocking_executor(), std::move(work), token);
    co_return std::move(*result);
  }
}

}  // namespace quillon::runtime
