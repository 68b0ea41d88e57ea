// Bounded runs of the test world's tools: the docker CLI and the scripts under tests/world.
// `timeout -k` also kills a program that ignores the first stop, so a wedged tool fails the
// test with a message instead of holding it until the test runner gives up.
#pragma once

#include <string>
#include <vector>

#include "source_root.hpp"
#include "util/process.hpp"

namespace test_support {

// The program's exit status and output; exit status -1 and the reason when it cannot start.
inline quillon::util::ProcessResult run_bounded(int seconds, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"-k", "10", std::to_string(seconds)});
  auto r = quillon::util::run_process("timeout", argv);
  return r ? *r : quillon::util::ProcessResult{-1, "", r.error()};
}

inline quillon::util::ProcessResult docker_cli(int seconds, std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  return run_bounded(seconds, std::move(args));
}

// Makes sure the engine, the registry and the test image are there; empty when they are,
// otherwise what went wrong. Bounded well under a unit test's time limit.
inline std::string ensure_test_world() {
  auto r = run_bounded(200, {(source_root() / "tests/world/ensure_test_image.sh").string()});
  if (r.exit_status == 0) return {};
  return "test world not available (status " + std::to_string(r.exit_status) + "): " + r.out + r.err;
}

}  // namespace test_support
