#pragma once
// Docker Engine API client over the engine's Unix socket (DOCKER_HOST when it is a
// unix:// address, else /var/run/docker.sock). Creating a client makes no request.
// The API version used is the lower of 1.43 and the engine's own (asked once per
// client with GET /version). Every path segment and query value is percent-encoded.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::docker {

struct DockerError {
  int status = 0;         // HTTP status of an engine error answer; 0 for transport / stream errors
  std::string message;    // the engine's "message" (or the transport / stream error text)
  bool in_stream = false; // an {"error": ...} item inside a streamed answer (image pull)
  std::string display() const;  // readable one-line form
  std::string debug() const;    // detailed form, e.g. DockerResponseServerError { status_code: 404, message: "..." }
};

template <class T>
using Result = Expected<T, DockerError>;

struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // as the engine reports them, each with a leading "/"
  std::string state;               // "running", "exited", ...
  std::optional<std::int64_t> created;
  std::optional<std::map<std::string, std::string>> labels;  // absent when the engine sends none / null
};

struct ContainerInspect {
  bool running = false;
  bool tty = false;
};

struct LogsOptions {
  bool follow = true;
  bool stdout_ = true;
  bool stderr_ = true;
  bool timestamps = true;
  std::int64_t since = 0;
  std::int64_t until = 0;
  std::string tail;  // empty: no limit (sent as the empty text)
};

// A followed log stream. Items are the payloads of the engine's stdout/stderr frames
// (reassembled across HTTP chunks); for TTY containers, the raw bytes cut after each "\n".
class LogStream {
 public:
  virtual ~LogStream() = default;
  // The next item; nullopt when the stream has ended (container stopped); an error when it failed.
  virtual Task<Result<std::optional<std::string>>> next() = 0;
};

struct RegistryAuth {
  std::string username;
  std::string password;
  std::string serveraddress;
};

class Client {
 public:
  // From DOCKER_HOST; fails only for a value that is not a unix:// address.
  static Expected<std::shared_ptr<Client>, std::string> from_env();
  // A client over the given socket path (tests).
  static std::shared_ptr<Client> at_socket(std::string socket_path);

  virtual ~Client() = default;
  // Limit for each request (for streams: until the answer's headers arrive).
  virtual void set_timeout(std::optional<std::chrono::milliseconds> t) = 0;

  // GET /containers/json: all=true&size=false&filters={} when `all`, else no parameters (running only).
  virtual Task<Result<std::vector<ContainerSummary>>> list_containers(bool all) = 0;
  virtual Task<Result<ContainerInspect>> inspect_container(std::string name) = 0;
  // POST /containers/create?name=...; returns the new container's Id.
  virtual Task<Result<std::string>> create_container(std::string name, nlohmann::json body) = 0;
  virtual Task<Result<void>> start_container(std::string name) = 0;
  virtual Task<Result<void>> stop_container(std::string name) = 0;
  // DELETE /containers/{name}?v=..&force=..&link=..
  virtual Task<Result<void>> remove_container(std::string name, bool v, bool force, bool link) = 0;
  virtual Task<Result<std::unique_ptr<LogStream>>> logs(std::string name, LogsOptions options) = 0;
  // POST /images/create?fromImage=..&fromSrc=&repo=&tag=&platform=&changes= with X-Registry-Auth;
  // reads the progress stream to its end; an error item inside it is a failure.
  virtual Task<Result<void>> pull_image(std::string from_image, RegistryAuth auth) = 0;
};

// The X-Registry-Auth header value: URL-safe Base64 of the credentials JSON.
std::string encode_registry_auth(const RegistryAuth& auth);

}  // namespace quillon::docker
