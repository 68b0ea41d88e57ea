#include "parts/deploy/zip_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "parts/deploy/archive_library.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "runtime/blocking.hpp"
#include "util/errno_text.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quillon::parts::deploy {
namespace {
using util::errno_text;
constexpr std::string_view kTarget = "quillon::parts::deploy";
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

std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t le32(const char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }

constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kCentralRecord = 46;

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

// Reads exactly `size` bytes at `offset`; false at an error or the end of the file.
bool read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Where one central-directory record is, and the local header it points to.
struct CentralRecord {
  std::uint64_t position;
  std::uint32_t size;
  std::uint32_t local_offset;
};

// What is known of an archive file before it is read entry by entry.
struct ZipLayout {
  std::uint64_t file_size = 0;
  // Only an end record with no entries and an empty central directory (the archive reader
  // does not recognise such an archive).
  bool empty = false;
  std::uint64_t directory_offset = 0;
  std::string end_record;  // its fixed 22 bytes
  // The records in central-directory order; nothing when the directory cannot be walked
  // here (ZIP64 fields, damage): the reader then finds what it can.
  std::optional<std::vector<CentralRecord>> records;
};

ZipLayout read_layout(int fd) {
  ZipLayout layout;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return layout;
  layout.file_size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(layout.file_size, kEndRecord + 0xffff));
  std::string tail(tail_size, '\0');
  const std::uint64_t tail_start = layout.file_size - tail_size;
  if (!read_at(fd, tail.data(), tail.size(), tail_start)) return layout;
  auto end = find_end_record(tail);
  if (!end) return layout;
  const char* e = tail.data() + *end;
  layout.empty = le16(e + 8) == 0 && le16(e + 10) == 0 && le32(e + 12) == 0;
  const std::uint16_t count = le16(e + 10);
  const std::uint32_t cd_offset = le32(e + 16);
  if (count == 0xffff || cd_offset == 0xffffffffu) return layout;
  const std::uint64_t end_position = tail_start + *end;
  std::vector<CentralRecord> records;
  records.reserve(count);
  std::uint64_t pos = cd_offset;
  char r[kCentralRecord];
  for (std::uint16_t i = 0; i < count; ++i) {
    if (pos + kCentralRecord > end_position || !read_at(fd, r, sizeof r, pos)) return layout;
    if (le32(r) != 0x02014b50u) return layout;
    const std::uint32_t local = le32(r + 42);
    if (local == 0xffffffffu) return layout;
    const auto size = static_cast<std::uint32_t>(kCentralRecord + std::size_t{le16(r + 28)} + le16(r + 30) + le16(r + 32));
    if (pos + size > end_position) return layout;
    records.push_back(CentralRecord{pos, size, local});
    pos += size;
  }
  layout.directory_offset = cd_offset;
  layout.end_record.assign(e, kEndRecord);
  layout.records = std::move(records);
  return layout;
}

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

void put_le16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  put_le16(s, at, static_cast<std::uint16_t>(v & 0xffff));
  put_le16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

