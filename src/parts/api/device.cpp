#include "parts/api/device.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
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

std::string physical_core_count() {
  // Distinct (package, core) pairs of the CPU topology; the logical CPU count where
  // the kernel exposes no topology.
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    auto name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    auto pkg = util::read_file((entry.path() / "topology/physical_package_id").string());
    auto core = util::read_file((entry.path() / "topology/core_id").string());
    if (pkg && core) cores.emplace(std::string(util::trim(*pkg)), std::string(util::trim(*core)));
  }
  std::size_t n = cores.empty() ? std::max(1u, std::thread::hardware_concurrency()) : cores.size();
  return std::to_string(n);
}

std::string processor_identification() {
  auto info = util::read_file("/proc/cpuinfo");
  if (!info) return {};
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

Expected<std::string> system_identifier() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    auto id = util::read_file(path);
    if (id) return std::string(util::trim(*id));
  }
  return unexpected("no machine-id file found in /var/lib/dbus/machine-id or /etc/machine-id");
}
}  // namespace

std::string get_operating_system_name() {
  auto ostype = util::read_file("/proc/sys/kernel/ostype");
  if (!ostype) errors::fatal_error(errors::with_code(ErrorCode::E10005));
  std::string os(util::trim(*ostype));
  if (os == "Windows") return "windows";
  if (os == "Linux") return "linux";
  errors::fatal_error(fmt::format("{} You had {}.", errors::with_code(ErrorCode::E10004), os));
}

std::string machine_id_from(const std::string& cores, const std::string& cpu, const std::string& machine_id) {
  std::string data = cores + "|" + cpu + "|" + machine_id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kMachineIdKey.data(), static_cast<int>(kMachineIdKey.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string get_machine_id() {
  auto id = system_identifier();
  if (!id) errors::fatal_error(fmt::format("{} {}", errors::with_code(ErrorCode::E10006), id.error()));
  // The processor's part is read once (the CPU topology and /proc/cpuinfo, a few dozen file
  // reads on a many-core machine, at every authentication otherwise): it is the hardware's.
  static const std::string cores = physical_core_count();
  static const std::string cpu = processor_identification();
  return machine_id_from(cores, cpu, *id);
}

}  // namespace quillon::parts::api
