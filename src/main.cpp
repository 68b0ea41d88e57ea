// Process entry: the command line, the runtime and the start-up order.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "docker/client.hpp"
#include "log/log.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/command_control.hpp"
#include "parts/cc/wireguard/wireguard.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/errors.hpp"
#include "parts/version.hpp"
#include "runtime/runtime.hpp"
#include "runtime/service_notify.hpp"
#include "runtime/supervise.hpp"
#include "util/files.hpp"
#include "web_server/web_server.hpp"

namespace {
using namespace quillon;
constexpr std::string_view kTarget = "quillon";

// Start-up steps 1 to 8; step 9 (staying alive) is the caller's.
Task<void> async_main() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto mode = parts::cc::make_mode_cell();
  auto program_logs_flag = parts::cc::make_program_logs_flag();
  log::install();
  // The runtime runs: the service manager hears READY now and WATCHDOG from a timer on it.
  runtime::start_service_notifications(co_await asio::this_coro::executor);

  // The engine client makes no request here; only a malformed DOCKER_HOST fails.
  auto docker_client = docker::Client::from_env();
  if (!docker_client) {
    std::fprintf(stderr, "Failed to create the Docker Engine client: %s\n", docker_client.error().c_str());
    std::exit(2);
  }

  auto command_control = parts::cc::CommandControl::create();

  // Downloads and staging folders of deployments a power cut or a kill cut short, and the
  // temporary files of rewrites of the configuration and the WireGuard file (both hold secrets).
  parts::deploy::sweep_bundle_leftovers();
  parts::config::remove_rewrite_leftovers();
  for (const auto& leftover : util::remove_write_leftovers(std::string(parts::cc::wireguard::kConfigFile)))
    log::info(kTarget, "Removed the leftover {}", leftover);
  {
    // A deployment cut short between the removal of the old container and the start of the
    // new one left it created: it starts now, its folder whole again after the sweep.
    auto ex = co_await asio::this_coro::executor;
    auto start_created = parts::deploy::start_created_programs(*docker_client, program_logs_flag,
                                                               std::string(parts::deploy::kProgramsDir));
    runtime::spawn(ex, std::move(start_created), "quillon::parts::deploy");
  }

  auto prewarm_task = parts::deploy::DockerManager::prewarm_local_docker_cache(*docker_client);
  auto [prewarm, init] = co_await (std::move(prewarm_task) && command_control.initialize(mode, program_logs_flag));
  (void)prewarm;
  if (!init) parts::errors::fatal_error(init.error());

  log::info(kTarget, "Agent version {}", kAgentVersion);

  // Serves the local page on 0.0.0.0:80 for the life of the process; a failure to
  // bind is logged by the server and nothing else reacts to it. Only an exception, never
  // a logged failure, starts it again (after a back-off).
  // (Named locals: GCC 12 destroys temporaries of a full-expression holding a co_await twice.)
  auto ex = co_await asio::this_coro::executor;
  web_server::WebServer server(mode);
  runtime::SuperviseOptions only_after_errors;
  only_after_errors.restart_on_return = false;
  runtime::spawn_supervised(
      ex, "The web server", [server] { return server.start(); }, "quillon::web_server", only_after_errors);
}

void get_version() { std::printf("%.*s\n", static_cast<int>(kAgentVersion.size()), kAgentVersion.data()); }

// What the workers free goes back to a shared pool or to the system. Buffers of 256 KiB or
// more (a log line of a megabyte and its messages, a command carrying an icon) are mapped on
// their own and given back when freed: with glibc's default the threshold moves up to the
// largest buffer freed so far, and such buffers are then carved from the malloc arenas. And
// there are two arenas, not eight per CPU: an arena keeps what was freed in it, and a tailer
// runs on whichever worker is free, so with one arena per worker a program printing
// megabyte lines made the agent hold 35-65 MiB more instead of about 10 MiB
// (bench/logs/huge_lines.py). At idle the two make no difference.
void keep_freed_memory_shared() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 2);
#endif
}

[[noreturn]] void start_main_runtime() {
  keep_freed_memory_shared();
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to build the runtime: %s\n", e.what());
    std::exit(2);
  }
  auto done = asio::co_spawn(asio::make_strand(rt->executor()), async_main(), asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Start-up failed: %s\n", e.what());
    std::exit(2);
  }
  // The start-up thread only sleeps from here on; the workers run everything else.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Remote management agent for the Corvane service", "Corvane Agent"};
  app.footer("Corvane Agent developers <agent@corvane.example>");
  app.require_subcommand(0, 1);
  auto* start = app.add_subcommand("start", "Starts the agent");
  start->alias("s");
  auto* version = app.add_subcommand("version", "Returns the current version");
  version->alias("v");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (version->parsed()) {
    get_version();
    return 0;
  }
  start_main_runtime();
}
