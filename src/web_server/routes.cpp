// Request routing, the apps document and the embedded file tree.
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "runtime/deadline.hpp"
#include "util/text.hpp"
#include "web_server/internal.hpp"

namespace quillon::web_server {
namespace {

constexpr std::string_view kLabelUrl = "cvn.app.appUrl";
constexpr std::string_view kLabelVisible = "cvn.app.isVisible";
constexpr std::string_view kLabelName = "cvn.app.appName";
constexpr std::string_view kLabelIcon = "cvn.app.appIcon";

// Readable forms for the container-skipped lines: JSON, invalid UTF-8 replaced.
std::string render_names(const std::vector<std::string>& names) {
  return nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string render_labels(const std::map<std::string, std::string>& labels) {
  return nlohmann::json(labels).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUnavailable = "Service Unavailable";

// One JSON string value, as nlohmann::json writes it (throws on invalid UTF-8).
void append_json_string(std::string& out, const std::string& value) { out += nlohmann::json(value).dump(); }

Task<Expected<std::string, std::string>> visible_apps_json(std::shared_ptr<const WebServer::State> st) {
  auto client = st->options.docker ? st->options.docker() : docker::Client::from_env();
  if (!client) co_return unexpected(fmt::format("Failed to connect to Docker: {}", client.error()));
  // A hung engine must not hold the call for ever.
  (*client)->set_timeout(st->options.limits.route_timeout);

  auto containers = co_await (*client)->list_containers(false);
  if (!containers) co_return unexpected(fmt::format("Failed to list containers: {}", containers.error().display()));

  // The document is written as text, app by app: icons are large (up to many MiB each),
  // and a JSON tree of the list beside its text would hold every icon twice more.
  // Keys in sorted order at every level, compact, as nlohmann::json writes an object:
  // {"apps":{"deviceName":...,"list":[{"appIcon":..,"appUrl":..,"isVisible":..,"name":..}]}}
  auto device_name = parts::config::AgentConfig::create_from(st->options.config_path).device_name();
  std::string doc;
  try {
    doc = R"({"apps":{"deviceName":)";
    append_json_string(doc, device_name.value_or("Corvane"));
    doc += R"(,"list":[)";
    bool first = true;
    for (auto& c : *containers) {
      if (!c.labels) {
        log::error(kTarget, "Container skipped (no labels): {}", render_names(c.names));
        continue;
      }
      auto app = parse_app_labels(*c.labels);
      if (!app) {
        log::error(kTarget, "Container skipped due to missing required labels: {}", render_labels(*c.labels));
        continue;
      }
      c.labels.reset();  // its icon's copy is in `app`
      doc += first ? R"({"appIcon":)" : R"(,{"appIcon":)";
      first = false;
      append_json_string(doc, app->app_icon);
      doc += R"(,"appUrl":)";
      append_json_string(doc, app->app_url);
      doc += app->is_visible ? R"(,"isVisible":true,"name":)" : R"(,"isVisible":false,"name":)";
      append_json_string(doc, app->name);
      doc += '}';
    }
    doc += "]}}";
  } catch (const nlohmann::json::exception& e) {
    co_return unexpected(fmt::format("Failed to serialize app info: {}", e.what()));
  }
  doc.shrink_to_fit();
  co_return doc;
}

// An answer whose bytes count in State::apps_bytes for as long as any response holds it.
std::shared_ptr<const std::string> held_answer(const WebServer::State& st, std::string text) {
  const std::size_t n = text.size();
  *st.apps_bytes += n;
  return std::shared_ptr<const std::string>(new std::string(std::move(text)),
                                            [bytes = st.apps_bytes, n](const std::string* p) {
                                              *bytes -= n;
                                              delete p;
                                            });
}

// The listing runs as a task of its own until the engine answers (or its own time-out
// ends it); requests only wait for it, so giving up on a request (deadline, reset
// stream) leaves nothing piling up behind, and requests that come meanwhile share it.
Task<void> run_listing(std::shared_ptr<const WebServer::State> st, std::shared_ptr<AppsListing> listing) {
  Expected<std::shared_ptr<const std::string>, std::string> result = unexpected(std::string());
  try {
    auto json = co_await visible_apps_json(st);
    if (json) {
      result = held_answer(*st, std::move(*json));
    } else {
      result = unexpected(std::move(json.error()));
    }
  } catch (const std::exception& e) {
    result = unexpected(fmt::format("Failed to list containers: {}", e.what()));
  }
  {
    std::lock_guard lk(st->apps_mutex);
    if (result) st->apps_last = *result;
    if (st->apps_listing == listing) st->apps_listing.reset();
  }
  {
    std::lock_guard lk(listing->m);
    listing->result = std::move(result);
  }
  listing->done.notify_all();
}

// Whether an "/apps" request started its listing or joined one under way.
struct AppsWait {
  bool joined = false;
};

Task<Response> apps_response(std::shared_ptr<const WebServer::State> st, AppsWait& wait) {
  std::shared_ptr<AppsListing> listing;
  bool start = false;
  {
    std::lock_guard lk(st->apps_mutex);
    if (st->apps_listing) {
      listing = st->apps_listing;
      wait.joined = true;
    } else if (st->apps_bytes->load() > st->options.limits.apps_answer_bytes) {
      if (auto last = st->apps_last.lock()) co_return Response::shared(200, std::move(last), "application/json");
    }
    if (!listing) {
      listing = std::make_shared<AppsListing>();
      st->apps_listing = listing;
      start = true;
    }
  }
  if (start) asio::co_spawn(co_await asio::this_coro::executor, run_listing(st, listing), asio::detached);
  for (;;) {
    const auto epoch = listing->done.epoch();
    {
      std::lock_guard lk(listing->m);
      if (listing->result) break;
    }
    co_await listing->done.wait(epoch);
  }
  Expected<std::shared_ptr<const std::string>, std::string> result = unexpected(std::string());
  {
    std::lock_guard lk(listing->m);
    result = *listing->result;
  }
  if (!result) {
    log::error(kTarget, "{}", result.error());
    co_return Response::borrowed(500, "Failed to fetch app info");
  }
  co_return Response::shared(200, std::move(*result), "application/json");
}

Task<Response> state_response(std::shared_ptr<const WebServer::State> st) {
  // The mode as the online-state supervisor last left it, without waiting for the cell's
  // lock: a deployment holds that lock for as long as it runs, and the page must not stall.
  auto mode = st->mode->peek();
  co_return Response::borrowed(
      200, mode == parts::cc::ConnectionMode::Online ? R"({"state":"online"})" : R"({"state":"offline"})");
}

void report_left_out(std::uint64_t n) {
  if (n) log::error(kTarget, "File not found lines left out: {}", n);
}

// A flood of requests for missing (long) paths must not flood the journal: each line
// carries at most kLoggedPathBytes of the path, and at most a few are written a second.
void log_not_found(const std::shared_ptr<const WebServer::State>& st, std::string_view rel,
                   const asio::any_io_executor& ex) {
  auto verdict = st->not_found_lines.take(Clock::now());
  report_left_out(verdict.left_out);
  if (verdict.write) log::error(kTarget, "File not found: {}", cut_for_log(rel));
  if (verdict.report_at) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<const WebServer::State> st, Clock::time_point at) -> Task<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, at);
          co_await timer.async_wait(kTuple);
          report_left_out(st->not_found_lines.report());
        }(st, *verdict.report_at),
        asio::detached);
  }
}

