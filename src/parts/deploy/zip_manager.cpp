#include "parts/deploy/zip_manager.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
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

// While it lives, names in archives are read as UTF-8 on this thread: the process runs in
// the C locale, where the archive reader cannot give back a UTF-8 name with non-ASCII
// characters. Names without the UTF-8 flag are passed through as recorded either way.
class Utf8NamesOnThisThread {
 public:
  Utf8NamesOnThisThread() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr))) {
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~Utf8NamesOnThisThread() {
    if (utf8_) {
      ::uselocale(previous_);
      ::freelocale(utf8_);
    }
  }
  Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
  Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = nullptr;
};

std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t le32(const char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }

constexpr std::size_t kEndRecord = 22;

// Position of the archive's end record ("PK\5\6", then its comment up to the last byte).
std::optional<std::size_t> find_end_record(std::string_view bytes) {
  if (bytes.size() < kEndRecord) return std::nullopt;
  const std::size_t lowest = bytes.size() > kEndRecord + 0xffff ? bytes.size() - kEndRecord - 0xffff : 0;
  for (std::size_t pos = bytes.size() - kEndRecord + 1; pos-- > lowest;) {
    const char* p = bytes.data() + pos;
    if (p[0] == 'P' && p[1] == 'K' && p[2] == 5 && p[3] == 6 && pos + kEndRecord + le16(p + 20) == bytes.size())
      return pos;
  }
  return std::nullopt;
}

// An archive of zero entries is only its end record, with no entries and an empty central
// directory; the archive reader does not recognise it.
bool is_empty_zip(std::string_view bytes) {
  auto end = find_end_record(bytes);
  if (!end) return false;
  const char* p = bytes.data() + *end;
  return le16(p + 8) == 0 && le16(p + 10) == 0 && le32(p + 12) == 0;
}

// The local-header offsets of the entries in central-directory order; nothing when the
// directory cannot be walked here (ZIP64 fields, damage): the reader then finds what it can.
std::optional<std::vector<std::uint32_t>> central_directory_offsets(std::string_view bytes) {
  auto end = find_end_record(bytes);
  if (!end) return std::nullopt;
  const char* e = bytes.data() + *end;
  const std::uint16_t count = le16(e + 10);
  const std::uint32_t cd_offset = le32(e + 16);
  if (count == 0xffff || cd_offset == 0xffffffffu) return std::nullopt;
  std::vector<std::uint32_t> offsets;
  std::size_t pos = cd_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (pos + 46 > *end) return std::nullopt;
    const char* r = bytes.data() + pos;
    if (le32(r) != 0x02014b50u) return std::nullopt;
    const std::uint32_t local = le32(r + 42);
    if (local == 0xffffffffu) return std::nullopt;
    offsets.push_back(local);
    pos += 46 + std::size_t{le16(r + 28)} + le16(r + 30) + le16(r + 32);
  }
  return offsets;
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

namespace {
Expected<ArchivePtr> open_archive(std::string_view bytes) {
  ArchivePtr a(archive_read_new());
  if (!a) return unexpected("cannot create an archive reader");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return unexpected(archive_error(a.get(), "not a ZIP archive"));
  return a;
}

// Writes the entry whose header was just read to "{dir}/{name}", streamed through `buffer`.
Status extract_entry(struct archive* a, struct archive_entry* entry, const std::string& dir, std::vector<char>& buffer) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  if (archive_entry_is_encrypted(entry)) return unexpected(fmt::format("{}: encrypted entries are not supported", name));

  // The first block is read before the file is made, so an entry that cannot be read at
  // all (unsupported method, damaged start) fails before anything is written for it.
  la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
  if (got < 0) return unexpected(archive_error(a, fmt::format("cannot read {}", name)));

  const std::string path = dir + "/" + name;
  log::info(kTarget, "Extracting file {}", path);
  if (has_parent_component(name)) return unexpected(fmt::format("{}: \"..\" in an entry name is not allowed", name));

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  Status written;
  while (got > 0) {
    written = write_all(fd, buffer.data(), static_cast<std::size_t>(got), path);
    if (!written) break;
    got = archive_read_data(a, buffer.data(), buffer.size());
  }
  if (written && got < 0) written = unexpected(archive_error(a, fmt::format("cannot read {}", name)));
  if (::close(fd) != 0 && written) written = unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  return written;
}
}  // namespace

Status ZipManager::extract_zip(std::string_view archive_bytes, const std::string& dir) {
  if (is_empty_zip(archive_bytes)) return {};
  Utf8NamesOnThisThread utf8_names;  // no co_await below: the whole extraction stays on this thread
  std::vector<char> buffer(kChunk);

  // The seekable reader takes its entries from the central directory but walks them in
  // the order of their data in the file. Archives written by ordinary tools list them in
  // that same order; for one that does not, each entry is reached on a reader of its own,
  // so the entries are still written in central-directory order.
  auto offsets = central_directory_offsets(archive_bytes);
  std::vector<std::uint32_t> sorted = offsets ? *offsets : std::vector<std::uint32_t>{};
  std::sort(sorted.begin(), sorted.end());
  const bool reorder = offsets && sorted != *offsets && std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();

  if (!reorder) {
    auto a = open_archive(archive_bytes);
    if (!a) return unexpected(a.error());
    for (;;) {
      struct archive_entry* entry = nullptr;
      int r = archive_read_next_header(a->get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return unexpected(archive_error(a->get(), "cannot read an archive entry"));
      if (auto st = extract_entry(a->get(), entry, dir, buffer); !st) return st;
    }
    return {};
  }

  for (std::uint32_t offset : *offsets) {
    const auto rank = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), offset) - sorted.begin());
    auto a = open_archive(archive_bytes);
    if (!a) return unexpected(a.error());
    struct archive_entry* entry = nullptr;
    for (std::size_t i = 0; i <= rank; ++i) {
      int r = archive_read_next_header(a->get(), &entry);
      if (r == ARCHIVE_EOF) return unexpected("an entry of the central directory could not be found");
      if (r < ARCHIVE_WARN) return unexpected(archive_error(a->get(), "cannot read an archive entry"));
    }
    if (auto st = extract_entry(a->get(), entry, dir, buffer); !st) return st;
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
