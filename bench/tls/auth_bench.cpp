// The client's cost of one authentication call (a fresh connection, TLS handshake with the
// certificate checks, POST, answer) with TLS session resumption on and off, against the
// cloud double. Blocks of calls of the two kinds take turns, so a change of the machine's
// load touches both alike. Prints figures; never fails on them.
//
//   bench_tls_auth API_URL [CALLS_PER_BLOCK [BLOCKS]]     (SSL_CERT_FILE: the double's CA)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http_client.hpp"
#include "net/transport.hpp"

using namespace quillon;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Totals {
  double cpu = 0, wall = 0;
  int calls = 0, failed = 0;
};

Task<void> block(std::string url, int calls, Totals& totals) {
  const double cpu0 = cpu_seconds();
  const auto wall0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url + "/agent/authenticate";
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.body = R"({"agentId":"agent-1","agentSecret":"secret-1","agentVersion":"1.0.0","architecture":"arm64",)"
               R"("deviceInfo":"Linux bench\n","kernelConfig":"","machineId":"0","operatingSystem":"linux"})";
    req.timeout = std::chrono::seconds(30);
    auto res = co_await net::http_request(std::move(req));
    if (!res || res->status != 200) ++totals.failed;
  }
  totals.cpu += cpu_seconds() - cpu0;
  totals.wall += std::chrono::duration<double>(Clock::now() - wall0).count();
  totals.calls += calls;
}

Task<void> run(std::string url, int calls, int blocks, Totals& on, Totals& off) {
  // One call of each kind first: the roots are read and the first session kept.
  net::detail::set_session_resumption(true);
  Totals warm;
  co_await block(url, 2, warm);
  for (int b = 0; b < blocks; ++b) {
    net::detail::set_session_resumption(true);
    co_await block(url, calls, on);
    net::detail::set_session_resumption(false);
    co_await block(url, calls, off);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s API_URL [CALLS_PER_BLOCK [BLOCKS]]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int calls = argc > 2 ? std::atoi(argv[2]) : 50;
  const int blocks = argc > 3 ? std::atoi(argv[3]) : 4;
  Totals on, off;
  asio::io_context io(1);
  asio::co_spawn(io, run(url, calls, blocks, on, off), [](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "the bench ended with an exception\n");
  });
  io.run();
  auto print = [](const char* what, const Totals& t) {
    std::printf("%-22s %5d calls  client CPU %.3f ms/call  wall %.3f ms/call  failed %d\n", what, t.calls,
                t.calls ? 1e3 * t.cpu / t.calls : 0.0, t.calls ? 1e3 * t.wall / t.calls : 0.0, t.failed);
  };
  print("resumption on", on);
  print("resumption off", off);
  return 0;
}
