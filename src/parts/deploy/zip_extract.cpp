// Extraction of a ZIP archive into a folder, entry by entry, within the free space.
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "parts/deploy/archive_library.hpp"
#include "parts/deploy/bundle_files.hpp"
#include "parts/deploy/zip_layout.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "util/errno_text.hpp"

namespace quillon::parts::deploy {
namespace {
using detail::kCancelled;
using detail::kTarget;
using detail::room_of;
using detail::write_all;
using util::errno_text;
using namespace zip;
constexpr std::size_t kChunk = 64 * 1024;

// The ZIP reader's functions; only called once extract_zip_file has loaded them.
const archive_library::Functions& la() { return *archive_library::load().value(); }

struct ArchiveDeleter {
  void operator()(struct archive* a) const { la().archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

std::string archive_error(struct archive* a, std::string_view what) {
  const char* text = la().archive_error_string(a);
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

// A file descriptor, closed on destruction.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What the archive reader sees: the first `prefix` bytes of the file, then `tail` from
// memory. The whole file is a view with an empty tail; one entry alone is the file up to
// its central directory followed by a directory of that entry's record only.
struct ArchiveView {
  int fd = -1;
  std::uint64_t prefix = 0;
  std::string tail;
  std::uint64_t pos = 0;
  std::vector<char> buffer = std::vector<char>(kChunk);
  std::uint64_t size() const { return prefix + tail.size(); }
};

la_ssize_t view_read(struct archive* a, void* data, const void** out) {
  auto* v = static_cast<ArchiveView*>(data);
  if (v->pos < v->prefix) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(v->buffer.size(), v->prefix - v->pos));
    ssize_t n;
    do {
      n = ::pread(v->fd, v->buffer.data(), want, static_cast<off_t>(v->pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      la().archive_set_error(a, errno, "cannot read the archive file");
      return ARCHIVE_FATAL;
    }
    v->pos += static_cast<std::uint64_t>(n);
    *out = v->buffer.data();
    return n;
  }
  const std::uint64_t offset = v->pos - v->prefix;
  if (offset >= v->tail.size()) return 0;
  *out = v->tail.data() + offset;
  const std::size_t n = v->tail.size() - static_cast<std::size_t>(offset);
  v->pos += n;
  return static_cast<la_ssize_t>(n);
}

la_int64_t view_seek(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* v = static_cast<ArchiveView*>(data);
  la_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<la_int64_t>(v->pos);
  if (whence == SEEK_END) base = static_cast<la_int64_t>(v->size());
  const la_int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  v->pos = std::min<std::uint64_t>(static_cast<std::uint64_t>(target), v->size());
  return static_cast<la_int64_t>(v->pos);
}

la_int64_t view_skip(struct archive*, void* data, la_int64_t request) {
  auto* v = static_cast<ArchiveView*>(data);
  if (request <= 0) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), v->size() - v->pos);
  v->pos += n;
  return static_cast<la_int64_t>(n);
}

// A reader over `view`, which must outlive it.
Expected<ArchivePtr> open_archive(ArchiveView& view) {
  ArchivePtr a(la().archive_read_new());
  if (!a) return unexpected("cannot create an archive reader");
  la().archive_read_support_format_zip_seekable(a.get());
  la().archive_read_set_callback_data(a.get(), &view);
  la().archive_read_set_read_callback(a.get(), view_read);
  la().archive_read_set_seek_callback(a.get(), view_seek);
  la().archive_read_set_skip_callback(a.get(), view_skip);
  if (la().archive_read_open1(a.get()) != ARCHIVE_OK) return unexpected(archive_error(a.get(), "not a ZIP archive"));
  return a;
}

// Bytes an extraction may still write: what the archive's entries say they hold, when that
// was checked against the free space; no limit otherwise.
struct WriteBudget {
  std::optional<std::uint64_t> remaining;
  std::vector<std::string> written;  // files whose flush is to be waited for (sync_files)
  Status take(std::size_t n, const std::string& path) {
    if (!remaining) return {};
    if (n > *remaining) return unexpected(fmt::format("{}: the archive unpacks to more than its entries record", path));
    *remaining -= n;
    return {};
  }
};

// Waits until every file written is on storage (fsync of each, in the order written): their
// write-out was started as each was closed, so the first waits gather most of the journal
// work and the later ones find it done. The swap that follows is then only renames.
Status flush_written(const WriteBudget& budget, const ZipManager::ExtractOptions& options) {
  for (const auto& path : budget.written) {
    if (options.progress && options.progress->cancelled()) return unexpected(std::string(kCancelled));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    const bool flushed = ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    if (!flushed) return unexpected(fmt::format("{}: {}", path, errno_text(e)));
    if (options.progress) options.progress->touch();
  }
  return {};
}

// Writes the entry whose header was just read to "{dir}/{name}", streamed through `buffer`.

Status extract_entry(struct archive* a, struct archive_entry* entry, const std::string& dir,
                     const ZipManager::ExtractOptions& options, const std::string& shown_dir, std::vector<char>& buffer,
                     WriteBudget& budget) {
  StepProgress* progress = options.progress;
  if (progress && progress->cancelled()) return unexpected(std::string(kCancelled));
  const char* raw_name = la().archive_entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  if (la().archive_entry_is_encrypted(entry))
    return unexpected(fmt::format("{}: encrypted entries are not supported", name));

  // The first block is read before the file is made, so an entry that cannot be read at
  // all (unsupported method, damaged start) fails before anything is written for it.
  la_ssize_t got = la().archive_read_data(a, buffer.data(), buffer.size());
  if (got < 0) return unexpected(archive_error(a, fmt::format("cannot read {}", name)));

  const std::string path = dir + "/" + name;
  log::info(kTarget, "Extracting file {}/{}", shown_dir, name);
  if (has_parent_component(name)) return unexpected(fmt::format("{}: \"..\" in an entry name is not allowed", name));

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  Status written;
  while (got > 0) {
    written = budget.take(static_cast<std::size_t>(got), path);
    if (!written) break;
    written = write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)), path);
    if (!written) break;
    if (progress) {
      // Every block of 64 KiB at most (the buffer's size).
      if (progress->cancelled()) {
        written = unexpected(std::string(kCancelled));
        break;
      }
      progress->touch();
    }
    got = la().archive_read_data(a, buffer.data(), buffer.size());
  }
  if (written && got < 0) written = unexpected(archive_error(a, fmt::format("cannot read {}", name)));
  // Its write-out starts now, beside the next files; flush_written waits for it at the end.
  if (written && options.sync_files) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    budget.written.push_back(path);
  }
  if (::close(fd) != 0 && written) written = unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  return written;
}

