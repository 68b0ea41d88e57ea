#include "parts/deploy/archive_library.hpp"

#include <dlfcn.h>

#include <string_view>

namespace quillon::parts::deploy::archive_library {
namespace {

// The library's major version (its soname) has been 13 since libarchive 3.0.
constexpr const char* kSoname = "libarchive.so.13";

struct Loaded {
  Functions functions;
  std::string error;  // empty when every function was found
};

Loaded load_once() {
  Loaded out;
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error = std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error");
    return out;
  }
#define QUILLON_ARCHIVE_LOOKUP(name)                                                       \
  if (out.error.empty()) {                                                                 \
    out.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));      \
    if (out.functions.name == nullptr) out.error = std::string(kSoname) + " lacks " #name; \
  }
  QUILLON_ARCHIVE_FUNCTIONS(QUILLON_ARCHIVE_LOOKUP)
#undef QUILLON_ARCHIVE_LOOKUP
  // The handle stays open: the table points into the library.
  return out;
}

}  // namespace

Expected<const Functions*> load() {
  static const Loaded loaded = load_once();
  if (!loaded.error.empty()) return unexpected(loaded.error);
  return &loaded.functions;
}

}  // namespace quillon::parts::deploy::archive_library
