// Throughput of the Docker client's log stream on a real container, next to the
// docker CLI reading the same log. Prints figures; passes or fails nothing.
//
//   bench_docker_logs [lines] [rounds]     (default 1000000 lines, 3 rounds)
//
// The container prints `seq 1 LINES` (no TTY, so the stream is multiplexed) and has
// exited before anything is timed; both readers ask for time stamps.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/use_future.hpp>

#include "docker/client.hpp"
#include "docker/log_decoder.hpp"

using namespace quillon;
using namespace quillon::docker;
using Clock = std::chrono::steady_clock;

namespace {

// Creates a container that prints a numbered sequence, waits for it to exit, then times
// alternating reads of its log by the in-process client and by the docker CLI. Coroutines are
// driven from main through run(), which lends the calling thread to the io_context until the task
// ends or its limit passes. The first client round also keeps the log items; they are framed again
// in memory so that the decoder can be timed without the engine or HTTP. Medians over the rounds
// feed the printed figures.
std::string world_dir() {
  if (const char* dir = std::getenv("CORVANE_WORLD_DIR"); dir && *dir) return dir;
  // Three parent steps lead from this source file through its folder and bench to the root that
  // holds tests.
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests" / "world").string();
}

std::string socket_path() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host && std::string_view(host).starts_with("unix://")) return std::string(host).substr(7);
  return "/var/run/docker.sock";
}

// Returns the command's exit code, or -1 when the shell did not exit normally.
int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The optional gives co_spawn a result type that can be default-constructed even when T cannot.
template <class T>
Task<std::optional<T>> optional_result(Task<T> task) {
  auto result = co_await std::move(task);
  co_return std::optional<T>(std::move(result));
}

