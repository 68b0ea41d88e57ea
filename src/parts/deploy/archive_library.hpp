// The ZIP reader (libarchive), loaded when the first bundle is extracted.
//
// The library and what it pulls in (XML, ICU, compressors: about 1.7 MiB resident) are
// needed only while a bundle is extracted, so the agent does not link them: they are
// mapped on first use and stay loaded from then on.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "util/expected.hpp"

namespace quillon::parts::deploy::archive_library {

// The functions the agent calls, under their own names.
#define QUILLON_ARCHIVE_FUNCTIONS(X)          \
  X(archive_read_new)                         \
  X(archive_read_free)                        \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_set_callback_data)           \
  X(archive_read_set_read_callback)           \
  X(archive_read_set_seek_callback)           \
  X(archive_read_set_skip_callback)           \
  X(archive_read_open1)                       \
  X(archive_read_next_header)                 \
  X(archive_read_data)                        \
  X(archive_error_string)                     \
  X(archive_set_error)                        \
  X(archive_entry_pathname)                   \
  X(archive_entry_is_encrypted)               \
  X(archive_entry_size)                       \
  X(archive_entry_size_is_set)

struct Functions {
#define QUILLON_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLON_ARCHIVE_FUNCTIONS(QUILLON_ARCHIVE_MEMBER)
#undef QUILLON_ARCHIVE_MEMBER
};

// The library's functions; the first call loads it (safe from any thread), later calls
// return the same table, or the same failure text.
Expected<const Functions*> load();

}  // namespace quillon::parts::deploy::archive_library
