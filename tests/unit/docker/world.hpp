#pragma once
// The real Docker Engine and registry for the docker client's tests (tests/world/),
// and a bounded way to run the client's coroutines.
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "runtime/asio.hpp"

namespace corvane_test {

// Brings up the engine, the registry and the test image once per process (bounded).
// Empty on success, else why not.
const std::string& ensure_world();
// Runs a tests/world script (bounded); empty on success, else its output.
std::string run_world_script(const std::string& name, int timeout_seconds);

std::string docker_socket();
std::string registry_address();
std::string registry_user();
std::string registry_password();
std::string runner_image();

// Runs a shell command with a time limit; gives its exit status and what it printed
// (standard output, then standard error).
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult shell(const std::string& command, int timeout_seconds = 60);
// `docker rm -f -v` of the names (missing ones ignored).
void remove_containers(const std::vector<std::string>& names);
// The state of a container as the docker CLI reports it; empty when it does not exist.
std::string cli_container_state(const std::string& name);

// co_spawn wants a default-constructible result.
template <class T>
quillon::Task<std::optional<T>> optional_result(quillon::Task<T> task) {
  auto result = co_await std::move(task);
  co_return std::optional<T>(std::move(result));
}

// Runs a coroutine on `io` until it finishes; throws when it does not within `limit`.
template <class T>
T run(quillon::asio::io_context& io, quillon::Task<T> task,
      std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  auto future = quillon::asio::co_spawn(io, optional_result(std::move(task)), quillon::asio::use_future);
  auto ready = [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!ready()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (io.run_one_for(deadline - now) == 0 && io.stopped()) {
      if (ready()) break;
      io.restart();
      if (io.poll() == 0 && !ready()) break;  // nothing left that could finish it
    }
  }
  if (!ready())
    throw std::runtime_error("the coroutine did not finish within " + std::to_string(limit.count()) + " ms");
  return std::move(*future.get());
}

}  // namespace corvane_test
