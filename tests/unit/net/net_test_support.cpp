/*
 * Provides the server and the certificates that the network tests run against. The first call of
 * fixture() builds one World for the process: it makes a temporary directory, lets the openssl
 * program create two CAs and three leaf certificates, points SSL_CERT_FILE at the trusted CA, then
 * starts a Python server and reads its ports from a pipe. Each step uses files of the one before,
 * so the order is fixed, and a failed step throws. The World's destructor stops the server and
 * deletes the directory. The free functions build URLs, find a port that refuses connections and
 * check how localhost resolves.
 */
#include "net_test_support.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "source_root.hpp"
#include "util/process.hpp"

namespace quillon::net::testing {

namespace fs = std::filesystem;

namespace {

// Handles both ways to fail: the program could not be run (r holds an error), or it ran and
// returned a non-zero status (its error output is quoted).
void openssl(const fs::path& dir, std::vector<std::string> args) {
  auto r = util::run_process("openssl", args);
  if (!r || r->exit_status != 0)
    throw std::runtime_error("openssl " + args.at(0) + " failed: " + (r ? r->err : r.error()));
  (void)dir;
}

// The temporary stream is closed at the end of the statement, so the file is complete before
// openssl reads it.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A CA and leaf certificates signed by it, with EC keys (quick to make).
void make_ca(const fs::path& dir, const std::string& name) {
  auto cnf = dir / "req.cnf";
  // With -x509 the request signs itself, and the v3_ca section of req.cnf marks the result as a
  // CA. It is valid for 3 days, one more than the leaves it signs.
  openssl(dir, {"req",
                "-x509",
                "-new",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                (dir / (name + ".key")).string(),
                "-out",
                (dir / (name + ".pem")).string(),
                "-days",
                "3",
                "-subj",
                "/CN=" + name,
                "-config",
                cnf.string(),
                "-extensions",
                "v3_ca"});
}

void make_leaf(const fs::path& dir, const std::string& name, const std::string& ca, const std::string& san) {
  auto cnf = dir / "req.cnf";
  auto ext = dir / (name + ".ext");
  write_text(ext,
             "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                 san + "\n");
  openssl(dir, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                (dir / (name + ".key")).string(), "-out", (dir / (name + ".csr")).string(), "-subj", "/CN=" + name,
                "-config", cnf.string()});
  // The extensions are given at this signing step, through -extfile, because the request made
  // above does not contain them.
  openssl(dir, {"x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA", (dir / (ca + ".pem")).string(),
                "-CAkey", (dir / (ca + ".key")).string(), "-set_serial", std::to_string(std::rand() + 1), "-days", "2",
                "-extfile", ext.string(), "-out", (dir / (name + ".pem")).string()});
}

class World {
 public:
  World() {
    // A writable array, not a pointer to a literal: mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/quillon-net-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Written first, since every certificate request below reads it.
    write_text(dir_ / "req.cnf",
               "[req]\ndistinguished_name=dn\n[dn]\n[v3_ca]\nbasicConstraints=critical,CA:TRUE\n"
               "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n");
    make_ca(dir_, "test_ca");
    make_ca(dir_, "foreign_ca");
    make_leaf(dir_, "server", "test_ca", "DNS:localhost,IP:127.0.0.1");
    make_leaf(dir_, "name_only", "test_ca", "DNS:localhost");
    make_leaf(dir_, "foreign", "foreign_ca", "DNS:localhost,IP:127.0.0.1");
    // The client trusts the test CA (and the system's roots through the default directory).
    setenv("SSL_CERT_FILE", (dir_ / "test_ca.pem").c_str(), 1);
    // Comes last because the script is given this directory and the certificates must be in it by
    // then.
    start_server();
  }

  ~World() {
    if (pid_ > 0) {
      // The child is killed and reaped before its directory is removed.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    // With an error_code, remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const Ports& ports() const { return ports_; }

 private:
  void start_server() {
    auto script = test_support::source_root() / "tests/unit/net/fixture_server.py";
    int out[2], in[2];
    // Close-on-exec keeps these ends out of other programs the tests start; the copies dup2 makes
    // as 0 and 1 do not carry the flag, so the server keeps them.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which then reads end of file.
      _exit(127);
    }
    // While the parent held this write end, a server that died would never show up as end of file.
    close(out[1]);
    close(in[0]);
    // Kept open until the destructor, so the server's standard input does not end while the tests
    // run.
    stdin_fd_ = in[1];

    // Wait (bounded) for "ready {ports}".
    std::string line;
    // One deadline for the whole line: output that arrives in small parts does not extend the 30
    // s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // Catches every early way out of the loop: time-out, poll or read error, end of file. A line
    // cut off after "ready " makes the JSON parser throw instead.
    if (line.rfind("ready ", 0) != 0) throw std::runtime_error("fixture server did not start: " + line);
    auto j = nlohmann::json::parse(line.substr(6));
    ports_.plain = j.at("plain");
    ports_.tls = j.at("tls");
    ports_.tls_name = j.at("tls_name");
    ports_.tls_foreign = j.at("tls_foreign");
    ports_.raw = j.at("raw");
    ports_.tls_no_resume = j.at("tls_no_resume");
    ports_.tls_rotating = j.at("tls_rotating");
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  Ports ports_;
};

}  // namespace

const Ports& fixture() {
  // Built on the first call, once even with several threads, and destroyed at normal process exit.
  // If the constructor throws, the next call tries again.
  static World world;
  return world.ports();
}

// Only joins the parts: the path must bring its own leading '/' and any escaping it needs.
std::string make_url(std::string_view scheme, int port, std::string_view path, std::string_view host) {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
}

int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then tells which one, in network byte
  // order.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  // Kept bound (never listening) for the life of the process: connecting is refused, and no
  // other test process can take the port meanwhile.
  static std::vector<int> held;
  held.push_back(fd);
  return ntohs(a.sin_port);
}

bool localhost_is_loopback_v4_only() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo("localhost", "80", &hints, &res) != 0) return false;
  bool ok = res != nullptr;
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET) {
      ok = false;
      continue;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(p->ai_addr);
    ok = ok && in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace quillon::net::testing
