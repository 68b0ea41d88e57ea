#include "net/resolver.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net_test_support.hpp"

namespace quillon::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A name server on 127.0.0.1 (UDP, a port of its own): names under "answer.test" get the
// address 127.0.0.7 (no IPv6 address), names under "silent.test" get nothing at all, and
// every other name is unknown. It counts the questions per name.
class FakeNameServer {
 public:
  FakeNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot bind the fake name server");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNameServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  unsigned short port() const { return port_; }
  int questions(const std::string& name) {
    std::lock_guard lk(m_);
    return asked_[name];
  }
  int all_questions() {
    std::lock_guard lk(m_);
    int n = 0;
    for (auto& [name, count] : asked_) n += count;
    return n;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      // The question: labels from byte 12, then type and class.
      std::string name;
      std::size_t i = 12;
      while (i < static_cast<std::size_t>(n) && q[i] != 0) {
        const std::size_t len = q[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q) + i + 1, std::min(len, static_cast<std::size_t>(n) - i - 1));
        i += len + 1;
      }
      const std::size_t question_end = i + 5;
      if (question_end > static_cast<std::size_t>(n)) continue;
      const int type = (q[i + 1] << 8) | q[i + 2];
      {
        std::lock_guard lk(m_);
        ++asked_[name];
      }
      if (name.ends_with("silent.test")) continue;
      const bool known = name.ends_with("answer.test");
      std::string r(reinterpret_cast<const char*>(q), question_end);
      r[2] = static_cast<char>(0x81);                 // an answer, recursion desired
      r[3] = static_cast<char>(known ? 0x80 : 0x83);  // recursion available; NXDOMAIN when unknown
      r[4] = 0, r[5] = 1;                             // one question
      r[6] = 0, r[7] = (known && type == 1) ? 1 : 0;  // answers
      r[8] = r[9] = r[10] = r[11] = 0;
      if (known && type == 1) {
        const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 7};
        r.append(reinterpret_cast<const char*>(answer), sizeof answer);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, int> asked_;
  std::thread thread_;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillon-resolver-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // c-ares's own retries are long here, so only the deadline or a cancellation ends a
    // lookup of a silent name in a test's time.
    std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.1\noptions ndots:1 timeout:30 attempts:5\n";
    write_hosts("127.0.0.9 pinned.test\n");
    setenv("CARES_HOSTS", (dir_ / "hosts").c_str(), 1);
    options_.resolv_conf = (dir_ / "resolv.conf").string();
    options_.dns_port = server_.port();
    options_.hosts_from_environment = true;
  }
  void TearDown() override {
    unsetenv("CARES_HOSTS");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write_hosts(const std::string& text) { std::ofstream(dir_ / "hosts") << text; }

  Expected<Endpoints, std::string> lookup(std::string host, std::optional<Clock::time_point> deadline = std::nullopt) {
    auto out = testing::run_bounded(io_, resolve_host(std::move(host), "8443", deadline, options_), 60s);
    if (!out) return unexpected(std::string("test bound passed: the lookup hung"));
    return std::move(*out);
  }

  static std::string first_address(const Expected<Endpoints, std::string>& r) {
    if (!r) return "error: " + r.error();
    return r->empty() ? "none" : r->front().address().to_string();
  }

  FakeNameServer server_;
  fs::path dir_;
  LookupOptions options_;
  asio::io_context io_;
};

TEST_F(ResolverTest, AddressesHostsFileAndNameServerAnswer) {
  struct Case {
    std::string host;
    std::string address;
    bool asks_server;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", false},
      {"pinned.test", "127.0.0.9", false},  // the hosts file comes first, as for getaddrinfo
      {"www.answer.test", "127.0.0.7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const int before = server_.all_questions();
    auto r = lookup(c.host);
    EXPECT_EQ(first_address(r), c.address);
    if (r) {
      EXPECT_EQ(r->front().port(), 8443);
    }
    EXPECT_EQ(server_.all_questions() > before, c.asks_server);
  }

  auto unknown = lookup("nothing.test");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("cannot resolve nothing.test"), std::string::npos) << unknown.error();
}

TEST_F(ResolverTest, AnEditedHostsFileCountsFromTheNextLookup) {
  EXPECT_EQ(first_address(lookup("pinned.test")), "127.0.0.9");
  write_hosts("127.0.0.10 pinned.test\n127.0.0.11 late.silent.test\n");
  EXPECT_EQ(first_address(lookup("pinned.test")), "127.0.0.10");
  // A name whose server stays silent resolves at once once the hosts file names it.
  EXPECT_EQ(first_address(lookup("late.silent.test", Clock::now() + 20s)), "127.0.0.11");
}

// The fault this guards against: lookups that take turns on one thread, so one silent
// name holds every later lookup (addresses included) past all their deadlines.
TEST_F(ResolverTest, ASilentNameEndsAtItsDeadlineWithoutHoldingOtherLookups) {
  const auto started = Clock::now();
  std::optional<Expected<Endpoints, std::string>> silent, answered, address;
  std::optional<Clock::time_point> silent_end, answered_end, address_end;
  auto run = [&](std::string host, std::optional<Clock::time_point> deadline,
                 std::optional<Expected<Endpoints, std::string>>& out,
                 std::optional<Clock::time_point>& end) -> Task<void> {
    out = co_await resolve_host(std::move(host), "443", deadline, options_);
    end = Clock::now();
  };
  asio::co_spawn(asio::make_strand(io_), run("a.silent.test", started + 1500ms, silent, silent_end), asio::detached);
  asio::co_spawn(asio::make_strand(io_), run("b.answer.test", started + 30s, answered, answered_end), asio::detached);
  asio::co_spawn(asio::make_strand(io_), run("10.1.2.3", std::nullopt, address, address_end), asio::detached);
  io_.run_for(60s);

  ASSERT_TRUE(silent && answered && address) << "a lookup hung";
  ASSERT_FALSE(*silent);
  EXPECT_NE(silent->error().find("timed out"), std::string::npos) << silent->error();
  EXPECT_GE(*silent_end - started, 1500ms);
  EXPECT_EQ(first_address(*answered), "127.0.0.7");
  EXPECT_EQ(first_address(*address), "10.1.2.3");
  EXPECT_LT(*answered_end, *silent_end);
  EXPECT_LT(*address_end, *silent_end);
  EXPECT_GE(server_.questions("a.silent.test"), 1);
}

TEST_F(ResolverTest, ACancelledCallerEndsItsLookupAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  auto race = [this]() -> Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto outcome = co_await (resolve_host("c.silent.test", "443", std::nullopt, options_) ||
                             timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(outcome.index());
  };
  // c-ares alone would go on asking for minutes here (30 s per try, five tries).
  auto winner = testing::run_bounded(io_, race(), 60s);
  ASSERT_TRUE(winner) << "the lookup held its cancelled caller";
  EXPECT_EQ(*winner, 1);
}

}  // namespace
}  // namespace quillon::net::detail
