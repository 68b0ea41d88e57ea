/*
 * Finds a ZIP archive's end record in the file's last 65,557 bytes at most, then walks the central
 * directory from the offset recorded there. An early return keeps what was learned so far, such as
 * the file size, but the records, directory offset and end record are set together, only after the
 * whole walk succeeds. Reads are positioned, so the descriptor's own offset does not move.
 */
#include "parts/deploy/zip_layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillon::parts::deploy::zip {

std::uint16_t le16(const char* p) {
  // Without the unsigned casts, a byte of 0x80 or more would sign-extend where char is signed and
  // spoil the high bits.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t le32(const char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }

std::optional<std::size_t> find_end_record(std::string_view bytes) {
  if (bytes.size() < kEndRecord) return std::nullopt;
  const std::size_t lowest = bytes.size() > kEndRecord + 0xffff ? bytes.size() - kEndRecord - 0xffff : 0;
  // Scans backwards, so the last match wins. The start is one too high because pos-- lowers it
  // before the body runs: 22 bytes give pos 0 only.
  for (std::size_t pos = bytes.size() - kEndRecord + 1; pos-- > lowest;) {
    const char* p = bytes.data() + pos;
    if (p[0] == 'P' && p[1] == 'K' && p[2] == 5 && p[3] == 6 && pos + kEndRecord + le16(p + 20) == bytes.size())
      return pos;
  }
  return std::nullopt;
}

bool read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; retrying it would loop forever.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

ZipLayout read_layout(int fd) {
  ZipLayout layout;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return layout;
  layout.file_size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(layout.file_size, kEndRecord + 0xffff));
  std::string tail(tail_size, '\0');
  const std::uint64_t tail_start = layout.file_size - tail_size;
  if (!read_at(fd, tail.data(), tail.size(), tail_start)) return layout;
  auto end = find_end_record(tail);
  if (!end) return layout;
  const char* e = tail.data() + *end;
  layout.empty = le16(e + 8) == 0 && le16(e + 10) == 0 && le32(e + 12) == 0;
  const std::uint16_t count = le16(e + 10);
  const std::uint32_t cd_offset = le32(e + 16);
  // All-ones fields mean that the real values are in ZIP64 records, which are not followed here.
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
    // Fixed part plus name, extra field and comment: lengths 8, 24 and 0 give 78 bytes.
    const auto size =
        static_cast<std::uint32_t>(kCentralRecord + std::size_t{le16(r + 28)} + le16(r + 30) + le16(r + 32));
    if (pos + size > end_position) return layout;
    records.push_back(CentralRecord{pos, size, local});
    pos += size;
  }
  layout.directory_offset = cd_offset;
  layout.end_record.assign(e, kEndRecord);
  layout.records = std::move(records);
  return layout;
}

// Overwrites in place and never grows the string, so at + 1 must be inside it; 0x1234 is stored as
// 34 12.
void put_le16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  put_le16(s, at, static_cast<std::uint16_t>(v & 0xffff));
  put_le16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace quillon::parts::deploy::zip