// What the entries of an archive record of their unpacked sizes.
struct UnpackedSize {
  std::uint64_t bytes = 0;          // as recorded
  std::uint64_t bytes_rounded = 0;  // each entry rounded up to whole blocks
  std::uint64_t entries = 0;
};

// One pass over the entries' headers (no data is read). An entry that records no size
// fails: nothing could bound what it writes.
Expected<UnpackedSize> unpacked_size(int fd, std::uint64_t file_size, std::uint64_t block_size) {
  ArchiveView view;
  view.fd = fd;
  view.prefix = file_size;
  auto a = open_archive(view);
  if (!a) return unexpected(a.error());
  UnpackedSize total;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = la().archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return unexpected(archive_error(a->get(), "cannot read an archive entry"));
    const char* name = la().archive_entry_pathname(entry);
    if (!la().archive_entry_size_is_set(entry) || la().archive_entry_size(entry) < 0)
      return unexpected(fmt::format("{}: the archive records no size for it", name ? name : ""));
    const auto size = static_cast<std::uint64_t>(la().archive_entry_size(entry));
    total.bytes += size;
    total.bytes_rounded += (size + block_size - 1) / block_size * block_size;
    ++total.entries;
  }
  return total;
}
}  // namespace

Status ZipManager::extract_zip_file(const std::string& archive_path, const std::string& dir,
                                    const ExtractOptions& options) {
  const std::string& shown_dir = options.shown_dir.empty() ? dir : options.shown_dir;
  FileHandle file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return unexpected(fmt::format("{}: {}", archive_path, errno_text(errno)));
  const ZipLayout layout = read_layout(file.get());
  if (layout.empty) return {};
  if (auto loaded = archive_library::load(); !loaded) return unexpected(loaded.error());
  Utf8NamesOnThisThread utf8_names;  // the whole extraction stays on this thread
  std::vector<char> buffer(kChunk);

  WriteBudget budget;
  if (options.check_space) {
    auto room = room_of(dir);
    if (!room) return unexpected(room.error());
    auto size = unpacked_size(file.get(), layout.file_size, room->block_size);
    if (!size) return unexpected(size.error());
    if (auto fits = check_room(*room, size->bytes_rounded, size->entries); !fits) return fits;
    budget.remaining = size->bytes;
  }

  // The seekable reader takes its entries from the central directory but walks them in
  // the order of their data in the file. Archives written by ordinary tools list them in
  // that same order. For one that does not, each entry is read on a reader of its own that
  // sees the file up to the central directory and a directory of that one entry, so the
  // entries are still written in central-directory order and nothing is read twice.
  std::vector<std::uint32_t> sorted;
  if (layout.records) {
    for (const auto& r : *layout.records) sorted.push_back(r.local_offset);
  }
  std::vector<std::uint32_t> in_order = sorted;
  std::sort(sorted.begin(), sorted.end());
  const bool reorder = layout.records && sorted != in_order &&
                       std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end() &&
                       sorted.back() < layout.directory_offset;

  if (!reorder) {
    ArchiveView view;
    view.fd = file.get();
    view.prefix = layout.file_size;
    auto a = open_archive(view);
    if (!a) return unexpected(a.error());
    for (;;) {
      struct archive_entry* entry = nullptr;
      int r = la().archive_read_next_header(a->get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return unexpected(archive_error(a->get(), "cannot read an archive entry"));
      if (auto st = extract_entry(a->get(), entry, dir, options, shown_dir, buffer, budget); !st) return st;
    }
    return flush_written(budget, options);
  }

  ArchiveView view;
  view.fd = file.get();
  view.prefix = layout.directory_offset;
  for (const auto& record : *layout.records) {
    // The entry's own record, then an end record that counts only it.
    std::string tail(record.size, '\0');
    if (!read_at(file.get(), tail.data(), tail.size(), record.position))
      return unexpected(fmt::format("{}: cannot read the central directory", archive_path));
    std::string end = layout.end_record;
    put_le16(end, 8, 1);
    put_le16(end, 10, 1);
    put_le32(end, 12, record.size);
    put_le32(end, 16, static_cast<std::uint32_t>(layout.directory_offset));
    put_le16(end, 20, 0);
    view.tail = std::move(tail) + end;
    view.pos = 0;
    auto a = open_archive(view);
    if (!a) return unexpected(a.error());
    struct archive_entry* entry = nullptr;
    int r = la().archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) return unexpected("an entry of the central directory could not be found");
    if (r < ARCHIVE_WARN) return unexpected(archive_error(a->get(), "cannot read an archive entry"));
    if (auto st = extract_entry(a->get(), entry, dir, options, shown_dir, buffer, budget); !st) return st;
  }
  return flush_written(budget, options);
}

}  // namespace quillon::parts::deploy
