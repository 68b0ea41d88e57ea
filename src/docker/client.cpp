// Docker Engine API client over the engine's Unix socket (see client.hpp).
#include "docker/client.hpp"

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "docker/log_decoder.hpp"
#include "docker/pull_progress.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace quillon::docker {

namespace beast = boost::beast;
namespace http = beast::http;
using stream_protocol = asio::local::stream_protocol;
using std::chrono::milliseconds;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxMajor = 1;
constexpr int kMaxMinor = 43;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr milliseconds kDefaultTimeout{120'000};
constexpr const char* kDefaultSocket = "/var/run/docker.sock";
// Largest line kept while waiting for its end: an image pull progress item (a longer one
// fails the pull), a log line of a TTY container or a log frame's payload (a longer one is
// handed out in pieces).
constexpr std::size_t kLineLimit = 1024 * 1024;

std::string answer_limit_text(std::size_t limit) {
  return "the Docker Engine's answer is larger than the limit of " + std::to_string(limit) + " bytes";
}

// ---------------------------------------------------------------------------
// Texts

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += "}";
        } else {
          out += ch;
        }
    }
  }
  out += "\"";
  return out;
}

DockerError client_error(std::string text) { return DockerError(0, std::move(text), false); }
DockerError stream_error(std::string text) { return DockerError(0, std::move(text), true); }

// The engine's JSON answers are read with the agent's nesting limit (a value nested deep
// enough would overflow a worker's stack when walked or written); text that does not
// parse, or nests deeper, gives a discarded value.
nlohmann::json parse_answer(std::string_view text) {
  auto j = util::parse_json(text);
  return j ? std::move(*j) : nlohmann::json(nlohmann::json::value_t::discarded);
}

// The engine's error answer: {"message": "..."}; anything else is kept as text.
DockerError server_error(int status, std::string_view body) {
  auto j = parse_answer(body);
  if (j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string()) return DockerError(status, it->get<std::string>(), false);
  }
  std::string text(body);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return DockerError(status, std::move(text), false);
}

bool success_status(int status) { return (status >= 200 && status < 300) || status == 304; }

