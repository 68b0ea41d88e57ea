#pragma once
// Docker Engine API client over the engine's Unix socket (DOCKER_HOST when it is a
// unix:// address, else /var/run/docker.sock). Creating a client makes no request.
// The API version used is the lower of 1.43 and the engine's own (asked with GET /version
// at the first request to an engine socket, and again after a request to it failed). Every path segment and query
// value is percent-encoded, so no name can change which endpoint is called.
// Failures are values: nothing here throws to the caller, and nothing is logged.
// One connection per request; a log stream owns its connection and may outlive the
// client that opened it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::docker {

// The option and credential types below have constructors on purpose: GCC 12
// destroys a brace-initialised *aggregate* temporary twice when it is an argument
// inside a co_await expression (co_await client->logs(name, LogsOptions{...})). A
// type with a user-provided constructor is not an aggregate and is safe there.

struct DockerError {
  DockerError() {}
  DockerError(int status_code, std::string text, bool stream = false)
      : status(status_code), message(std::move(text)), in_stream(stream) {}

  int status = 0;          // HTTP status of an engine error answer; 0 for transport / stream / decoding errors
  std::string message;     // the engine's "message" (or the transport / stream error text)
  bool in_stream = false;  // an error reported inside a streamed answer (pull progress item, log stream)
  // Readable one-line form: "Docker responded with status code 404: No such container: x",
  // "Docker stream error: ...", or the transport text.
  std::string display() const;
  // Detailed form: DockerResponseServerError { status_code: 404, message: "No such container: x" },
  // DockerStreamError { error: "..." }, DockerClientError { message: "..." }.
  std::string debug() const;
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
  bool restarting = false;  // waiting to be started again by its restart policy
  bool tty = false;
};

struct LogsOptions {
  LogsOptions() {}  // all defaults: follow, stdout, stderr and time stamps on, since/until 0, no tail limit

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
  // A cancelled next() (e.g. the losing side of `||`) ends the stream: later calls fail.
  virtual Task<Result<std::optional<std::string>>> next() = 0;
};

struct RegistryAuth {
  RegistryAuth() {}
  RegistryAuth(std::string user, std::string pass, std::string server)
      : username(std::move(user)), password(std::move(pass)), serveraddress(std::move(server)) {}

  std::string username;
  std::string password;
  std::string serveraddress;
};

// Largest whole answer read from the engine (JSON answers, error answers); a larger one
// fails that request. Every container's labels come back in the container list, app icons
// (Base64 pictures) included: a hundred apps with 1 MB icons answer about 140 MB. Streams
// (logs, pull progress) are read piece by piece and are not bounded as a whole.
inline constexpr std::size_t kAnswerLimit = 256 * 1024 * 1024;

class Client {
 public:
  // From DOCKER_HOST; fails only for a value that is not a unix:// address.
  static Expected<std::shared_ptr<Client>, std::string> from_env();
  // A client over the given socket path (tests; a smaller answer limit keeps their
  // answers small).
  static std::shared_ptr<Client> at_socket(std::string socket_path, std::size_t answer_limit = kAnswerLimit);

  virtual ~Client() = default;
  // Limit for each request (for streams: until the answer's headers arrive; an image
  // pull's progress stream also fails when no byte of it arrives for that long, while a
  // followed log may stay quiet for ever). 120 s by default, so a stuck engine cannot hold
  // its caller for ever; nullopt: no limit.
  virtual void set_timeout(std::optional<std::chrono::milliseconds> t) = 0;

  // The API version the client speaks ("1.41" with an engine of API 1.41); asks the
  // engine at the first call. Empty when the engine reports no usable version: paths
  // then carry no version prefix and the engine serves its own.
  virtual Task<Result<std::string>> api_version() = 0;

  // GET /containers/json: all=true&size=false&filters={} when `all`, else no parameters (running only).
  virtual Task<Result<std::vector<ContainerSummary>>> list_containers(bool all) = 0;
  // Names that the engine's router would rewrite (empty, or with an empty, "." or ".."
  // piece between slashes) can name no container: they fail as 404 "No such container"
  // without a request.
  virtual Task<Result<ContainerInspect>> inspect_container(std::string name) = 0;
  // POST /containers/create?name=...; returns the new container's Id.
  virtual Task<Result<std::string>> create_container(std::string name, nlohmann::json body) = 0;
  // Start and stop succeed also when the engine answers 304 (already started / stopped).
  virtual Task<Result<void>> start_container(std::string name) = 0;
  virtual Task<Result<void>> stop_container(std::string name) = 0;
  // DELETE /containers/{name}?v=..&force=..&link=..
  virtual Task<Result<void>> remove_container(std::string name, bool v, bool force, bool link) = 0;
  // Inspects the container first (Config.Tty tells the stream's form), then opens
  // GET /containers/{name}/logs?follow&stdout&stderr&timestamps&since&until&tail.
  virtual Task<Result<std::unique_ptr<LogStream>>> logs(std::string name, LogsOptions options) = 0;
  // POST /images/create?fromImage=..&fromSrc=&repo=&tag=&platform=&changes= with X-Registry-Auth;
  // reads the progress stream to its end; an error item inside it is a failure
  // (in_stream). The password never appears in an error's text.
  virtual Task<Result<void>> pull_image(std::string from_image, RegistryAuth auth) = 0;
};

// Decoders of the engine's answers to GET /containers/json and GET /containers/{name}/json
// (entries that are not objects and members of another type are skipped).
Result<std::vector<ContainerSummary>> decode_container_list(std::string_view body);
Result<ContainerInspect> decode_container_inspect(std::string_view body);

// The X-Registry-Auth header value: URL-safe Base64 (with padding) of the compact JSON
// {"username":..,"password":..,"serveraddress":..}. It holds the password: never log it.
std::string encode_registry_auth(const RegistryAuth& auth);

}  // namespace quillon::docker
