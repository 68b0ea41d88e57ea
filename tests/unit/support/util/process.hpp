#pragma once
// Runs an external program directly (no shell), looked up on PATH, and blocks the calling
// thread until it ends, with no deadline: for tests and tools. The agent runs its children
// on the io_context instead, with deadlines and bounded output (runtime/process.hpp).
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace quillon::util {

struct ProcessResult {
  int exit_status = -1;  // exit code; -1 when ended by a signal
  std::string out;       // captured standard output (empty when not captured)
  std::string err;       // captured standard error (empty when not captured)
};

enum class Capture { None, Both };

// Fails (with the start error's text) only when the program cannot be started.
Expected<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                    Capture capture = Capture::Both);

}  // namespace quillon::util