Status write_all(int fd, std::string_view data, const std::string& path) {
  if (util::write_all(fd, data)) return {};
  return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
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

// Writes the entry whose header was just read to "{dir}/{name}", streamed through `buffer`.
constexpr std::string_view kCancelled = "the deployment was given up";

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

Status extract_entry(struct archive* a, struct archive_entry* entry, const std::string& dir,
                     const ZipManager::ExtractOptions& options, const std::string& shown_dir, std::vector<char>& buffer,
                     WriteBudget& budget) {
  StepProgress* progress = options.progress;
  if (progress && progress->cancelled()) return unexpected(std::string(kCancelled));
  const char* raw_name = la().archive_entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  if (la().archive_entry_is_encrypted(entry)) return unexpected(fmt::format("{}: encrypted entries are not supported", name));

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

// The file holding a download while it runs; removed when this ends.
class DownloadFile {
 public:
  static Expected<std::unique_ptr<DownloadFile>> create(const std::string& programs_dir) {
    std::string path = ensure_trailing_slash(programs_dir) + std::string(kDownloadPrefix) + "XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    (void)::flock(fd, LOCK_EX | LOCK_NB);  // in use: the start-up sweep of another agent keeps it
    return std::unique_ptr<DownloadFile>(new DownloadFile(std::move(path), fd));
  }
  ~DownloadFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  DownloadFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// The directory holding `path`, for an fsync of the names in it.
void sync_parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Expected<DiskRoom> room_of(const std::string& dir);
Status check_download(const std::string& dir, std::uint64_t downloaded);

// What a download has written, and where it looks at the free space next.
struct DownloadState {
  std::string dir;
  std::string path;
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t next_check = 0;
  std::shared_ptr<StepProgress> progress;
};

// Appends one received piece to the download file, beside the runtime's workers; looks at
// the free space before the first piece and after every kDownloadRoomCheckBytes.
Task<Status> write_piece(std::shared_ptr<DownloadState> state, std::string_view piece) {
  co_return co_await runtime::run_blocking([&state, piece]() -> Status {
    if (state->progress && state->progress->cancelled()) return unexpected(std::string(kCancelled));
    if (state->written >= state->next_check) {
      if (auto room = check_download(state->dir, state->written); !room) return room;
      state->next_check = state->written + kDownloadRoomCheckBytes;
    }
    if (auto st = write_all(state->fd, piece, state->path); !st) return st;
    state->written += piece.size();
    if (state->progress) state->progress->touch();
    return {};
  });
}
}  // namespace

namespace {
Status check_download(const std::string& dir, std::uint64_t downloaded) {
  auto room = room_of(dir);
  if (!room) return unexpected(room.error());
  return check_download_room(*room, downloaded);
}

Expected<DiskRoom> room_of(const std::string& dir) {
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) != 0) return unexpected(fmt::format("{}: {}", dir, errno_text(errno)));
  DiskRoom room;
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  room.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  room.free_bytes = static_cast<std::uint64_t>(vfs.f_bfree) * unit;
  room.block_size = vfs.f_bsize ? vfs.f_bsize : 4096;
  room.total_inodes = vfs.f_files;
  room.free_inodes = vfs.f_ffree;
  return room;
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

constexpr std::string_view kNoRoom = "not enough free space for the bundle: ";

std::string mib(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }
}  // namespace

std::uint64_t space_reserve(std::uint64_t total_bytes) {
  return std::min(total_bytes / 100 * kSpaceReservePercent, kMaxSpaceReserveBytes);
}

bool is_room_refusal(const std::string& error) { return error.starts_with(kNoRoom); }

Status check_room(const DiskRoom& room, std::uint64_t bytes_rounded, std::uint64_t file_count) {
  const std::uint64_t reserve = space_reserve(room.total_bytes);
  const std::uint64_t usable = room.free_bytes > reserve ? room.free_bytes - reserve : 0;
  if (bytes_rounded > usable)
    return unexpected(fmt::format("{}it unpacks to {}, {} is free and {} of it is kept in reserve", kNoRoom,
                                  mib(bytes_rounded), mib(room.free_bytes), mib(reserve)));
  // One inode per file, and the same share of them kept free.
  if (room.total_inodes > 0) {
    const std::uint64_t inode_reserve = room.total_inodes / 100 * kSpaceReservePercent;
    const std::uint64_t usable_inodes = room.free_inodes > inode_reserve ? room.free_inodes - inode_reserve : 0;
    if (file_count > usable_inodes)
      return unexpected(fmt::format("{}it holds {} files, {} inodes are free and {} of them are kept in reserve",
                                    kNoRoom, file_count, room.free_inodes, inode_reserve));
  }
  return {};
}

Status check_download_room(const DiskRoom& room, std::uint64_t downloaded) {
  const std::uint64_t reserve = space_reserve(room.total_bytes);
  if (room.free_bytes >= reserve + kDownloadRoomCheckBytes) return {};
  return unexpected(fmt::format("{}the download stopped at {}, with {} free and {} of it kept in reserve", kNoRoom,
                                mib(downloaded), mib(room.free_bytes), mib(reserve)));
}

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

Task<Expected<StagedBundle>> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id,
                                                                  std::shared_ptr<StepProgress> progress) const {
  log::info(kTarget, "About to process bundle file for program {}", program_id);
  // The id names a directory that is removed and refilled: one plain component only.
  if (!cc::program_logs::is_safe_program_id(program_id))
    co_return unexpected(fmt::format("program id \"{}\" is not a plain directory name", program_id));

  // The bundle is streamed to a file beside the bundle directories, never held in memory.
  auto download = DownloadFile::create(programs_dir_);
  if (!download) co_return unexpected(fmt::format("bundle download failed: {}", download.error()));
  auto state = std::make_shared<DownloadState>();
  state->dir = programs_dir_;
  state->path = (*download)->path();
  state->fd = (*download)->fd();
  state->progress = progress;
  const std::string download_path = state->path;
  net::BodySink sink = [state](std::string_view piece) { return write_piece(state, piece); };
  net::DownloadOptions options;
  options.stall_limit = stall_limit_;
  auto response = co_await net::http_download(std::move(bundle_url), std::move(sink), options);
  if (!response) {
    // A refusal for want of room keeps its own text, with the figures.
    if (is_room_refusal(response.error().message)) co_return unexpected(response.error().message);
    co_return unexpected(fmt::format("bundle download failed: {}", response.error().message));
  }
  log::info(kTarget, "Bundle downloaded successfully");

  log::info(kTarget, "Preparing bundle directory");
  // The bundle directory itself is left alone until the deployment swaps the staging folder in.
  auto staged = co_await runtime::run_blocking([this, &program_id] { return create_staging(program_id); });
  if (!staged) co_return unexpected(std::move(staged).error());
  const std::string dir = staged->staging_path();
  ExtractOptions extract_options;
  extract_options.check_space = true;
  extract_options.shown_dir = staged->bundle_path();
  extract_options.sync_files = true;
  extract_options.progress = progress.get();
  if (auto st = co_await runtime::run_blocking(
          [&dir, &download_path, &extract_options] { return extract_zip_file(download_path, dir, extract_options); });
      !st) {
    co_await runtime::run_blocking([&staged] { staged->discard(); });
    co_return unexpected(std::move(st).error());
  }
  // The names of the unpacked files reach storage too, before anything is swapped.
  co_await runtime::run_blocking([&staged] { sync_parent(staged->staging_path() + "/."); });
  log::info(kTarget, "File extraction complete");
  co_return std::move(*staged);
}

