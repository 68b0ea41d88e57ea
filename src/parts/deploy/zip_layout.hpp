#pragma once
// The ZIP archive's layout as this agent reads it before the archive reader does: the end
// record and the central directory, in the order they list the entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::parts::deploy::zip {

std::uint16_t le16(const char* p);
std::uint32_t le32(const char* p);
void put_le16(std::string& s, std::size_t at, std::uint16_t v);
void put_le32(std::string& s, std::size_t at, std::uint32_t v);

inline constexpr std::size_t kEndRecord = 22;
inline constexpr std::size_t kCentralRecord = 46;

// Position of the archive's end record ("PK\5\6", then its comment up to the last byte).
std::optional<std::size_t> find_end_record(std::string_view bytes);

// Reads exactly `size` bytes at `offset`; false at an error or the end of the file.
bool read_at(int fd, char* out, std::size_t size, std::uint64_t offset);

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

// The layout of the archive file open as `fd`; what cannot be read is left out.
ZipLayout read_layout(int fd);

}  // namespace quillon::parts::deploy::zip
