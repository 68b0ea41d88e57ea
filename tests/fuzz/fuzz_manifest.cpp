// The deployment manifest of a "deploy:advise" command. A manifest that decodes decodes
// the same from its object form and from its array form (the two shapes the cloud may send).
#include "fuzz_support.hpp"
#include "parts/manifest.hpp"
#include "util/json.hpp"

namespace {
using namespace quillon::parts::manifest;
using nlohmann::json;

// An absent value becomes null, so its key or array position stays in place; an empty string stays
// an empty string.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json as_object(const DeploymentManifest& m) {
  return {
      {"deviceName", m.device_name},
      {"buildId", m.build_id},
      {"registry", {{"host", m.registry.host}, {"username", m.registry.username}, {"password", m.registry.password}}},
      {"program",
       {{"id", m.program.id},
        {"name", m.program.name},
        {"bundleUrl", m.program.bundle_url},
        {"imageName", m.program.image_name}}},
      {"accessibility",
       {{"isVisibleOnDeviceAppScreen", m.accessibility.is_visible_on_device_app_screen},
        {"deviceScreenAppUrl", opt(m.accessibility.device_screen_app_url)},
        {"appIcon", opt(m.accessibility.app_icon)}}}};
}

// Position alone identifies a field here, so the order is part of the format. An accessibility
// that is visible, with no URL and the icon "a", becomes [true, null, "a"].
json as_array(const DeploymentManifest& m) {
  return json::array({m.device_name, m.build_id,
                      json::array({m.registry.host, m.registry.username, m.registry.password}),
                      json::array({m.program.id, m.program.name, m.program.bundle_url, m.program.image_name}),
                      json::array({m.accessibility.is_visible_on_device_app_screen,
                                   opt(m.accessibility.device_screen_app_url), opt(m.accessibility.app_icon)})});
}

// Equality means equal object forms. A manifest field missing from as_object would never be
// compared, so a new field belongs there and in as_array.
bool same(const DeploymentManifest& a, const DeploymentManifest& b) { return as_object(a) == as_object(b); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = quillon::util::parse_json(fuzz::as_text(data, size));
  // Input that is not JSON ends here unchecked; the error text is only demanded of the manifest
  // decoder.
  if (!j) return 0;
  auto m = DeploymentManifest::decode(*j);
  if (!m) {
    FUZZ_CHECK(!m.error().empty());
    return 0;
  }
  auto from_object = DeploymentManifest::decode(as_object(*m));
  FUZZ_CHECK(from_object.has_value() && same(*from_object, *m));
  // Built from the first decoded manifest, not from the object round trip, so each form is tested
  // on its own.
  auto from_array = DeploymentManifest::decode(as_array(*m));
  FUZZ_CHECK(from_array.has_value() && same(*from_array, *m));
  return 0;
}
