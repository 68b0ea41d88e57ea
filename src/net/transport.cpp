#include "net/transport.hpp"

#include "net/resolver.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>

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
// roots. Filling every root in the store here, before the context is shared, leaves them
// read-only; the roots read on demand later are filled before they enter the store.
void fill_certificate_caches(ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (store == nullptr) return;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr)
      X509_check_purpose(cert, -1, 0);
  }
}

// The trusted roots of the bundle file (SSL_CERT_FILE, else OpenSSL's default file), read on
// demand. A device's bundle holds about 150 roots, some 900 KiB once parsed, and the agent
// talks to one or two of them. At start the file is read once and only each certificate's
// subject-name hash and place in the file are kept; when a handshake looks for an issuer that
// is not in the store yet, the certificates with that name's hash are parsed and added to
// the store (later lookups find them there). Every root of the file stays trusted.
class RootBundle {
 public:
  explicit RootBundle(std::string path) : path_(std::move(path)) { index(); }

  // The certificates of the file whose subject is `name`, parsed, extension caches filled.
  std::vector<X509*> find(const X509_NAME* name) {
    std::vector<X509*> found;
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok == 0) return found;
    std::lock_guard lk(m_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool stale = false;
      for (const auto& [h, offset] : entries_) {
        if (h != hash) continue;
        X509* cert = read_at(offset);
        if (cert == nullptr || X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok) != hash) {
          X509_free(cert);
          stale = true;  // the file was rewritten since it was indexed
          break;
        }
        if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
          // Filled before the store shares it, as for the roots loaded up front.
          X509_check_purpose(cert, -1, 0);
          found.push_back(cert);
        } else {
          X509_free(cert);  // another name with the same hash
        }
      }
      if (!stale) break;
      for (X509* cert : found) X509_free(cert);
      found.clear();
      index();
    }
    ERR_clear_error();
    return found;
  }

 private:
  void index() {
    entries_.clear();
    BIO* bio = BIO_new_file(path_.c_str(), "r");
    if (bio != nullptr) {
      for (;;) {
        const long offset = BIO_tell(bio);
        X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        int ok = 0;
        const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
        if (ok != 0 && offset >= 0) entries_.emplace_back(hash, offset);
        X509_free(cert);
      }
      BIO_free(bio);
    }
    ERR_clear_error();  // the end of the file reads as an error
  }

  X509* read_at(long offset) const {
    BIO* bio = BIO_new_file(path_.c_str(), "r");
    if (bio == nullptr) return nullptr;
    X509* cert = BIO_seek(bio, offset) == 0 ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
  }

  const std::string path_;
  std::mutex m_;
  std::vector<std::pair<unsigned long, long>> entries_;  // subject-name hash, offset in the file
};

// The store asks its lookups for a subject it does not hold. Like OpenSSL's own lookups,
// `ret` gets the store's copy without a reference of its own (the caller takes one).
int find_in_bundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* bundle = static_cast<RootBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || bundle == nullptr || store == nullptr || name == nullptr) return 0;
  auto certs = bundle->find(name);
  if (certs.empty()) return 0;
  for (X509* cert : certs) {
    X509_STORE_add_cert(store, cert);  // a copy another handshake added first is kept instead
    X509_free(cert);
  }
  ERR_clear_error();
  int found = 0;
  if (X509_STORE_lock(store) == 1) {
    X509_OBJECT* obj = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = obj != nullptr ? X509_OBJECT_get0_X509(obj) : nullptr;
    if (cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1) {
      X509_free(cert);
      found = 1;
    }
    X509_STORE_unlock(store);
  }
  return found;
}

void free_bundle(X509_LOOKUP* lookup) { delete static_cast<RootBundle*>(X509_LOOKUP_get_method_data(lookup)); }

X509_LOOKUP_METHOD* bundle_lookup_method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("trusted roots read on demand");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, find_in_bundle);
      X509_LOOKUP_meth_set_free(m, free_bundle);
    }
    return m;
  }();
  return method;
}

