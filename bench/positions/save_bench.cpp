// How much a positions-file save costs with each way of keeping the file whole through a
// power cut, on the file system of the given folder:
//   exchange        record written into a spare, names swapped (no guarantee: after a power
//                   cut the name may hold an empty file)
//   rename-over     record written into a new temporary file, renamed over the old one (ext4
//                   with auto_da_alloc and btrfs write the data out before the rename commits)
//   sync-exchange   as exchange, with fdatasync of the spare before the swap
// Prints, per way, the saves per second and the CPU time per save (user + system), and the
// device writes per save where /proc/self/io tells them.
//
//   g++ -O2 -std=c++20 -o /tmp/save_bench bench/positions/save_bench.cpp
//   /tmp/save_bench /opt/corvane/programs/log_positions 5000
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {
std::string record(int i) {
  return R"({"last_position":{"p":")" + std::to_string(1700000000000000LL + i) + R"("},"refresh_tailing":false})";
}

bool write_file(const std::string& path, const std::string& text, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0640);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!(flags & O_CREAT)) ok = ok && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  return ::close(fd) == 0 && ok;
}

bool save_exchange(const std::string& file, const std::string& spare, const std::string& text, bool sync) {
  int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  ok = ok && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  if (sync) ok = ok && ::fdatasync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0;
}

bool save_rename(const std::string& file, const std::string& tmp, const std::string& text) {
  return write_file(tmp, text, O_CREAT | O_EXCL) && ::rename(tmp.c_str(), file.c_str()) == 0;
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long long write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [SAVES]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int saves = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::string file = dir + "/bench.json", spare = dir + "/.bench.json.spare", tmp = dir + "/.bench.json.tmp";
  std::printf("%-14s %10s %14s %16s\n", "way", "saves/s", "CPU us/save", "device B/save");
  for (const char* way : {"exchange", "rename-over", "sync-exchange"}) {
    const std::string w = way;
    write_file(file, record(0), O_CREAT | O_TRUNC);
    ::sync();
    const long long bytes0 = write_bytes();
    const double cpu0 = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= saves; ++i) {
      bool ok = w == "rename-over" ? save_rename(file, tmp, record(i))
                                   : save_exchange(file, spare, record(i), w == "sync-exchange");
      if (!ok) {
        std::perror(way);
        return 1;
      }
    }
    ::syncfs(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));  // what the saves left for write-back counts too
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu0;
    const long long bytes = write_bytes() - bytes0;
    std::printf("%-14s %10.0f %14.1f %16.0f\n", way, saves / wall, cpu / saves * 1e6,
                bytes0 < 0 ? -1.0 : static_cast<double>(bytes) / saves);
    ::unlink(spare.c_str());
    ::unlink(tmp.c_str());
  }
  ::unlink(file.c_str());
  return 0;
}
