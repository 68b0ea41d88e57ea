// ZIP extraction of an arbitrary file into a fresh folder: whatever the archive holds,
// nothing is created outside the folder and nothing but regular files inside it.
#include <sys/stat.h>
#include <fstream>

#include <set>

#include "fuzz_support.hpp"
#include "parts/deploy/zip_manager.hpp"

namespace {
namespace fs = std::filesystem;

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillon::parts::deploy::ZipManager;
  // root/ holds the extraction folder and a sibling; nothing else may appear in root/,
  // and neither the sibling nor the parent of root/ may change.
  const std::string root = fuzz::scratch_dir() + "/zip";
  const std::string dir = root + "/bundle";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(dir);
  fs::create_directories(root + "/sibling");
  // The archive is read from a file beside root/, as a downloaded bundle is.
  const std::string archive = fuzz::scratch_dir() + "/bundle.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto outside_before = listing(fuzz::scratch_dir());

  auto status = ZipManager::extract_zip_file(archive, dir);
  if (!status) FUZZ_CHECK(!status.error().empty());

  FUZZ_CHECK((listing(root) == std::set<std::string>{"bundle", "sibling"}));
  FUZZ_CHECK(listing(root + "/sibling").empty());
  FUZZ_CHECK(listing(fuzz::scratch_dir()) == outside_before);
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    FUZZ_CHECK(::lstat(e.path().c_str(), &st) == 0);
    FUZZ_CHECK(S_ISREG(st.st_mode));
  }
  return 0;
}
