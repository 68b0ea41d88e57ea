#pragma once
// Name lookups that end at a deadline and never wait for one another. Private to src/net
// (and its tests).
//
// Each lookup runs on a c-ares resolver of its own, driven from the io_context: its sockets
// are watched by the reactor and its retries by a timer, so a lookup holds no thread, two
// lookups share nothing, and giving one up at its deadline (or when its caller is cancelled)
// destroys its resolver and with it every query in flight. The resolver reads the hosts
// file, /etc/nsswitch.conf and /etc/resolv.conf (servers, search domains, options) afresh
// for every lookup, as getaddrinfo does, so an edited file counts from the next lookup on.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::net::detail {

struct LookupOptions {
  // A resolver configuration to read instead of /etc/resolv.conf (tests); empty: the system's.
  std::string resolv_conf{};
  // The port the name servers are asked on instead of 53 (tests); 0: 53.
  unsigned short dns_port = 0;
  // Read the hosts file that the environment variable CARES_HOSTS names (tests).
  bool hosts_from_environment = false;
};

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// The TCP endpoints of `host` at the numeric `port`, in the order to try them. An IP address
// is taken as it is and never reaches a resolver. A name fails at `deadline` ("timed out"),
// and the lookup ends at once when the awaiting coroutine is cancelled (awaitable operators,
// cancellation slots). Awaited from a strand or a single-threaded io_context. The error is
// readable text naming the host.
Task<Expected<Endpoints, std::string>> resolve_host(std::string host, std::string port,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                                    const LookupOptions& options);
// The same with the system's configuration. (No defaulted options: GCC 12 destroys the
// temporaries of a full-expression holding a co_await twice.)
Task<Expected<Endpoints, std::string>> resolve_host(std::string host, std::string port,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace quillon::net::detail
