#include "parts/api/device.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "parts/errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quillon::parts::api {
namespace {
using errors::ErrorCode;

// Fixed key of the machine identifier: the same on every run, so the identifier is stable.
constexpr std::string_view kMachineIdKey = "cvnMID";

// The largest system file read here: /proc/cpuinfo of a many-core machine is a few hundred
// KB, the others a line.
constexpr std::size_t kMaxSystemFileBytes = 16 << 20;

// A read that failed for a reason that comes and goes or is the device's own state (no
// descriptor left, a permission or mount changed): the caller's operation fails, the agent goes on.
bool transient(int error) { return error == EMFILE || error == ENFILE || error == EACCES || error == EROFS; }

Expected<std::string, util::FileReadError> read_system_file(const std::string& path) {
  return util::read_regular_file(path, kMaxSystemFileBytes, util::Links::Follow);
}

Expected<std::string> physical_core_count() {
  // Distinct (package, core) pairs of the CPU topology; the logical CPU count where
  // the kernel exposes no topology.
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  std::filesystem::directory_iterator it("/sys/devices/system/cpu", ec);
  if (ec && transient(ec.value())) return unexpected(fmt::format("/sys/devices/system/cpu: {}", ec.message()));
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    auto name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    auto pkg = read_system_file((entry.path() / "topology/physical_package_id").string());
    auto core = read_system_file((entry.path() / "topology/core_id").string());
    // Counted without this core the identifier would change: the whole computation waits.
    if (!pkg && transient(pkg.error().error)) return unexpected(pkg.error().text);
    if (!core && transient(core.error().error)) return unexpected(core.error().text);
    if (pkg && core) cores.emplace(std::string(util::trim(*pkg)), std::string(util::trim(*core)));
  }
  if (ec && transient(ec.value())) return unexpected(fmt::format("/sys/devices/system/cpu: {}", ec.message()));
  std::size_t n = cores.empty() ? std::max(1u, std::thread::hardware_concurrency()) : cores.size();
  return std::to_string(n);
}

Expected<std::string> processor_identification() {
  auto info = read_system_file("/proc/cpuinfo");
  if (!info) {
    if (transient(info.error().error)) return unexpected(info.error().text);
    return std::string();
  }
  std::istringstream in(*info);
  std::string line, implementer, part;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto key = util::trim(std::string_view(line).substr(0, colon));
    auto value = std::string(util::trim(std::string_view(line).substr(colon + 1)));
    if (key == "model name" || key == "Processor" || key == "Hardware") return value;
    if (key == "CPU implementer" && implementer.empty()) implementer = value;
    if (key == "CPU part" && part.empty()) part = value;
  }
  return implementer.empty() ? std::string() : implementer + " " + part;
}

// The system identifier; `transient_failure` says whether a failure may pass.
Expected<std::string> system_identifier(bool& transient_failure) {
  transient_failure = false;
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    auto id = read_system_file(path);
    if (id) return std::string(util::trim(*id));
    if (transient(id.error().error)) {
      transient_failure = true;
      return unexpected(id.error().text);
    }
  }
  return unexpected("no machine-id file found in /var/lib/dbus/machine-id or /etc/machine-id");
}
}  // namespace

Expected<std::string> get_operating_system_name() { return operating_system_name_from("/proc/sys/kernel/ostype"); }

Expected<std::string> operating_system_name_from(const std::string& path) {
  auto ostype = read_system_file(path);
  if (!ostype && transient(ostype.error().error)) return unexpected(ostype.error().text);
  if (!ostype) errors::fatal_error(errors::with_code(ErrorCode::E10005));
  std::string os(util::trim(*ostype));
  if (os == "Windows") return std::string("windows");
  if (os == "Linux") return std::string("linux");
  errors::fatal_error(fmt::format("{} You had {}.", errors::with_code(ErrorCode::E10004), os));
}

std::string machine_id_from(const std::string& cores, const std::string& cpu, const std::string& machine_id) {
  // Separator, field order and trimming of the parts all enter the hash, as in "4|0x41 0xd0c|abc";
  // changing any of them gives every device a new identifier.
  std::string data = cores + "|" + cpu + "|" + machine_id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kMachineIdKey.data(), static_cast<int>(kMachineIdKey.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &len);
  std::string hex;
  hex.reserve(len * 2);
  // Zero padding keeps two characters per byte (10 becomes "0a"), so the 32 digest bytes always
  // give 64 characters.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Expected<std::string> get_machine_id() {
  bool transient_failure = false;
  auto id = system_identifier(transient_failure);
  if (!id && transient_failure) return unexpected(id.error());
  if (!id) errors::fatal_error(fmt::format("{} {}", errors::with_code(ErrorCode::E10006), id.error()));
  // The processor's part is read once it could be read (the CPU topology and /proc/cpuinfo, a
  // few dozen file reads on a many-core machine, at every authentication otherwise): it is the
  // hardware's.
  static std::mutex processor_lock;
  static std::optional<std::pair<std::string, std::string>> processor;  // cores, cpu
  {
    std::lock_guard lock(processor_lock);
    if (!processor) {
      auto cores = physical_core_count();
      if (!cores) return unexpected(cores.error());
      auto cpu = processor_identification();
      if (!cpu) return unexpected(cpu.error());
      processor.emplace(std::move(*cores), std::move(*cpu));
    }
  }
  return machine_id_from(processor->first, processor->second, *id);
}

}  // namespace quillon::parts::api
