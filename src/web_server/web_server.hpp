#pragma once
// The device's local web server: the embedded page, the app directory built from
// container labels ("/apps") and the cloud connection state ("/state"), over HTTP/1.1
// and cleartext HTTP/2 (prior knowledge) on one port.
//
// Nothing is read from the file system: static files come from the embedded tree.
// An "/apps" request lists the running containers and reads the configuration file
// again, or shares the listing another request started and that is still under way;
// every "/state" request reads the connection-mode cell at that moment.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "docker/client.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"
#include "web_server/embedded.hpp"

namespace quillon::web_server {

inline constexpr std::string_view kTarget = "quillon::web_server";

// One request as the router sees it, whatever the protocol it came in on.
struct Request {
  std::string method;  // not examined by the router; kept for HEAD handling by the transports
  std::string target;  // the request target as received: "/state?x=1", "http://host/apps", ...
};

class Response {
 public:
  Response() = default;
  // A body the response owns.
  static Response owned(unsigned status, std::string body, std::optional<std::string_view> content_type = {});
  // A body that outlives every response (the embedded files, string literals).
  static Response borrowed(unsigned status, std::string_view body, std::optional<std::string_view> content_type = {});
  // A body shared with other responses (one "/apps" answer sent on many streams).
  static Response shared(unsigned status, std::shared_ptr<const std::string> body,
                         std::optional<std::string_view> content_type = {});

  unsigned status = 200;
  std::optional<std::string_view> content_type;  // always a static text
  std::string_view body() const;

