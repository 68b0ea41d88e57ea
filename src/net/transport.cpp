#include "net/transport.hpp"

#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

namespace quillon::net::detail {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// TCP keep-alive timing: a peer that has gone silent is probed after a minute without
// traffic and given up after six unanswered probes ten seconds apart, so a request
// without a time-out of its own ends within a few minutes of losing its peer.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

void enable_keep_alive(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::socket::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveIdleSeconds), ignored);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveIntervalSeconds), ignored);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(kKeepAliveProbes), ignored);
#endif
}

// OpenSSL fills a certificate's extension cache (key identifiers, constraints) on first use:
// the filling thread holds the certificate's lock, but a reader that finds the cache flag set
// reads the fields without it, so two first handshakes on two workers race on the trusted
// roots. Filling every loaded root here, before the context is shared, leaves them read-only.
void fill_certificate_caches(ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (store == nullptr) return;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr)
      X509_check_purpose(cert, -1, 0);
  }
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Expected<std::shared_ptr<ssl::context>, std::string> client_tls_context() {
  static std::mutex m;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard lk(m);
  if (shared) return shared;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) ctx->set_default_verify_paths(ec);
    if (ec) return unexpected("TLS set-up failed: " + ec.message());
    fill_certificate_caches(*ctx);
    shared = std::move(ctx);
    return shared;
  } catch (const std::exception& e) {
    return unexpected(std::string("TLS set-up failed: ") + e.what());
  }
}

std::string describe(const error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr && ec.category() == asio::error::get_ssl_category()) {
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(result);
    }
  }
  return text;
}

Task<Status> connect_tcp(beast::tcp_stream& stream, const Url& url) {
  tcp::resolver resolver(stream.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
  if (rec) co_return unexpected("cannot resolve " + url.host + ": " + describe(rec));
  auto [cec, endpoint] = co_await stream.async_connect(results, use_tuple);
  (void)endpoint;
  if (cec) co_return unexpected("cannot connect to " + url.host + " port " + url.port + ": " + describe(cec));
  enable_keep_alive(stream.socket());
  co_return Status{};
}

Task<Status> tls_handshake(TlsStream& stream, const Url& url) {
  SSL* ssl = stream.native_handle();
  // Addresses are not sent as server names (only host names are allowed there).
  if (!is_ip_address(url.host) && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1)
    co_return unexpected(std::string("TLS set-up failed: cannot set the server name"));

  error_code ec;
  stream.set_verify_mode(ssl::verify_peer, ec);
  if (ec) co_return unexpected("TLS set-up failed: " + ec.message());
  const bool address = is_ip_address(url.host);
  stream.set_verify_callback(
      [check = ssl::host_name_verification(url.host), address](bool preverified, ssl::verify_context& ctx) {
        if (check(preverified, ctx)) return true;
        // Record why the leaf was refused, so the error says more than "verify failed".
        X509_STORE_CTX* store = ctx.native_handle();
        if (preverified && X509_STORE_CTX_get_error(store) == X509_V_OK)
          X509_STORE_CTX_set_error(store, address ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        return false;
      },
      ec);
  if (ec) co_return unexpected("TLS set-up failed: " + ec.message());

  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return unexpected("TLS handshake with " + url.host + " failed: " + describe(hec, ssl));
  co_return Status{};
}

}  // namespace quillon::net::detail