Response static_response(const std::shared_ptr<const WebServer::State>& st, std::string_view path,
                         const asio::any_io_executor& ex) {
  std::string_view rel = path;
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (const auto* f = st->tree.find(rel)) return Response::borrowed(200, f->data, content_type_for(path));
  log_not_found(st, rel, ex);
  return Response::borrowed(404, "Not Found");
}

Task<Response> route_inner(std::shared_ptr<const WebServer::State> st, Request request) {
  using namespace asio::experimental::awaitable_operators;
  const std::string_view path = request_path(request.target);
  if (path == "/") {
    if (!st->index_text) {
      log::error(kTarget, "Error reading index.html");
      co_return Response::borrowed(500, "Internal Server Error");
    }
    co_return Response::borrowed(200, *st->index_text);
  }
  if (path == "/state") co_return co_await state_response(st);
  if (path != "/apps") co_return static_response(st, path, co_await asio::this_coro::executor);

  // The engine may hang: the answer races the route deadline. ("/state" waits only on
  // the mode lock, held for moments; the connection's own deadline bounds that wait,
  // which keeps the page's most frequent request free of a timer.)
  const auto limit = st->options.limits.route_timeout;
  AppsWait wait;
  std::optional<Response> answered;
  try {
    auto apps = apps_response(st, wait);
    answered = co_await runtime::with_deadline(std::move(apps), limit);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    co_return Response::borrowed(503, kUnavailable);  // the request itself was cancelled
  }
  if (answered) co_return std::move(*answered);
  if (wait.joined) {
    log::error(kTarget, "Failed to list containers: the listing another request started did not end within {} ms",
               limit.count());
  } else {
    log::error(kTarget, "Failed to list containers: the Docker Engine did not answer within {} ms", limit.count());
  }
  co_return Response::borrowed(500, "Failed to fetch app info");
}

}  // namespace