Expected<StagedBundle> ZipManager::create_staging(const std::string& program_id) const {
  // mkdir, not mkdtemp: the folder gets a bundle directory's mode, 0777 before the umask.
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = fmt::format("{}{}{}", ensure_trailing_slash(programs_dir_), kStagingPrefix,
                       util::random_token(12, util::kHexDigits));
    if (::mkdir(path.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt == 100) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ::rmdir(path.c_str());
    return unexpected(fmt::format("{}: {}", path, errno_text(e)));
  }
  (void)::flock(fd, LOCK_EX | LOCK_NB);  // in use: the start-up sweep of another agent keeps it
  return StagedBundle(std::move(path), bundle_directory(program_id), fd,
                      ensure_trailing_slash(programs_dir_) + std::string(kPreviousPrefix) + program_id);
}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : staging_(std::move(other.staging_)), target_(std::move(other.target_)), previous_(std::move(other.previous_)),
      lock_fd_(other.lock_fd_), swapped_(other.swapped_) {
  other.swapped_ = false;
  other.staging_.clear();
  other.lock_fd_ = -1;
}

StagedBundle::~StagedBundle() { discard(); }

void StagedBundle::discard() {
  // The new names reach storage now, once the program runs again, not while it is down.
  if (swapped_) {
    sync_parent(target_);
    swapped_ = false;
  }
  if (!staging_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
    if (ec) log::debug(kTarget, "Could not remove {}: {}", staging_, ec.message());
    staging_.clear();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}


Status StagedBundle::swap_in() {
  if (staging_.empty()) return unexpected("the staged bundle was already removed");
  // The files' data is on storage already (each file was flushed as it was written, and
  // the folder after them): the ext4 and btrfs journals may otherwise commit the exchange
  // before data written moments earlier. Nothing is flushed here, while the program is down.
  struct stat st{};
  if (::lstat(target_.c_str(), &st) != 0) {
    if (errno != ENOENT) return unexpected(fmt::format("{}: {}", target_, errno_text(errno)));
    // No bundle folder yet: the staging folder takes its name.
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0)
      return unexpected(fmt::format("{}: {}", target_, errno_text(errno)));
    staging_.clear();
    swapped_ = true;
    return {};
  }
  if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    swapped_ = true;
    return {};
  }
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return unexpected(fmt::format("{}: {}", target_, errno_text(e)));
  // A file system without the exchange: the old folder is renamed aside, then the new one
  // in. A kill or a power cut between the two leaves no bundle folder: the start-up sweep
  // puts the previous folder back.
  const std::string aside = previous_.empty() ? staging_ + "-previous" : previous_;
  if (::rename(target_.c_str(), aside.c_str()) != 0)
    return unexpected(fmt::format("{}: {}", target_, errno_text(errno)));
  if (::rename(staging_.c_str(), target_.c_str()) != 0) {
    const int e2 = errno;
    (void)::rename(aside.c_str(), target_.c_str());
    return unexpected(fmt::format("{}: {}", target_, errno_text(e2)));
  }
  staging_ = aside;
  swapped_ = true;
  return {};
}

void sweep_bundle_leftovers(const std::string& programs_dir) {
  DIR* d = ::opendir(programs_dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kDownloadPrefix) || name.starts_with(kStagingPrefix) || name.starts_with(kPreviousPrefix))
      names.emplace_back(name);
  }
  ::closedir(d);
  const std::string dir = ensure_trailing_slash(programs_dir);
  for (const auto& name : names) {
    if (!name.starts_with(kPreviousPrefix)) continue;
    // A whole folder renamed aside by a swap that was cut short before the new one took
    // its name: the program gets its folder back.
    const std::string program_id = name.substr(kPreviousPrefix.size());
    if (!cc::program_logs::is_safe_program_id(program_id)) continue;
    const std::string aside = dir + name;
    const std::string target = dir + program_id;
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::lstat(aside.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      sync_parent(target);
      log::info(kTarget, "Put back the program folder {} from {}", target, aside);
    } else {
      log::warn(kTarget, "Could not put back the program folder {} from {}: {}", target, aside, errno_text(errno));
    }
  }
  for (const auto& name : names) {
    const std::string path = dir + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;  // put back above
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);  // a deployment of another agent process is using it
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (fd >= 0) ::close(fd);
    if (ec) log::warn(kTarget, "Could not remove the leftover {}: {}", path, ec.message());
    else log::info(kTarget, "Removed the leftover {}", path);
  }
}

}  // namespace quillon::parts::deploy