// Blocks for at most the limit and returns nullopt on a timeout. An exception thrown by the task
// comes out of future.get().
template <class T>
std::optional<T> run(asio::io_context& io, Task<T> task, std::chrono::seconds limit) {
  auto future = asio::co_spawn(io, optional_result(std::move(task)), asio::use_future);
  // An io_context that ran out of work stays stopped; without the restart, the next run_for would
  // return at once.
  io.restart();
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// An empty error marks a complete reading; items and bytes may be partial when it is set.
struct Reading {
  std::size_t items = 0;
  std::size_t bytes = 0;
  double seconds = 0;
  std::string error;
};

Task<Reading> read_log(std::shared_ptr<Client> client, std::string name, std::vector<std::string>* keep) {
  Reading r;
  LogsOptions options;
  options.follow = false;
  // The clock starts before the request, so opening the stream is part of the measured time.
  auto start = Clock::now();
  auto stream = co_await client->logs(name, options);
  if (!stream) {
    r.error = stream.error().debug();
    co_return r;
  }
  for (;;) {
    auto item = co_await (*stream)->next();
    if (!item) {
      r.error = item.error().debug();
      break;
    }
    // A successful result holding an empty optional is the end of the log.
    if (!*item) break;
    ++r.items;
    // The size is taken before the move below, which may leave the item empty.
    r.bytes += (*item)->size();
    if (keep) keep->push_back(std::move(**item));
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return r;
}

// CPU time of this process (user + system), in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Needs at least one value. An even count takes the upper middle one: of four sorted values, v[2].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void line(const char* what, std::size_t items, std::size_t bytes, double seconds) {
  std::printf("%-34s %9.3f s  %12.0f lines/s  %8.1f MB/s\n", what, seconds, items / seconds, bytes / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  if (sh("timeout 300 " + world_dir() + "/ensure_test_image.sh") != 0) {
    std::fprintf(stderr, "the test world (engine, registry, image) is not available\n");
    return 1;
  }
  const std::string name = "cvn-bench-logs-" + std::to_string(getpid());
  const std::string image = "127.0.0.1:5000/corvane/runner:latest";
  auto client = Client::at_socket(socket_path());
  asio::io_context io;

  nlohmann::json spec = {{"Image", image},
                         {"Cmd", {"seq", "1", std::to_string(lines)}},
                         {"HostConfig", {{"NetworkMode", "host"}, {"Privileged", true}}}};
  auto created = run(io, client->create_container(name, spec), std::chrono::seconds(60));
  if (!created || !*created) {
    std::fprintf(stderr, "create failed: %s\n", created ? created->error().debug().c_str() : "timed out");
    return 1;
  }
  auto cleanup = [&] { sh("timeout 60 docker rm -f " + name + " >/dev/null 2>&1"); };
  auto started = run(io, client->start_container(name), std::chrono::seconds(60));
  if (!started || !*started) {
    std::fprintf(stderr, "start failed\n");
    cleanup();
    return 1;
  }
  // Wait (bounded) until the container has printed everything and exited.
  for (int i = 0;; ++i) {
    auto info = run(io, client->inspect_container(name), std::chrono::seconds(30));
    if (info && *info && !(*info)->running) break;
    if (i > 1200) {
      std::fprintf(stderr, "the container did not exit within 2 minutes\n");
      cleanup();
      return 1;
    }
    usleep(100 * 1000);
  }

  std::vector<double> client_times, cli_times;
  Reading last;
  std::vector<std::string> items;
  std::vector<double> client_cpu;
  for (int round = 0; round < rounds; ++round) {
    const double cpu0 = cpu_seconds();
    auto r = run(io, read_log(client, name, round == 0 ? &items : nullptr), std::chrono::seconds(300));
    client_cpu.push_back(cpu_seconds() - cpu0);
    if (!r || !r->error.empty()) {
      std::fprintf(stderr, "client read failed: %s\n", r ? r->error.c_str() : "timed out");
      cleanup();
      return 1;
    }
    last = *r;
    client_times.push_back(r->seconds);

    auto t0 = Clock::now();
    if (sh("timeout 300 docker logs -t " + name + " >/dev/null 2>&1") != 0) {
      std::fprintf(stderr, "docker logs failed\n");
      cleanup();
      return 1;
    }
    cli_times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }

  // The decoder alone: the same items framed again and fed in 64 KiB pieces.
  std::string framed;
  framed.reserve(last.bytes + 8 * items.size());
  for (const auto& it : items) {
    auto n = static_cast<std::uint32_t>(it.size());
    const char header[8] = {1,
                            0,
                            0,
                            0,
                            static_cast<char>(n >> 24),
                            static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    framed.append(header, 8);
    framed.append(it);
  }
  std::vector<double> decode_times;
  for (int round = 0; round < rounds; ++round) {
    FrameDecoder decoder;
    std::deque<std::string> out;
    std::size_t count = 0;
    auto t0 = Clock::now();
    for (std::size_t pos = 0; pos < framed.size(); pos += 65536) {
      decoder.feed(std::string_view(framed).substr(pos, 65536), out);
      count += out.size();
      out.clear();
    }
    decode_times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (count != items.size()) std::fprintf(stderr, "decoder gave %zu items of %zu\n", count, items.size());
  }
  cleanup();

  std::printf("log of `seq 1 %ld` with time stamps: %zu lines, %.1f MB (payload), median of %d rounds\n", lines,
              last.items, last.bytes / 1e6, rounds);
  double c = median(client_times), d = median(cli_times), k = median(decode_times);
  line("client log stream (engine + HTTP)", last.items, last.bytes, c);
  line("docker logs -t > /dev/null", last.items, last.bytes, d);
  line("frame decoder alone (in memory)", last.items, last.bytes, k);
  std::printf("client CPU time while reading:      %9.3f s  (%.0f ns per line)\n", median(client_cpu),
              median(client_cpu) / last.items * 1e9);
  std::printf("client / docker logs throughput ratio: %.2f\n", d / c);
  return 0;
}
