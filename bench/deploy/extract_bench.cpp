// Bundle extraction throughput: the agent's extraction (from the archive file, its sizes
// checked against the free space, each entry streamed to its file) next to `bsdtar -x` on
// the same archive, alternating, in one run.
//
//   extract_bench ARCHIVE.zip WORK_DIR [ROUNDS]
//
// Prints the median time of each and the MB/s over the archive size and the extracted size.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parts/deploy/zip_manager.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::uintmax_t tree_size(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

void fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::sync();  // start each round with no dirty pages of the last one
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE.zip WORK_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string archive_path = argv[1];
  const fs::path work = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  const double archive_mb = fs::file_size(archive_path) / 1e6;  // the agent extracts from the downloaded file

  std::vector<double> agent_s, bsdtar_s;
  std::uintmax_t extracted = 0;
  for (int r = 0; r < rounds; ++r) {
    fresh(work / "agent");
    auto t0 = Clock::now();
    // As a deployment runs it: the entries' sizes are checked against the free space first.
    quillon::parts::deploy::ZipManager::ExtractOptions options;
    options.check_space = true;
    auto st = quillon::parts::deploy::ZipManager::extract_zip_file(archive_path, (work / "agent").string(), options);
    auto t1 = Clock::now();
    if (!st) {
      std::fprintf(stderr, "agent extraction failed: %s\n", st.error().c_str());
      return 1;
    }
    agent_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    extracted = tree_size(work / "agent");

    fresh(work / "bsdtar");
    t0 = Clock::now();
    const std::string cmd = "bsdtar -x -f '" + archive_path + "' -C '" + (work / "bsdtar").string() + "'";
    int rc = std::system(cmd.c_str());
    t1 = Clock::now();
    if (rc != 0) {
      std::fprintf(stderr, "bsdtar failed (%d)\n", rc);
      return 1;
    }
    bsdtar_s.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  fs::remove_all(work / "agent");
  fs::remove_all(work / "bsdtar");

  const double a = median(agent_s), b = median(bsdtar_s);
  const double extracted_mb = extracted / 1e6;
  std::printf("archive %.1f MB, extracted %.1f MB, %d rounds (median)\n", archive_mb, extracted_mb, rounds);
  std::printf("  agent extraction : %6.2f s  %7.1f MB/s of archive  %7.1f MB/s extracted\n", a, archive_mb / a,
              extracted_mb / a);
  std::printf("  bsdtar -x        : %6.2f s  %7.1f MB/s of archive  %7.1f MB/s extracted\n", b, archive_mb / b,
              extracted_mb / b);
  std::printf("  agent / bsdtar throughput ratio: %.2f\n", b / a);
  return 0;
}