// Every character but the unreserved ones (ALPHA DIGIT - . _ ~) is percent-encoded:
// "/", "?", "#", "&", "=", "+", "%" and spaces in a name stay part of it.
std::string enc(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// The engine's router cleans request paths and answers a redirect for a path that
// cleaning changes; a name whose decoded form has an empty, "." or ".." piece between
// slashes would be such a path. It can name no container.
bool routable_name(std::string_view name) {
  for (;;) {
    auto slash = name.find('/');
    auto piece = name.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

DockerError no_such_container(std::string_view name) {
  return DockerError(404, "No such container: " + std::string(name), false);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Removes every occurrence of `secret` from an error's text.
DockerError scrub(DockerError e, std::string_view secret) {
  if (secret.empty()) return e;
  std::string::size_type pos = 0;
  while ((pos = e.message.find(secret, pos)) != std::string::npos) {
    e.message.replace(pos, secret.size(), "********");
    pos += 8;
  }
  return e;
}

// "1.41" -> {1, 41}
std::optional<std::pair<int, int>> parse_version(std::string_view v) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int> {
    if (s.empty() || s.size() > 6) return std::nullopt;
    int n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  auto major = number(v.substr(0, dot));
  auto minor = number(v.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// ---------------------------------------------------------------------------
// Connection

// One connection to the engine. A watchdog closes the socket when the request's time
// limit passes; the pending operation then fails and the error says "timed out".
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(asio::any_io_executor ex) : socket(ex), timer(ex) {}

  void arm(std::optional<milliseconds> limit) {
    if (!limit) return;
    limit_ = limit;
    timer.expires_after(*limit);
    timer.async_wait([weak = weak_from_this()](ErrorCode ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timed_out = true;
        ErrorCode ignored;
        self->socket.close(ignored);
      }
    });
  }
  void disarm() { timer.cancel(); }

  DockerError failure(std::string_view what, ErrorCode ec) const {
    if (timed_out)
      return client_error("request to the Docker Engine timed out after " + std::to_string(limit_->count()) + " ms");
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message)
      return client_error(std::string(what) + ": the Docker Engine closed the connection");
    return client_error(std::string(what) + ": " + ec.message());
  }

  stream_protocol::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  bool timed_out = false;

 private:
  std::optional<milliseconds> limit_;
};

// Not an aggregate: see the note on aggregates in co_await expressions in client.hpp.
struct Request {
  Request(http::verb m, std::string t, std::optional<std::string> b = std::nullopt)
      : method(m), target(std::move(t)), body(std::move(b)) {}

  http::verb method = http::verb::get;
  std::string target;               // path and query, already encoded
  std::optional<std::string> body;  // JSON
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Answer {
  int status = 0;
  std::string body;
};

// Reads the body of a streamed answer piece by piece.
//
// A follow stream (a quiet program's log) mostly waits. When the socket has nothing to read,
// the reader gives its read buffers back and waits for the socket to become readable before
// it takes them again: an idle stream holds no buffer, a busy one keeps them between reads.
class BodyReader {
 public:
  BodyReader(std::shared_ptr<Connection> conn, std::unique_ptr<http::response_parser<http::buffer_body>> parser)
      : conn_(std::move(conn)), parser_(std::move(parser)) {}

  // The next piece of the body, valid until the next call; an empty piece when the body
  // has ended. Everything already received is parsed (many HTTP chunks at once) before
  // the socket is read again, and a piece is handed out as soon as there is one.
  Task<Result<std::string_view>> next_piece() {
    for (;;) {
      if (parser_->is_done()) co_return std::string_view{};
      if (conn_->buffer.size() > 0) {
        if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
        parser_->get().body().data = chunk_.get();
        parser_->get().body().size = kReadChunk;
        ErrorCode ec;
        auto used = parser_->put(conn_->buffer.data(), ec);
        conn_->buffer.consume(used);
        std::size_t got = kReadChunk - parser_->get().body().size;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more)
          co_return unexpected(client_error("invalid stream from the Docker Engine: " + ec.message()));
        if (got > 0) co_return std::string_view(chunk_.get(), got);
        if (!ec && used > 0) continue;  // parsed a chunk header or trailer: go on parsing
      }
      if (idle_limit_) conn_->arm(idle_limit_);
      if (!readable()) {
        release_buffers();
        auto [wec] = co_await conn_->socket.async_wait(stream_protocol::socket::wait_read, kAwait);
        if (wec) {
          if (idle_limit_) conn_->disarm();
          co_return unexpected(conn_->failure("reading a stream from the Docker Engine", wec));
        }
      }
      auto space = conn_->buffer.prepare(kReadChunk);
      auto [ec, n] = co_await conn_->socket.async_read_some(space, kAwait);
      if (idle_limit_) conn_->disarm();
      conn_->buffer.commit(n);
      if (ec == asio::error::eof) {
        ErrorCode eof_ec;
        parser_->put_eof(eof_ec);
        if (eof_ec) co_return unexpected(conn_->failure("reading a stream from the Docker Engine", ec));
        continue;
      }
      if (ec) co_return unexpected(conn_->failure("reading a stream from the Docker Engine", ec));
    }
  }

  std::string content_type() const { return std::string(parser_->get()[http::field::content_type]); }

  // From now on, a read that gets no byte within `limit` fails as timed out.
  void set_idle_limit(std::optional<milliseconds> limit) { idle_limit_ = limit; }

  // The body's length as the header announces it, if it does.
  std::optional<std::uint64_t> announced_length() const {
    auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

 private:
  // Bytes are waiting on the socket (or it cannot tell): read at once, no buffer release.
  bool readable() {
    ErrorCode ec;
    std::size_t n = conn_->socket.available(ec);
    return ec || n > 0;
  }

  // What is left in the read buffer is at most the start of a chunk header (a body is parsed
  // as it comes): it moves into a block of its own size.
  void release_buffers() {
    chunk_.reset();
    conn_->buffer.shrink_to_fit();
  }

  std::optional<milliseconds> idle_limit_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_;  // where the parser puts body bytes; kReadChunk long
};

// ---------------------------------------------------------------------------
// Log stream

class EngineLogStream final : public LogStream {
 public:
  // `stamped`: the log was asked for with time stamps; the later pieces of a long line then
  // start with the line's stamp.
  EngineLogStream(BodyReader reader, bool tty, bool stamped)
      : reader_(std::move(reader)), tty_(tty), stamped_(stamped), frames_(kLineLimit, stamped) {}

  Task<Result<std::optional<std::string>>> next() override {
    try {
      while (items_.empty()) {
        if (failed_) co_return unexpected(*failed_);
        if (ended_) co_return std::optional<std::string>{};
        auto piece = co_await reader_.next_piece();
        if (!piece) {
          failed_ = std::move(piece).error();
        } else if (piece->empty()) {
          ended_ = true;
          if (tty_) {
            if (auto rest = lines_.flush()) items_.push_back(std::move(*rest));
          } else if (frames_.mid_frame()) {
            failed_ = stream_error("the log stream ended inside a frame");
          }
        } else if (tty_) {
          feed_tty(*piece);
        } else if (!frames_.feed(*piece, items_)) {
          failed_ = stream_error(frames_.error());
        }
      }
      std::optional<std::string> item(std::move(items_.front()));
      items_.pop_front();
      co_return item;
    } catch (const std::exception& e) {
      failed_ = client_error(std::string("log stream failed: ") + e.what());
      co_return unexpected(*failed_);
    }
  }

 private:
  // A line longer than the limit (its "\n" not counted) is handed out in pieces of the
  // limit, so a program that never ends its line cannot make the agent hold it whole. In a
  // stamped log each later piece starts with the line's stamp, as for frames.
  void feed_tty(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stamp_due_) {
        lines_.feed(stamp_, items_);
        open_line_ = stamp_.size();
        stamp_due_ = false;
      }
      const std::size_t room = kLineLimit - open_line_;
      const auto nl = bytes.substr(0, room + 1).find('\n');
      if (nl != std::string_view::npos) {
        lines_.feed(bytes.substr(0, nl + 1), items_);
        bytes.remove_prefix(nl + 1);
        open_line_ = 0;
        stamp_.clear();
        continue;
      }
      const std::size_t n = std::min(room, bytes.size());
      lines_.feed(bytes.substr(0, n), items_);
      bytes.remove_prefix(n);
      open_line_ += n;
      if (open_line_ == kLineLimit) {
        if (auto rest = lines_.flush()) {
          if (stamped_ && stamp_.empty()) stamp_ = leading_stamp(*rest, FrameDecoder::kMaxStamp);
          items_.push_back(std::move(*rest));
        }
        open_line_ = 0;
        stamp_due_ = !stamp_.empty();
      }
    }
  }

  BodyReader reader_;
  bool tty_;
  bool stamped_;
  std::size_t open_line_ = 0;  // bytes of the TTY line not yet ended
  std::string stamp_;          // the stamp of the TTY line under way, once a piece of it is out
  bool stamp_due_ = false;     // the next byte of that line starts a piece
  FrameDecoder frames_;
  LineSplitter lines_;
  std::deque<std::string> items_;
  std::optional<DockerError> failed_;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Client

// The version prefix each engine socket answered with, shared by the clients of this
// process: every user builds its own client just before use, and asking the engine again
// for each would add a round trip to every command. A failed request forgets the socket's
// entry, so the next client asks again (the engine may have been restarted or replaced).
class KnownVersions {
 public:
  std::optional<std::string> find(const std::string& socket_path) {
    std::lock_guard lock(mutex_);
    auto it = prefixes_.find(socket_path);
    if (it == prefixes_.end()) return std::nullopt;
    return it->second;
  }
  void remember(const std::string& socket_path, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    prefixes_[socket_path] = prefix;
  }
  void forget(const std::string& socket_path) {
    std::lock_guard lock(mutex_);
    prefixes_.erase(socket_path);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> prefixes_;
};

KnownVersions& known_versions() {
  static KnownVersions versions;
  return versions;
}

class EngineClient final : public Client {
 public:
  EngineClient(std::string socket_path, std::size_t answer_limit)
      : socket_path_(std::move(socket_path)), answer_limit_(answer_limit) {}

  void set_timeout(std::optional<milliseconds> t) override {
    std::lock_guard lock(mutex_);
    timeout_ = t;
  }

  Task<Result<std::string>> api_version() override {
    try {
      auto prefix = co_await version_prefix();
      if (!prefix) co_return unexpected(std::move(prefix).error());
      co_return prefix->empty() ? std::string() : prefix->substr(2);
    } catch (const std::exception& e) {
      co_return unexpected(client_error(std::string("Docker client failure: ") + e.what()));
    }
  }

  Task<Result<std::vector<ContainerSummary>>> list_containers(bool all) override {
    try {
      // Arguments of a co_await call are built beforehand: GCC 12 mishandles some
      // temporaries inside co_await expressions.
      std::string target = "/containers/json";
      if (all) target += "?all=true&size=false&filters=" + enc("{}");
      Request request(http::verb::get, std::move(target));
      auto answer = co_await call(std::move(request));
      if (!answer) co_return unexpected(std::move(answer).error());
      co_return decode_container_list(answer->body);
    } catch (const std::exception& e) {
      co_return unexpected(client_error(std::string("Docker client failure: ") + e.what()));
    }
  }

  Task<Result<ContainerInspect>> inspect_container(std::string name) override {
    try {
      if (!routable_name(name)) co_return unexpected(no_such_container(name));
      Request request(http::verb::get, "/containers/" + enc(name) + "/json");
      auto answer = co_await call(std::move(request));
      if (!answer) co_return unexpected(std::move(answer).error());
      co_return decode_container_inspect(answer->body);
    } catch (const std::exception& e) {
      co_return unexpected(client_error(std::string("Docker client failure: ") + e.what()));
    }
  }

  Task<Result<std::string>> create_container(std::string name, nlohmann::json body) override {
    try {
      std::string text;
      try {
        text = body.dump();
      } catch (const std::exception& e) {
        co_return unexpected(client_error(std::string("cannot encode the container specification: ") + e.what()));
      }
      Request request(http::verb::post, "/containers/create?name=" + enc(name), std::move(text));
      auto answer = co_await call(std::move(request));
      if (!answer) co_return unexpected(std::move(answer).error());
      auto j = parse_answer(answer->body);
      if (j.is_object()) {
        if (auto it = j.find("Id"); it != j.end() && it->is_string()) co_return it->get<std::string>();
      }
      co_return unexpected(client_error("the Docker Engine's answer to create has no container Id"));
    } catch (const std::exception& e) {
      co_return unexpected(client_error(std::string("Docker client failure: ") + e.what()));
    }
  }

  Task<Result<void>> start_container(std::string name) override { return container_action(std::move(name), "/start"); }
  Task<Result<void>> stop_container(std::string name) override { return container_action(std::move(name), "/stop"); }

  Task<Result<void>> remove_container(std::string name, bool v, bool force, bool link) override {
    try {
      if (!routable_name(name)) co_return unexpected(no_such_container(name));
      Request request(http::verb::delete_, "/containers/" + enc(name) + "?v=" + bool_text(v) +
                                               "&force=" + bool_text(force) + "&link=" + bool_text(link));
      auto answer = co_await call(std::move(request));
      if (!answer) co_return unexpected(std::move(answer).error());
      co_return Result<void>{};
    } catch (const std::exception& e) {
      co_return unexpected(client_error(std::string("Docker client failure: ") + e.what()));
    }
  }

  Task<Result<std::unique_ptr<LogStream>>> logs(std::string name, LogsOptions o) override {
    try {
      // API 1.41 does not say in its answer whether the stream is multiplexed.
      auto info = co_await inspect_container(name);
      if (!info) co_return unexpected(std::move(info).error());
      std::string target = "/containers/" + enc(name) + "/logs?follow=" + bool_text(o.follow) +
                           "&stdout=" + bool_text(o.stdout_) + "&stderr=" + bool_text(o.stderr_) +
                           "&timestamps=" + bool_text(o.timestamps) + "&since=" + std::to_string(o.since) +
                           "&until=" + std::to_string(o.until) + "&tail=" + enc(o.tail);
      Request request(http::verb::get, std::move(target));
      auto reader = co_await open_stream(std::move(request));
      if (!reader) co_return unexpected(std::move(reader).error());
      // Newer engines name the multiplexed form (API 1.42+); "raw-stream" is also what
      // they send for any stream of an older API version, so it tells nothing.
      bool tty = info->tty && reader->content_type() != "application/vnd.docker.multiplexed-stream";
      co_return std::unique_ptr<LogStream>(std::make_unique<EngineLogStream>(std::move(*reader), tty, o.timestamps));
    } catch (const std::exception& e) {
      co_return unexpected(client_error(std::string("Docker client failure: ") + e.what()));
    }
  }

  Task<Result<void>> pull_image(std::string from_image, RegistryAuth auth) override {
    const std::string secret = auth.password;
    try {
      auto r = co_await pull(std::move(from_image), std::move(auth));
      if (!r) co_return unexpected(scrub(std::move(r).error(), secret));
      co_return r;
    } catch (const std::exception& e) {
      co_return unexpected(scrub(client_error(std::string("Docker client failure: ") + e.what()), secret));
    }
  }

 private:
  std::optional<milliseconds> timeout() {
    std::lock_guard lock(mutex_);
    return timeout_;
  }

  Task<Result<void>> container_action(std::string name, const char* action) {
    try {
      if (!routable_name(name)) co_return unexpected(no_such_container(name));
      Request request(http::verb::post, "/containers/" + enc(name) + action);
      auto answer = co_await call(std::move(request));
      if (!answer) co_return unexpected(std::move(answer).error());
      co_return Result<void>{};
    } catch (const std::exception& e) {
      co_return unexpected(client_error(std::string("Docker client failure: ") + e.what()));
    }
  }

  Task<Result<void>> pull(std::string from_image, RegistryAuth auth) {
    std::string target = "/images/create?fromImage=" + enc(from_image) + "&fromSrc=&repo=&tag=&platform=&changes=";
    Request request(http::verb::post, std::move(target));
    request.headers.emplace_back(std::string("X-Registry-Auth"), encode_registry_auth(auth));
    auto reader = co_await open_stream(std::move(request));
    if (!reader) co_return unexpected(std::move(reader).error());
    // The engine reports progress all along a pull; silence for the whole request limit
    // means a stuck engine, which would otherwise hold the deployment for ever.
    reader->set_idle_limit(timeout());
    // The progress stream: one JSON object per line. An error item ends the pull.
    LineSplitter splitter;
    std::deque<std::string> lines;
    std::optional<DockerError> failure;
    // A registry that trickles a layer keeps the engine's progress flowing: the pull fails
    // when its layers download below the minimum rate.
    PullRateWatch rate;
    auto examine = [&](std::string_view line) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      if (line.empty() || failure) return;
      auto j = parse_answer(line);
      if (!j.is_object()) {
        failure = client_error("undecodable item in the image pull progress stream");
        return;
      }
      rate.item(j, std::chrono::steady_clock::now());
      auto err = j.find("error");
      if (err == j.end() || err->is_null()) return;
      std::string message;
      if (auto d = j.find("errorDetail"); d != j.end() && d->is_object()) {
        if (auto m = d->find("message"); m != d->end() && m->is_string()) message = m->get<std::string>();
      }
      if (message.empty()) message = err->is_string() ? err->get<std::string>() : err->dump();
      failure = stream_error(std::move(message));
    };
    std::size_t open_line = 0;  // bytes of the line not yet ended
    for (;;) {
      auto piece = co_await reader->next_piece();
      if (!piece) co_return unexpected(std::move(piece).error());
      if (piece->empty()) break;
      // Pieces are far shorter than the limit: only a line that spans pieces can pass it.
      const auto first_nl = piece->find('\n');
      bool too_long = false;
      if (first_nl == std::string_view::npos) {
        open_line += piece->size();
      } else {
        too_long = open_line + first_nl > kLineLimit;
        open_line = piece->size() - piece->rfind('\n') - 1;
      }
      if (too_long || open_line > kLineLimit)
        co_return unexpected(client_error("an image pull progress item is longer than the limit of " +
                                          std::to_string(kLineLimit) + " bytes"));
      splitter.feed(*piece, lines);
      for (auto& l : lines) examine(l);
      lines.clear();
      if (!failure && rate.too_slow(std::chrono::steady_clock::now()))
        co_return unexpected(client_error("the image download was too slow: " + rate.rule().describe()));
    }
    if (auto rest = splitter.flush()) examine(*rest);
    if (failure) co_return unexpected(std::move(*failure));
    co_return Result<void>{};
  }

  // "/v1.41" (or "" when the engine gives no usable version), asked once per engine socket.
  Task<Result<std::string>> version_prefix() {
    {
      std::lock_guard lock(mutex_);
      if (prefix_) co_return *prefix_;
    }
    if (auto known = known_versions().find(socket_path_)) {
      std::lock_guard lock(mutex_);
      prefix_ = *known;
      co_return *known;
    }
    Request request(http::verb::get, "/version");
    auto answer = co_await exchange(std::move(request));
    if (!answer) co_return unexpected(std::move(answer).error());
    if (!success_status(answer->status)) co_return unexpected(server_error(answer->status, answer->body));
    std::string prefix;
    auto j = parse_answer(answer->body);
    if (j.is_object()) {
      if (auto it = j.find("ApiVersion"); it != j.end() && it->is_string()) {
        if (auto v = parse_version(it->get<std::string>())) {
          if (*v > std::pair{kMaxMajor, kMaxMinor}) v = std::pair{kMaxMajor, kMaxMinor};
          prefix = "/v" + std::to_string(v->first) + "." + std::to_string(v->second);
        }
      }
    }
    known_versions().remember(socket_path_, prefix);
    std::lock_guard lock(mutex_);
    prefix_ = prefix;
    co_return prefix;
  }

  // A versioned request failed: the next client asks the engine for its version again.
  template <typename T>
  Result<T> forget_version_on_failure(Result<T> result) {
    if (!result) known_versions().forget(socket_path_);
    return result;
  }

  // A versioned request whose whole answer is read; an error status is a failure.
  Task<Result<Answer>> call(Request request) {
    co_return forget_version_on_failure(co_await call_once(std::move(request)));
  }

  Task<Result<Answer>> call_once(Request request) {
    auto prefix = co_await version_prefix();
    if (!prefix) co_return unexpected(std::move(prefix).error());
    request.target = *prefix + request.target;
    auto answer = co_await exchange(std::move(request));
    if (!answer) co_return unexpected(std::move(answer).error());
    if (!success_status(answer->status)) co_return unexpected(server_error(answer->status, answer->body));
    co_return answer;
  }

  Task<Result<std::shared_ptr<Connection>>> connect_and_send(const Request& request) {
    if (socket_path_.size() >= sizeof(sockaddr_un::sun_path))
      co_return unexpected(
          client_error("cannot connect to the Docker Engine at " + socket_path_ + ": socket path too long"));
    auto executor = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(executor);
    conn->arm(timeout());
    stream_protocol::endpoint endpoint(socket_path_);
    auto [cec] = co_await conn->socket.async_connect(endpoint, kAwait);
    if (cec) co_return unexpected(conn->failure("cannot connect to the Docker Engine at " + socket_path_, cec));

    http::request<http::string_body> req{request.method, request.target, 11};
    req.set(http::field::host, "docker");
    req.set(http::field::user_agent, "corvane-agent");
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (request.body) {
      req.set(http::field::content_type, "application/json");
      req.body() = *request.body;
    }
    req.prepare_payload();
    auto [wec, written] = co_await http::async_write(conn->socket, req, kAwait);
    (void)written;
    if (wec) co_return unexpected(conn->failure("sending a request to the Docker Engine", wec));
    co_return conn;
  }

  // Sends one request on a new connection and reads the whole answer.
  Task<Result<Answer>> exchange(Request request) {
    auto conn = co_await connect_and_send(request);
    if (!conn) co_return unexpected(std::move(conn).error());
    auto answer = co_await read_answer_header(*conn);
    if (!answer) co_return unexpected(std::move(answer).error());
    auto& [status, reader] = *answer;
    auto body = co_await read_whole_body(reader, false);
    (*conn)->disarm();
    if (!body) co_return unexpected(std::move(body).error());
    co_return Answer{status, std::move(*body)};
  }

  // Reads the answer's status and header on `conn`; its body is then read through the reader
  // (every complete chunk that is buffered parsed at once, not one at a time). A failure
  // disarms the connection's time limit.
  Task<Result<std::pair<int, BodyReader>>> read_answer_header(std::shared_ptr<Connection> conn) {
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    parser->body_limit(boost::none);  // whole answers are bounded by read_whole_body, streams not at all
    auto [ec, n] = co_await http::async_read_header(conn->socket, conn->buffer, *parser, kAwait);
    (void)n;
    if (ec) {
      conn->disarm();
      co_return unexpected(conn->failure("reading the Docker Engine's answer", ec));
    }
    const int status = static_cast<int>(parser->get().result_int());
    parser->eager(true);
    co_return std::pair<int, BodyReader>(status, BodyReader(std::move(conn), std::move(parser)));
  }

  // The rest of the body, at most the answer limit: an announced length over it fails at
  // once, and the body grows as it arrives, never reserved from what the header announces.
  // A read failure is the result, or with `partial_on_failure` ends the body where it is.
  Task<Result<std::string>> read_whole_body(BodyReader& reader, bool partial_on_failure) {
    if (auto announced = reader.announced_length(); announced && *announced > answer_limit_)
      co_return unexpected(client_error(answer_limit_text(answer_limit_)));
    std::string body;
    for (;;) {
      auto piece = co_await reader.next_piece();
      if (!piece) {
        if (partial_on_failure) break;
        co_return unexpected(std::move(piece).error());
      }
      if (piece->empty()) break;
      if (body.size() + piece->size() > answer_limit_)
        co_return unexpected(client_error(answer_limit_text(answer_limit_)));
      body.append(*piece);
    }
    co_return body;
  }

  // Sends a versioned request and reads the answer's header; the time limit covers
  // only that much. An error status is read whole and returned as a failure.
  Task<Result<BodyReader>> open_stream(Request request) {
    co_return forget_version_on_failure(co_await open_stream_once(std::move(request)));
  }

  Task<Result<BodyReader>> open_stream_once(Request request) {
    auto prefix = co_await version_prefix();
    if (!prefix) co_return unexpected(std::move(prefix).error());
    request.target = *prefix + request.target;
    auto conn = co_await connect_and_send(request);
    if (!conn) co_return unexpected(std::move(conn).error());
    auto answer = co_await read_answer_header(*conn);
    if (!answer) co_return unexpected(std::move(answer).error());
    auto& [status, reader] = *answer;
    if (!success_status(status)) {
      // An error answer is read whole; a failure half-way keeps what arrived.
      auto body = co_await read_whole_body(reader, true);
      (*conn)->disarm();
      if (!body) co_return unexpected(std::move(body).error());
      co_return unexpected(server_error(status, *body));
    }
    (*conn)->disarm();
    co_return std::move(reader);
  }

  const std::string socket_path_;
  const std::size_t answer_limit_;
  std::mutex mutex_;
  std::optional<milliseconds> timeout_ = kDefaultTimeout;
  std::optional<std::string> prefix_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string DockerError::display() const {
  if (status > 0) return "Docker responded with status code " + std::to_string(status) + ": " + message;
  if (in_stream) return "Docker stream error: " + message;
  return message;
}

std::string DockerError::debug() const {
  if (status > 0)
    return "DockerResponseServerError { status_code: " + std::to_string(status) + ", message: " + debug_quote(message) +
           " }";
  if (in_stream) return "DockerStreamError { error: " + debug_quote(message) + " }";
  return "DockerClientError { message: " + debug_quote(message) + " }";
}

Expected<std::shared_ptr<Client>, std::string> Client::from_env() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host == nullptr || *host == '\0') return at_socket(kDefaultSocket);
  std::string_view value(host);
  constexpr std::string_view scheme = "unix://";
  if (value.substr(0, scheme.size()) != scheme || value.size() == scheme.size())
    return unexpected(std::string("DOCKER_HOST must be a Unix socket address unix://PATH, not \"") + host + "\"");
  return at_socket(std::string(value.substr(scheme.size())));
}

std::shared_ptr<Client> Client::at_socket(std::string socket_path, std::size_t answer_limit) {
  return std::make_shared<EngineClient>(std::move(socket_path), answer_limit);
}

Result<std::vector<ContainerSummary>> decode_container_list(std::string_view body) {
  auto j = parse_answer(body);
  if (!j.is_array()) return unexpected(client_error("invalid container list from the Docker Engine"));
  std::vector<ContainerSummary> out;
  out.reserve(j.size());
  for (const auto& c : j) {
    if (!c.is_object()) continue;
    ContainerSummary s;
    if (auto it = c.find("Id"); it != c.end() && it->is_string()) s.id = it->get<std::string>();
    if (auto it = c.find("Names"); it != c.end() && it->is_array()) {
      for (const auto& n : *it)
        if (n.is_string()) s.names.push_back(n.get<std::string>());
    }
    if (auto it = c.find("State"); it != c.end() && it->is_string()) s.state = it->get<std::string>();
    if (auto it = c.find("Created"); it != c.end() && it->is_number_integer()) s.created = it->get<std::int64_t>();
    if (auto it = c.find("Labels"); it != c.end() && it->is_object()) {
      std::map<std::string, std::string> labels;
      for (const auto& [k, v] : it->items())
        if (v.is_string()) labels.emplace(k, v.get<std::string>());
      s.labels = std::move(labels);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<ContainerInspect> decode_container_inspect(std::string_view body) {
  auto j = parse_answer(body);
  if (!j.is_object()) return unexpected(client_error("invalid container details from the Docker Engine"));
  ContainerInspect info;
  if (auto st = j.find("State"); st != j.end() && st->is_object()) {
    if (auto r = st->find("Running"); r != st->end() && r->is_boolean()) info.running = r->get<bool>();
    if (auto r = st->find("Restarting"); r != st->end() && r->is_boolean()) info.restarting = r->get<bool>();
  }
  if (auto cfg = j.find("Config"); cfg != j.end() && cfg->is_object()) {
    if (auto t = cfg->find("Tty"); t != cfg->end() && t->is_boolean()) info.tty = t->get<bool>();
  }
  return info;
}

std::string encode_registry_auth(const RegistryAuth& auth) {
  nlohmann::ordered_json j;
  j["username"] = auth.username;
  j["password"] = auth.password;
  j["serveraddress"] = auth.serveraddress;
  return util::base64_encode(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                             util::Base64Alphabet::UrlSafe);
}

}  // namespace quillon::docker
