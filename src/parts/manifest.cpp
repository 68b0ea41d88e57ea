#include "parts/manifest.hpp"

#include <functional>
#include <vector>

#include <fmt/format.h>

namespace quillon::parts::manifest {
namespace {
using nlohmann::json;

// One field of a record: its key, whether it may be absent or null, and how to take its value.
struct Field {
  const char* key;
  bool optional;
  // Stores the value in the target it was built with, or fails and leaves that target unchanged if
  // it is a plain string or boolean.
  std::function<Status(const json&)> take;
};

Status decode_record(const json& value, const char* record, const std::vector<Field>& fields) {
  if (value.is_object()) {
    std::vector<bool> filled(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        if (!(fields[i].optional && it->is_null())) {
          if (auto st = fields[i].take(*it); !st) return st;
        }
        filled[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!filled[i] && !fields[i].optional) return unexpected(fmt::format("missing field `{}`", fields[i].key));
    return {};
  }
  if (value.is_array()) {
    if (value.size() != fields.size())
      return unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].optional && value[i].is_null()) continue;
      if (auto st = fields[i].take(value[i]); !st) return st;
    }
    return {};
  }
  return unexpected(fmt::format("invalid type: expected struct {}", record));
}

// The returned function holds a reference to `out` and the bare `key` pointer, so both must
// outlive it. Here the targets belong to the record being decoded and the keys are literals.
std::function<Status(const json&)> string_into(std::string& out, const char* key) {
  return [&out, key](const json& v) -> Status {
    if (!v.is_string()) return unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    out = v.get<std::string>();
    return {};
  };
}

std::function<Status(const json&)> bounded_string_into(std::string& out, const char* key, std::size_t max_bytes) {
  return [&out, key, max_bytes](const json& v) -> Status {
    if (!v.is_string()) return unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    if (v.get_ref<const std::string&>().size() > max_bytes)
      return unexpected(fmt::format("invalid value for `{}`: longer than {} bytes", key, max_bytes));
    out = v.get<std::string>();
    return {};
  };
}

// Has no case for null because decode_record skips a null optional field before calling this.
std::function<Status(const json&)> optional_string_into(std::optional<std::string>& out, const char* key) {
  return [&out, key](const json& v) -> Status {
    if (!v.is_string()) return unexpected(fmt::format("invalid type for `{}`: expected a string or null", key));
    out = v.get<std::string>();
    return {};
  };
}

std::function<Status(const json&)> bool_into(bool& out, const char* key) {
  return [&out, key](const json& v) -> Status {
    if (!v.is_boolean()) return unexpected(fmt::format("invalid type for `{}`: expected a boolean", key));
    out = v.get<bool>();
    return {};
  };
}

Status decode_registry(const json& v, DeploymentManifestRegistry& r) {
  return decode_record(v, "DeploymentManifestRegistry",
                       {{"host", false, string_into(r.host, "host")},
                        {"username", false, string_into(r.username, "username")},
                        {"password", false, string_into(r.password, "password")}});
}

Status decode_program(const json& v, DeploymentManifestProgram& p) {
  return decode_record(v, "DeploymentManifestProgram",
                       {{"id", false, string_into(p.id, "id")},
                        {"name", false, string_into(p.name, "name")},
                        {"bundleUrl", false, string_into(p.bundle_url, "bundleUrl")},
                        {"imageName", false, string_into(p.image_name, "imageName")}});
}

Status decode_accessibility(const json& v, DeploymentManifestAccessibility& a) {
  return decode_record(
      v, "DeploymentManifestAccessibility",
      {{"isVisibleOnDeviceAppScreen", false,
        bool_into(a.is_visible_on_device_app_screen, "isVisibleOnDeviceAppScreen")},
       {"deviceScreenAppUrl", true, optional_string_into(a.device_screen_app_url, "deviceScreenAppUrl")},
       {"appIcon", true, optional_string_into(a.app_icon, "appIcon")}});
}
}  // namespace

Expected<DeploymentManifest> DeploymentManifest::decode(const nlohmann::json& data) {
  DeploymentManifest m;
  auto st = decode_record(
      data, "DeploymentManifest",
      {{"deviceName", false, bounded_string_into(m.device_name, "deviceName", kMaxDeviceNameBytes)},
       {"buildId", false, string_into(m.build_id, "buildId")},
       {"registry", false, [&m](const json& v) { return decode_registry(v, m.registry); }},
       {"program", false, [&m](const json& v) { return decode_program(v, m.program); }},
       {"accessibility", false, [&m](const json& v) { return decode_accessibility(v, m.accessibility); }}});
  if (!st) return unexpected(st.error());
  return m;
}

}  // namespace quillon::parts::manifest
