/*
 * Runs the scripts and docker commands the tests rely on and tells where the engine and registry
 * are. Commands pass through shell(), which bounds their time. Registry values come from a file
 * read at the first lookup and kept for the process, so whatever writes that file must run before
 * then. A missing file or key gives an empty string, not an error.
 */
#include "docker/world.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include "source_root.hpp"
#include "world_process.hpp"

namespace corvane_test {

namespace {

std::string world_dir() {
  if (const char* dir = std::getenv("CORVANE_WORLD_DIR"); dir && *dir) return dir;
  return (test_support::source_root() / "tests/world").string();
}

// Inside single quotes the shell expands nothing; an embedded quote closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

const std::map<std::string, std::string>& registry_env() {
  static const std::map<std::string, std::string> env = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(world_dir() + "/registry.env");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Only the first '=' splits, so A=b=c stores b=c under A. Spaces and quotes are kept, and a
      // repeated key takes its last value.
      auto eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }();
  return env;
}

std::string env_value(const std::string& key) {
  auto it = registry_env().find(key);
  return it == registry_env().end() ? std::string() : it->second;
}

}  // namespace

CommandResult shell(const std::string& command, int timeout_seconds) {
  auto r = test_support::run_bounded(timeout_seconds, {"sh", "-c", command});
  return CommandResult{r.exit_status, r.out + r.err};
}

std::string run_world_script(const std::string& name, int timeout_seconds) {
  auto r = shell(quote(world_dir() + "/" + name), timeout_seconds);
  if (r.status == 0) return {};
  return name + " failed (status " + std::to_string(r.status) + "):\n" + r.out;
}

const std::string& ensure_world() {
  static std::once_flag once;
  static std::string error;
  // A failure is remembered too: later callers get the same text without another run, and
  // concurrent callers wait for the first.
  std::call_once(once, [] { error = run_world_script("ensure_test_image.sh", 200); });
  return error;
}

std::string docker_socket() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host && std::string_view(host).starts_with("unix://")) return std::string(host).substr(7);
  return "/var/run/docker.sock";
}

std::string registry_address() { return env_value("REGISTRY_ADDR"); }
std::string registry_user() { return env_value("REGISTRY_USER"); }
std::string registry_password() { return env_value("REGISTRY_PASSWORD"); }
std::string runner_image() { return registry_address() + "/corvane/runner:latest"; }

void remove_containers(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string cmd = "docker rm -f -v";
  for (const auto& n : names) cmd += " " + quote(n);
  shell(cmd + " >/dev/null 2>&1", 60);
}

std::string cli_container_state(const std::string& name) {
  // shell() appends standard error to the output, so it is discarded here to keep warnings out of
  // the state.
  auto r = shell("docker inspect --format '{{.State.Status}}' " + quote(name) + " 2>/dev/null", 30);
  if (r.status != 0) return {};
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

}  // namespace corvane_test
