#pragma once
// Running a coroutine of the agent to its end inside a fuzz target.
#include <exception>
#include <optional>

#include "runtime/asio.hpp"

namespace fuzz {

// Runs a task on a private single-threaded io_context until it ends.
template <class T>
T run_task(quillon::Task<T> task) {
  quillon::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  quillon::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_task(quillon::Task<void> task) {
  quillon::asio::io_context io;
  std::exception_ptr error;
  quillon::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace fuzz