// The system's trusted roots, as OpenSSL's default paths give them (the bundle file, the
// hashed certificate directory and the default store, SSL_CERT_FILE and SSL_CERT_DIR
// honoured), with the bundle read on demand.
bool add_trusted_roots(X509_STORE* store) {
  if (store == nullptr || bundle_lookup_method() == nullptr) return false;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  std::string path = file != nullptr && *file != '\0' ? file : X509_get_default_cert_file();
  X509_LOOKUP* bundle = X509_STORE_add_lookup(store, bundle_lookup_method());
  if (bundle == nullptr) return false;
  auto owned = std::make_unique<RootBundle>(std::move(path));
  if (X509_LOOKUP_set_method_data(bundle, owned.get()) != 1) return false;
  owned.release();
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()); dir != nullptr)
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()); uri != nullptr)
    X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
  ERR_clear_error();
  return true;
}

// TLS session resumption. Every call still makes its own connection and handshake, but the
// handshake may resume the last session of the same host and port (a TLS 1.3 ticket or a
// TLS 1.2 session), which spares the transfer and check of the certificate chain and the
// server's signature. Sessions are kept per client context and per host and port, and are
// offered to that host and port only. OpenSSL hands a session over only from a handshake that
// verified the peer (chain and host name); a server that refuses the session answers with a
// full handshake, which verifies both again, so a changed certificate is checked in full.
std::atomic<bool> resumption_on{true};

// Sessions kept per host and port: a server sends two tickets per handshake, and a few calls
// to one host may start at once.
constexpr std::size_t kSessionsPerPeer = 4;
// Hosts and ports with sessions: the cloud's few hosts and every channel's (at most 256).
constexpr std::size_t kSessionPeers = 512;

class SessionCache {
 public:
  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache() {
    for (auto& [peer, sessions] : peers_)
      for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
  }

  // The newest session of `peer` (the caller owns one reference), or nullptr. A TLS 1.3
  // ticket is handed out once (RFC 8446, C.4); a TLS 1.2 session stays for the next call.
  SSL_SESSION* take(const std::string& peer) {
    std::lock_guard lk(m_);
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.empty()) return nullptr;
    SSL_SESSION* s = it->second.back();
    if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
      it->second.pop_back();
      if (it->second.empty()) peers_.erase(it);
    } else {
      SSL_SESSION_up_ref(s);
    }
    return s;
  }

  // Keeps `session` for `peer`, taking over its reference.
  void put(const std::string& peer, SSL_SESSION* session) {
    std::lock_guard lk(m_);
    if (peers_.size() >= kSessionPeers && !peers_.contains(peer)) {
      auto victim = peers_.begin();  // any other peer: the cloud's own come back within seconds
      for (SSL_SESSION* s : victim->second) SSL_SESSION_free(s);
      peers_.erase(victim);
    }
    auto& sessions = peers_[peer];
    const int version = SSL_SESSION_get_protocol_version(session);
    // A TLS 1.2 session replaces the older ones; tickets of another version go.
    for (auto i = sessions.begin(); i != sessions.end();) {
      if (version < TLS1_3_VERSION || SSL_SESSION_get_protocol_version(*i) != version) {
        SSL_SESSION_free(*i);
        i = sessions.erase(i);
      } else {
        ++i;
      }
    }
    sessions.push_back(session);
    while (sessions.size() > kSessionsPerPeer) {
      SSL_SESSION_free(sessions.front());
      sessions.pop_front();
    }
  }

 private:
  std::mutex m_;
  std::map<std::string, std::deque<SSL_SESSION*>> peers_;
};

// Where a context finds its cache. The cache belongs to the context's owner (ClientContext),
// not to OpenSSL: at exit OpenSSL's own clean-up may run before the last owner lets go.
int session_cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The "port/host" a connection's sessions belong to (the port has digits only).
int session_peer_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return index;
}

