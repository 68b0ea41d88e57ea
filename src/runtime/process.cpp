#include "runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "log/log.hpp"
#include "util/errno_text.hpp"

extern char** environ;

namespace quillon::runtime {
namespace {

constexpr std::string_view kTarget = "quillon::runtime::process";
// Without a pidfd (kernels before 5.3) a child's end is looked for this often.
constexpr auto kExitPollPeriod = std::chrono::milliseconds(50);
constexpr std::size_t kReadPiece = 16 * 1024;

std::atomic<bool> g_pidfd_disabled{false};

using Descriptor = asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

using util::errno_text;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Spawned {
  pid_t pid = -1;
  Fd out, err;  // read ends, when captured
};

Expected<Spawned> spawn(const std::string& program, const std::vector<std::string>& args, Capture capture) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Spawned s;
  Fd out_w, err_w;
  if (capture == Capture::Both) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno_text(errno));
    s.out.fd = fds[0];
    out_w.fd = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno_text(errno));
    s.err.fd = fds[0];
    err_w.fd = fds[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::Both) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Sockets and files of the agent opened without close-on-exec stay out of the child: a
  // hung child must not keep the agent's connections open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that the deadline reaches what the child starts; no
  // blocked signals and the default SIGPIPE, whatever the spawning thread had.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  int rc = ::posix_spawnp(&s.pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(errno_text(rc));
  return s;
}

// The spawned child until it is reaped. Dropped before that (deadline, overflow, the
// caller cancelled or gone), it kills the child's group and leaves the reaping to a
// detached task on the same executor, so no zombie stays behind.
class Child {
 public:
  Child(asio::any_io_executor ex, pid_t pid) : ex_(std::move(ex)), pid_(pid) {
    if (!g_pidfd_disabled.load(std::memory_order_relaxed)) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) pidfd_.emplace(ex_, fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);  // the group is still ours: its leader is not reaped yet
    try {
      asio::co_spawn(ex_, reap(ex_, pid_, std::move(pidfd_)), asio::detached);
    } catch (...) {
      // Out of memory: the child stays a zombie, nothing else is harmed.
    }
  }

  // The wait status once the child has ended; nothing when its status was lost (the
  // child was reaped elsewhere). The end is recorded the moment it is seen, so a wait that
  // loses a race after reaping the child still leaves its status here.
  Task<std::optional<int>> wait_exit() {
    std::optional<asio::steady_timer> poll;
    while (!reaped_) {
      if (try_reap()) break;
      if (pidfd_) {
        auto [ec] = co_await pidfd_->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) pidfd_.reset();  // poll instead
      } else {
        if (!poll) poll.emplace(co_await asio::this_coro::executor);
        poll->expires_after(kExitPollPeriod);
        co_await poll->async_wait(asio::use_awaitable);
      }
    }
    co_return status_;
  }
  bool reaped() const { return reaped_; }

 private:
  // True once the child has been reaped (or its status is lost).
  bool try_reap() {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == 0) return false;
      if (r < 0 && errno == EINTR) continue;
      reaped_ = true;
      if (r == pid_) status_ = status;
      return true;
    }
  }

  static Task<std::optional<int>> wait_for(pid_t pid, std::optional<Descriptor>& pidfd) {
    std::optional<asio::steady_timer> poll;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) co_return status;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) co_return std::nullopt;
      if (pidfd) {
        auto [ec] = co_await pidfd->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) pidfd.reset();  // poll instead
      } else {
        if (!poll) poll.emplace(co_await asio::this_coro::executor);
        poll->expires_after(kExitPollPeriod);
        co_await poll->async_wait(asio::use_awaitable);
      }
    }
  }

  static Task<void> reap(asio::any_io_executor, pid_t pid, std::optional<Descriptor> pidfd) {
    try {
      (void)co_await wait_for(pid, pidfd);
    } catch (const std::exception& e) {
      log::warn(kTarget, "Gave up waiting for child {}: {}", pid, e.what());
    }
  }

  asio::any_io_executor ex_;
  pid_t pid_;
  std::optional<Descriptor> pidfd_;
  bool reaped_ = false;
  std::optional<int> status_;
};

struct Sink {
  std::string text;
  bool cut = false;
  bool over = false;  // went past the limit under Overflow::Fail
};

// False when the text would go past the limit under Overflow::Fail.
bool append(Sink& sink, const char* data, std::size_t n, const ProcessOptions& o) {
  const std::size_t room = o.output_limit - sink.text.size();
  if (n <= room) {
    sink.text.append(data, n);
    return true;
  }
  if (o.overflow == Overflow::Fail) {
    sink.over = true;
    return false;
  }
  sink.text.append(data, room);
  sink.cut = true;
  return true;
}

