#pragma once
// Helpers shared by the fuzz targets: invariant checks that stop the run with a readable
// line, a scratch folder per process, choices derived from the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// A broken invariant: says which, then aborts so libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "\nINVARIANT BROKEN at %s:%d: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(cond)                                  \
  do {                                                    \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

// A folder of this process under the temporary directory, removed at exit.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quillon-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail(__FILE__, __LINE__, "cannot create a scratch folder");
    static const std::string keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return tmpl;
  }();
  return dir;
}

// A small deterministic generator for choices derived from the input itself.
struct Rng {
  std::uint64_t state;
  explicit Rng(std::string_view seed) : state(0x9e3779b97f4a7c15ull) {
    for (unsigned char c : seed) state = (state ^ c) * 0x100000001b3ull;
  }
  std::uint64_t next() {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
