#pragma once
// External programs run directly (no shell), looked up on PATH, on the io_context: a run
// holds no thread while its child works. Every run has a deadline; the child leads a
// process group of its own, and when the deadline passes the whole group gets SIGKILL and
// the run fails. Captured output is bounded. A child is always reaped, also when its
// caller is cancelled or ends early (then its group is killed first).
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::runtime {

struct ProcessResult {
  int exit_status = -1;  // exit code; -1 when ended by a signal
  int signal = 0;        // the signal that ended it, 0 when it exited
  std::string out;       // captured standard output (empty when not captured)
  std::string err;       // captured standard error (empty when not captured)
  bool out_cut = false;  // standard output went past the limit and was cut there
  bool err_cut = false;  // the same for standard error
};

enum class Capture { None, Both };  // None: both streams go to /dev/null

// What happens when a captured stream goes past `output_limit`.
enum class Overflow {
  Fail,  // the run fails and the child's group is killed: the output would be wrong cut
  Cut,   // the text is kept up to the limit, the rest is read and dropped
};

// The bound of one captured stream unless a run sets its own: 64 KiB, far above what the
// tools the agent runs print for it (`uname` one line, `wg-quick` a line per command).
inline constexpr std::size_t kDefaultOutputLimit = 64 * 1024;

struct ProcessOptions {
  std::chrono::milliseconds deadline;  // from the start until the child has ended
  Capture capture = Capture::Both;
  std::size_t output_limit = kDefaultOutputLimit;  // per stream
  Overflow overflow = Overflow::Fail;
};

// Runs `program` with `args` (standard input /dev/null, the agent's descriptors beyond
// 0-2 closed in the child) and waits for its end without holding a thread. Fails, with a
// readable text, when it cannot be started (the start error's own text, e.g. "No such
// file or directory"), when the deadline passes or when output goes past the limit under
// Overflow::Fail. A non-zero exit status is a result, not a failure. Must be awaited on a
// strand (or a one-thread executor). Cancelling the caller kills the group and reaps it.
Task<Expected<ProcessResult>> run_process(std::string program, std::vector<std::string> args, ProcessOptions options);

namespace detail {
// Tests: wait for children by polling instead of a pidfd, as on kernels before 5.3.
void set_pidfd_disabled(bool disabled);
}  // namespace detail

}  // namespace quillon::runtime