 private:
  std::variant<std::string, std::string_view, std::shared_ptr<const std::string>> body_;
};

// One app tile, from a container's "cvn.app." labels.
struct AppInfo {
  std::string app_icon;  // "cvn.app.appIcon", passed through; "none" when absent
  std::string app_url;   // "cvn.app.appUrl"
  bool is_visible = false;
  std::string name;  // "cvn.app.appName"; "Unnamed" when absent
  bool operator==(const AppInfo&) const = default;
};

// Nothing when the map is empty or lacks "cvn.app.appUrl" or "cvn.app.isVisible".
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// The path of a request target: query (and fragment) removed; for an absolute-form
// target ("http://host/x") the part after the authority ("/" when empty).
std::string_view request_path(std::string_view target);

// Content type from the part of the path after its last "." (case-sensitive).
std::string_view content_type_for(std::string_view path);

// The embedded tree, looked up component by component: empty components (doubled or
// trailing slashes) are ignored, "." and ".." are ordinary names and match nothing.
class FileTree {
 public:
  explicit FileTree(std::span<const EmbeddedFile> files);
  const EmbeddedFile* find(std::string_view relative_path) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
  std::map<std::string, const EmbeddedFile*, std::less<>> index_;
};

// Bounds that keep slow, stalled, oversized or too many clients from holding resources.
// Every time limit is absolute: bytes trickling in never move a deadline.
struct Limits {
  // From the moment a connection (or a keep-alive connection) waits for a request
  // until that request's header is complete. Also covers the HTTP/2 preface, and so
  // bounds how long an idle keep-alive connection stays open.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // From the end of a request's header until its whole body has arrived.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // The longest a single write may take.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // An HTTP/2 connection is closed this long after its last answered request (or its
  // start) unless a request is being answered. Frames that start no request (PING,
  // SETTINGS, WINDOW_UPDATE, ...) do not count.
  std::chrono::milliseconds h2_idle_timeout{std::chrono::seconds(60)};
  // The longest the answer to "/apps" may take, waiting for an engine call included; then
  // it fails as any engine failure does (500). An HTTP/1.1 request not answered a second
  // after it (e.g. "/state" behind a stuck lock) ends its connection.
  std::chrono::milliseconds route_timeout{std::chrono::seconds(10)};
  // Above this many bytes of "/apps" answers held at once (being sent, or waiting for a
  // slow client; an answer sent on many streams counts once), a request is answered with
  // the newest answer still held instead of a new listing, so clients that do not read
  // cannot make the server build more. Not a cap on one answer: a device whose apps carry
  // icons of many MiB still gets a fresh listing whenever fewer bytes are held.
  std::size_t apps_answer_bytes = 32 * 1024 * 1024;
  // HTTP/2: the streams of one connection that may be answering "/apps" (waiting for the
  // listing or sending its answer) at once; further "/apps" streams are refused
  // (RST_STREAM REFUSED_STREAM). A page asks one at a time, every 3 s.
  std::uint32_t h2_apps_streams_per_connection = 4;
  // Connections served at once; further clients wait in the listen backlog.
  // 0: derived from the process's descriptor limit and the machine's memory
  // (max_connections_for).
  std::size_t max_connections = 0;
  // Request line plus header fields (HTTP/1.1); larger requests get 431. A browser's
  // real request, cookies included, stays within a few KiB.
  std::size_t header_limit = 16 * 1024;
  std::uint32_t h2_max_concurrent_streams = 100;
  // HTTP/2: the largest header list of one request (advertised as
  // SETTINGS_MAX_HEADER_LIST_SIZE, counted as there: name, value and 32 per field); a
  // stream over it is reset.
  std::uint32_t h2_max_header_list = 16 * 1024;
  // HTTP/2: the request bytes kept for the streams a connection has open (their :path
  // and :method, until the stream closes). A stream that would take the connection over
  // it is refused (RST_STREAM REFUSED_STREAM): many streams with long paths, sent for a
  // few bytes each through one HPACK entry, cannot hold more than this.
  std::size_t h2_stream_bytes_per_connection = 32 * 1024;
  // "File not found" lines written in a second; one line then counts those left out.
  unsigned not_found_lines_per_second = 5;
  // Streams a client may reset (or have refused) in a burst, and per second after
  // that; a client resetting faster gets GOAWAY and the connection closes.
  std::uint32_t h2_reset_burst = 200;
  std::uint32_t h2_resets_per_second = 100;
};

// Connections to serve at once under a descriptor limit of `nofile` on a machine with
// `memory` bytes of RAM: at most half of the descriptor table, always keeping at least
// kReservedDescriptors for the rest of the agent (configuration reads, Docker sockets,
// cloud calls, channels); at most as many as kConnectionMemory each fit in a
// sixteenth of the RAM; at most kMaxConnections; never fewer than 4.
inline constexpr std::uint64_t kReservedDescriptors = 128;
inline constexpr std::size_t kMaxConnections = 512;
// What one connection may hold at worst under the bounds above (header buffer, HTTP/2
// session with its streams' request bytes, read and write buffers), rounded up.
inline constexpr std::uint64_t kConnectionMemory = 128 * 1024;
std::size_t max_connections_for(std::uint64_t nofile, std::uint64_t memory);
// The same for the process's current soft RLIMIT_NOFILE and the machine's RAM.
std::size_t max_connections_for_process();

using DockerConnect = std::function<Expected<std::shared_ptr<docker::Client>, std::string>()>;

struct WebServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 80;  // 0: any free port (see WebServer::bind)
  std::string config_path{parts::config::kConfigPath};
  DockerConnect docker;                                // empty: docker::Client::from_env
  std::optional<std::span<const EmbeddedFile>> files;  // empty: embedded_files()
  Limits limits;
};

// A handle: copies share one server.
class WebServer {
 public:
  explicit WebServer(parts::cc::ModeCell mode, WebServerOptions options = {});

  // Opens the listening socket (once; later calls return the same port).
  Expected<std::uint16_t, std::string> bind(asio::any_io_executor ex);

  // Binds (unless bind() ran) and serves until the listener fails; then logs
  // "Web server error: {error}" and returns. Each connection gets a task of its own.
  Task<void> start() const;

  // Always a complete response.
  Task<Response> handle_request(Request request) const;

  // The apps document as compact JSON, or the error text.
  Task<Expected<std::string, std::string>> get_visible_apps_json() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillon::web_server