Response Response::owned(unsigned status, std::string body, std::optional<std::string_view> content_type) {
  Response r;
  r.status = status;
  r.content_type = content_type;
  r.body_ = std::move(body);
  return r;
}

Response Response::borrowed(unsigned status, std::string_view body, std::optional<std::string_view> content_type) {
  Response r;
  r.status = status;
  r.content_type = content_type;
  r.body_ = body;
  return r;
}

Response Response::shared(unsigned status, std::shared_ptr<const std::string> body,
                          std::optional<std::string_view> content_type) {
  Response r;
  r.status = status;
  r.content_type = content_type;
  r.body_ = std::move(body);
  return r;
}

std::string_view Response::body() const {
  if (const auto* s = std::get_if<std::string>(&body_)) return *s;
  if (const auto* p = std::get_if<std::shared_ptr<const std::string>>(&body_)) return *p ? std::string_view(**p) : "";
  return std::get<std::string_view>(body_);
}

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return std::nullopt;
  auto get = [&](std::string_view key) -> const std::string* {
    auto it = labels.find(std::string(key));
    return it == labels.end() ? nullptr : &it->second;
  };
  const auto* url = get(kLabelUrl);
  if (!url) return std::nullopt;
  const auto* visible = get(kLabelVisible);
  if (!visible) return std::nullopt;
  const auto* name = get(kLabelName);
  const auto* icon = get(kLabelIcon);
  return AppInfo{
      .app_icon = icon ? *icon : "none",
      .app_url = *url,
      .is_visible = *visible == "true",
      .name = name ? *name : "Unnamed",
  };
}

std::string_view request_path(std::string_view target) {
  if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos && !target.starts_with('/')) {
    auto rest = target.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
    target = rest.substr(path_start);
  }
  return target.substr(0, target.find_first_of("?#"));
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js") return "application/javascript";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

namespace {
// "a//b/" -> "a/b"; "." and ".." stay as they are.
std::string join_components(std::string_view path) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) {
      if (!out.empty()) out.push_back('/');
      out.append(path.substr(pos, next - pos));
    }
    pos = next + 1;
  }
  return out;
}
}  // namespace

FileTree::FileTree(std::span<const EmbeddedFile> files) : files_(files) {
  for (const auto& f : files_) index_.emplace(join_components(f.path), &f);
}

const EmbeddedFile* FileTree::find(std::string_view relative_path) const {
  auto key = join_components(relative_path);
  if (key.empty()) return nullptr;
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

LineBudget::Verdict LineBudget::take(Clock::time_point now) {
  std::lock_guard lk(m_);
  Verdict v;
  if (!started_ || now - window_start_ >= window_) {
    started_ = true;
    window_start_ = now;
    written_ = 0;
    v.left_out = std::exchange(left_out_, 0);  // the previous window's, not reported yet
  }
  if (written_ < per_window_) {
    ++written_;
    v.write = true;
    return v;
  }
  ++left_out_;
  if (!report_due_) {
    report_due_ = true;
    v.report_at = window_start_ + window_;
  }
  return v;
}

std::uint64_t LineBudget::report() {
  std::lock_guard lk(m_);
  report_due_ = false;
  return std::exchange(left_out_, 0);
}

std::string cut_for_log(std::string_view path, std::size_t max) {
  if (path.size() <= max) return std::string(path);
  std::size_t cut = max;
  // Back to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80; ++i) --cut;
  return fmt::format("{}... ({} bytes)", path.substr(0, cut), path.size());
}

WebServer::State::State(parts::cc::ModeCell m, WebServerOptions o)
    : mode(std::move(m)), options(std::move(o)), tree(options.files.value_or(embedded_files())) {
  if (const auto* index = tree.find("index.html")) index_text = util::utf8_lossy(index->data);
}

Task<Response> route(std::shared_ptr<const WebServer::State> state, Request request) {
  try {
    co_return co_await route_inner(std::move(state), std::move(request));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the connection is going away
    log::error(kTarget, "Failed to build response: {}", e.what());
  } catch (const std::exception& e) {
    log::error(kTarget, "Failed to build response: {}", e.what());
  }
  co_return Response::borrowed(500, "Failed to build response");
}

Task<Response> WebServer::handle_request(Request request) const { return route(state_, std::move(request)); }

Task<Expected<std::string, std::string>> WebServer::get_visible_apps_json() const { return visible_apps_json(state_); }

}  // namespace quillon::web_server
