#pragma once
// DeploymentManifest: what a "deploy:advise" command asks for, decoded from the already
// parsed JSON value of the command's `data`.
//
// Decoding rules, for every record alike: the value is an object (unknown keys skipped
// unchecked; a required key missing fails, checked in field order; an optional key absent
// or null is absent) or an array holding exactly the field values in field order. Strings
// must be JSON strings and the flag a JSON boolean; any other type fails.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/expected.hpp"

namespace quillon::parts::manifest {

// The longest `deviceName` taken, in bytes. It is a display name for the local page's
// header; 1 KiB is far above any name a person gives a device, and keeps the configuration
// it is written into well under the size the agent reads back (config::kMaxConfigBytes).
// A longer one fails the manifest as a malformed field does.
inline constexpr std::size_t kMaxDeviceNameBytes = 1024;

struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;  // never logged
};

struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  std::string bundle_url;
  std::string image_name;
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;
  std::optional<std::string> app_icon;
};

struct DeploymentManifest {
  std::string device_name;
  std::string build_id;
  DeploymentManifestRegistry registry;
  DeploymentManifestProgram program;
  DeploymentManifestAccessibility accessibility;

  // The whole manifest or a failure (the text says which field; nothing relies on it).
  static Expected<DeploymentManifest> decode(const nlohmann::json& data);
};

}  // namespace quillon::parts::manifest
