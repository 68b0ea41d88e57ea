#pragma once
// Connection set-up shared by the HTTP and WebSocket clients. Private to src/net: it
// brings in Beast and Asio's TLS layer, so no header outside this folder includes it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/url.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::net::detail {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The client TLS context: peers are checked against the system's trusted roots
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured). Made on first use, then shared.
Expected<std::shared_ptr<ssl::context>, std::string> client_tls_context();

// A new client TLS context like the shared one. The roots of the bundle file are parsed
// only when a handshake needs them (the store starts without them).
Expected<std::shared_ptr<ssl::context>, std::string> make_client_tls_context();

// Resolves the URL's host (resolver.hpp: the lookup ends at `deadline`, or when the caller
// is cancelled), connects to the resolved addresses in order and turns on TCP keep-alive.
// The error is readable text.
Task<Status> connect_tcp(beast::tcp_stream& stream, const Url& url,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Sends the server name (for host names, not addresses), makes the handshake verify the
// peer's chain and that its certificate names the URL's host (or IP address), offers the
// last session kept for the URL's host and port, and runs the TLS client handshake. The
// contexts made here keep the sessions of their connections per host and port.
Task<Status> tls_handshake(TlsStream& stream, const Url& url);

// Turns the resumption of TLS sessions on (the default) or off, process-wide (benchmarks).
// Off, handshakes offer no session and keep none.
void set_session_resumption(bool on);

// Readable text of an error code; for TLS failures the certificate check's own reason
// is added when there is one.
std::string describe(const error_code& ec, SSL* ssl = nullptr);

}  // namespace quillon::net::detail