// Reads until end of file (false) or an overflow (true).
Task<bool> read_stream(Descriptor& d, Sink& sink, const ProcessOptions& o) {
  std::array<char, kReadPiece> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (n > 0 && !append(sink, buf.data(), n, o)) co_return true;
    if (ec) co_return false;  // end of file (or a broken pipe): nothing more comes
  }
}

// Reads what is already in the pipe, without waiting: after the child's end everything it
// wrote is there; what a process it left behind writes later is not its output.
bool drain(Descriptor& d, Sink& sink, const ProcessOptions& o) {
  std::array<char, kReadPiece> buf;
  boost::system::error_code ec;
  d.non_blocking(true, ec);
  if (ec) return true;
  for (;;) {
    std::size_t n = d.read_some(asio::buffer(buf), ec);
    if (n > 0 && !append(sink, buf.data(), n, o)) return false;
    if (ec) return true;
  }
}

// Awaits a race of awaitable operators. When the caller is cancelled every branch ends
// with operation_aborted and the race throws them together: hand on the first alone, so
// the caller sees the plain cancellation it knows.
template <class T>
Task<T> race(Task<T> t) {
  try {
    co_return co_await std::move(t);
  } catch (const asio::multiple_exceptions& e) {
    std::exception_ptr first = e.first_exception();
    for (;;) {  // races nest: (a || b) || c
      try {
        std::rethrow_exception(first);
      } catch (const asio::multiple_exceptions& inner) {
        first = inner.first_exception();
      }
    }
  }
}

// Ends when both streams reached end of file, or at the first overflow (the sinks tell).
Task<void> read_both(Descriptor& out, Sink& out_sink, Descriptor& err, Sink& err_sink, const ProcessOptions& o) {
  auto first = co_await race(read_stream(out, out_sink, o) || read_stream(err, err_sink, o));
  if (out_sink.over || err_sink.over) co_return;
  // One stream is closed; the other's reader was stopped between reads, losing nothing.
  if (first.index() == 0)
    (void)co_await read_stream(err, err_sink, o);
  else
    (void)co_await read_stream(out, out_sink, o);
}

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

namespace detail {
void set_pidfd_disabled(bool disabled) { g_pidfd_disabled.store(disabled, std::memory_order_relaxed); }
}  // namespace detail

Task<Expected<ProcessResult>> run_process(std::string program, std::vector<std::string> args, ProcessOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn(program, args, options.capture);
  if (!spawned) co_return unexpected(std::move(spawned.error()));
  Child child(ex, spawned->pid);
  asio::steady_timer deadline(ex, options.deadline);
  auto timed_out = [&] {
    return unexpected("`" + command_line(program, args) + "` did not end within " + duration_text(options.deadline) +
                      " and was killed with its process group");
  };
  auto overflowed = [&](bool out_stream) {
    return unexpected("`" + command_line(program, args) + "` wrote more than " + std::to_string(options.output_limit) +
                      " bytes to its standard " + (out_stream ? "output" : "error") +
                      " and was killed with its process group");
  };

  std::optional<std::optional<int>> ended;
  Sink out_sink, err_sink;
  std::optional<Descriptor> out, err;
  if (options.capture == Capture::Both) {
    out.emplace(ex, spawned->out.release());
    err.emplace(ex, spawned->err.release());
    auto first = co_await race(child.wait_exit() || read_both(*out, out_sink, *err, err_sink, options) ||
                               deadline.async_wait(asio::use_awaitable));
    // The winner of the race is not the whole story: a reader may have gone past the bound,
    // or the child have been reaped, just as another branch won.
    if (out_sink.over || err_sink.over) co_return overflowed(out_sink.over);
    if (!child.reaped()) {
      if (first.index() == 2) co_return timed_out();
    } else {
      ended.emplace(co_await child.wait_exit());  // at once
      if (!drain(*out, out_sink, options) || !drain(*err, err_sink, options)) co_return overflowed(out_sink.over);
    }
  }
  if (!ended) {
    auto second = co_await race(child.wait_exit() || deadline.async_wait(asio::use_awaitable));
    if (second.index() != 0 && !child.reaped()) co_return timed_out();
    ended.emplace(co_await child.wait_exit());  // at once: the child has been reaped
  }
  if (!*ended) co_return unexpected("the end of `" + command_line(program, args) + "` could not be observed");

  const int status = **ended;
  ProcessResult res;
  if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  res.out = std::move(out_sink.text);
  res.err = std::move(err_sink.text);
  res.out_cut = out_sink.cut;
  res.err_cut = err_sink.cut;
  co_return res;
}

}  // namespace quillon::runtime
