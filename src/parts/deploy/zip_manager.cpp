#include "parts/deploy/zip_manager.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "parts/cc/program_logs/log_positions.hpp"

namespace quillon::parts::deploy {
namespace {
constexpr std::string_view kTarget = "quillon::parts::deploy";
constexpr std::size_t kChunk = 64 * 1024;

std::string errno_text(int e) { return std::strerror(e); }

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

std::string archive_error(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return fmt::format("{}: {}", what, text ? text : "unknown archive error");
}

// True when one of the name's "/"-separated pieces is "..".
bool has_parent_component(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Status write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

std::string ensure_trailing_slash(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
  return out;
}

Status recreate_directory(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return unexpected(fmt::format("{}: {}", path, ec.message()));
  }
  if (::mkdir(path.c_str(), 0777) != 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  return {};
}

std::string ZipManager::bundle_directory(const std::string& program_id) const {
  return ensure_trailing_slash(programs_dir_) + program_id;
}

Status ZipManager::extract_zip(std::string_view archive_bytes, const std::string& dir) {
  ArchivePtr a(archive_read_new());
  if (!a) return unexpected("cannot create an archive reader");
  // The seekable reader walks the archive from its central directory.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return unexpected(archive_error(a.get(), "not a ZIP archive"));

  std::vector<char> buffer(kChunk);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return unexpected(archive_error(a.get(), "cannot read an archive entry"));
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) raw_name = archive_entry_pathname_utf8(entry);
    const std::string name = raw_name ? raw_name : "";
    if (archive_entry_is_encrypted(entry)) return unexpected(fmt::format("{}: encrypted entries are not supported", name));

    // The first block is read before the file is made, so an entry that cannot be read at
    // all (unsupported method, damaged start) fails before anything is written for it.
    la_ssize_t got = archive_read_data(a.get(), buffer.data(), buffer.size());
    if (got < 0) return unexpected(archive_error(a.get(), fmt::format("cannot read {}", name)));

    const std::string path = dir + "/" + name;
    log::info(kTarget, "Extracting file {}", path);
    if (has_parent_component(name)) return unexpected(fmt::format("{}: \"..\" in an entry name is not allowed", name));

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    Status written;
    while (got > 0) {
      written = write_all(fd, buffer.data(), static_cast<std::size_t>(got), path);
      if (!written) break;
      got = archive_read_data(a.get(), buffer.data(), buffer.size());
    }
    if (written && got < 0) written = unexpected(archive_error(a.get(), fmt::format("cannot read {}", name)));
    if (::close(fd) != 0 && written) written = unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    if (!written) return written;
  }
  return {};
}

Task<Status> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id) const {
  log::info(kTarget, "About to process bundle file for program {}", program_id);
  // The id names a directory that is removed and refilled: one plain component only.
  if (!cc::program_logs::is_safe_program_id(program_id))
    co_return unexpected(fmt::format("program id \"{}\" is not a plain directory name", program_id));

  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(bundle_url);
  auto response = co_await net::http_request(std::move(request));
  if (!response) co_return unexpected(fmt::format("bundle download failed: {}", response.error().message));
  // The whole archive stays in memory until extraction ends; the status is not looked at.
  const std::string archive_bytes = std::move(response->body);
  log::info(kTarget, "Bundle downloaded successfully");

  const std::string dir = bundle_directory(program_id);
  log::info(kTarget, "Preparing bundle directory");
  if (auto st = recreate_directory(dir); !st) co_return st;
  if (auto st = extract_zip(archive_bytes, dir); !st) co_return st;
  log::info(kTarget, "File extraction complete");
  co_return Status{};
}

}  // namespace quillon::parts::deploy