SessionCache* session_cache_of(SSL* ssl) {
  const int index = session_cache_index();
  return index < 0 ? nullptr : static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index));
}

// OpenSSL's new-session callback: at the end of a TLS 1.2 handshake, and for each TLS 1.3
// ticket the server sends after its handshake. The cache keeps a copy: OpenSSL marks the
// connection's own session as not resumable when the connection is dropped without a TLS
// shutdown, which is how every call ends once its answer is read. Returns 0: OpenSSL keeps
// its own.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  SessionCache* cache = session_cache_of(ssl);
  const int index = session_peer_index();
  auto* peer = index < 0 ? nullptr : static_cast<std::string*>(SSL_get_ex_data(ssl, index));
  if (cache == nullptr || peer == nullptr || !resumption_on.load(std::memory_order_relaxed)) return 0;
  if (SSL_SESSION_is_resumable(session) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session); copy != nullptr) cache->put(*peer, copy);
  return 0;
}

// A client context and its session cache, which live and go together.
struct ClientContext {
  ClientContext() : context(ssl::context::tls_client) {}
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;
  ~ClientContext() {
    // Connections still holding the OpenSSL context find no cache from here on.
    if (const int index = session_cache_index(); index >= 0)
      SSL_CTX_set_ex_data(context.native_handle(), index, nullptr);
  }

  bool enable_session_cache() {
    SSL_CTX* ctx = context.native_handle();
    const int index = session_cache_index();
    if (index < 0 || SSL_CTX_set_ex_data(ctx, index, &cache) != 1) return false;
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    return true;
  }

  SessionCache cache;  // declared first: it outlives the context
  ssl::context context;
};

// Names the connection's host and port and offers the last session kept for them.
void offer_session(SSL* ssl, const Url& url) {
  SessionCache* cache = session_cache_of(ssl);
  const int index = session_peer_index();
  if (cache == nullptr || index < 0) return;
  auto peer = std::make_unique<std::string>(url.port + "/" + url.host);
  if (SSL_set_ex_data(ssl, index, peer.get()) != 1) return;
  const std::string& key = *peer.release();
  if (!resumption_on.load(std::memory_order_relaxed)) return;
  if (SSL_SESSION* s = cache->take(key); s != nullptr) {
    SSL_set_session(ssl, s);  // takes a reference of its own
    SSL_SESSION_free(s);
  }
  ERR_clear_error();
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Expected<std::shared_ptr<ssl::context>, std::string> make_client_tls_context() {
  try {
    auto owner = std::make_shared<ClientContext>();
    std::shared_ptr<ssl::context> ctx(owner, &owner->context);
    error_code ec;
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return unexpected("TLS set-up failed: " + ec.message());
    if (!add_trusted_roots(SSL_CTX_get_cert_store(ctx->native_handle())))
      return unexpected(std::string("TLS set-up failed: cannot read the trusted roots"));
    fill_certificate_caches(*ctx);
    if (!owner->enable_session_cache()) return unexpected(std::string("TLS set-up failed: cannot keep sessions"));
    return ctx;
  } catch (const std::exception& e) {
    return unexpected(std::string("TLS set-up failed: ") + e.what());
  }
}

Expected<std::shared_ptr<ssl::context>, std::string> client_tls_context() {
  static std::mutex m;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard lk(m);
  if (shared) return shared;
  auto made = make_client_tls_context();
  if (made) shared = *made;
  return made;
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

Task<Status> connect_tcp(beast::tcp_stream& stream, const Url& url,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto found = co_await resolve_host(url.host, url.port, deadline);
  if (!found) co_return unexpected(found.error());
  auto [cec, endpoint] = co_await stream.async_connect(*found, use_tuple);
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

  offer_session(ssl, url);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return unexpected("TLS handshake with " + url.host + " failed: " + describe(hec, ssl));
  co_return Status{};
}

void set_session_resumption(bool on) { resumption_on.store(on, std::memory_order_relaxed); }

}  // namespace quillon::net::detail
