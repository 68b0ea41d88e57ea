// Deployment manifest decoding: object and array forms, optional vs required, strict
// types, extra keys ignored.
#include <gtest/gtest.h>

#include "parts/manifest.hpp"
#include "util/json.hpp"

using namespace quillon;
using nlohmann::json;
using parts::manifest::DeploymentManifest;

namespace {

json full() {
  // A valid manifest with every field set. The tests below change a copy of it, so a rejection can
  // be traced to that one change.
  return json::parse(R"({
    "deviceName": "Kiosk 7", "buildId": "b-1",
    "registry": {"host": "reg.example:5000", "username": "u", "password": "p"},
    "program": {"id": "prog-1", "name": "Demo", "bundleUrl": "https://x/b.zip", "imageName": "corvane/runner:1"},
    "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://127.0.0.1:8080/", "appIcon": "icon.png"}
  })");
}

TEST(Manifest, DecodesEveryField) {
  auto m = DeploymentManifest::decode(full());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->device_name, "Kiosk 7");
  EXPECT_EQ(m->build_id, "b-1");
  EXPECT_EQ(m->registry.host, "reg.example:5000");
  EXPECT_EQ(m->registry.username, "u");
  EXPECT_EQ(m->registry.password, "p");
  EXPECT_EQ(m->program.id, "prog-1");
  EXPECT_EQ(m->program.name, "Demo");
  EXPECT_EQ(m->program.bundle_url, "https://x/b.zip");
  EXPECT_EQ(m->program.image_name, "corvane/runner:1");
  EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(m->accessibility.device_screen_app_url, "http://127.0.0.1:8080/");
  EXPECT_EQ(m->accessibility.app_icon, "icon.png");
}

TEST(Manifest, OptionalStringsAbsentAndNullAreTheSameButEmptyStaysEmpty) {
  // Builds one variant of the two optional fields. A null url_json erases the URL key, otherwise
  // its text is parsed as the value, so "null" gives JSON null and "\"\"" an empty string.
  // drop_icon erases the icon key, or else sets it to null.
  auto with = [](const char* url_json, bool drop_icon) {
    json j = full();
    if (url_json)
      j["accessibility"]["deviceScreenAppUrl"] = json::parse(url_json);
    else
      j["accessibility"].erase("deviceScreenAppUrl");
    if (drop_icon)
      j["accessibility"].erase("appIcon");
    else
      j["accessibility"]["appIcon"] = nullptr;
    return DeploymentManifest::decode(j);
  };
  auto absent = with(nullptr, true);
  auto null = with("null", false);
  auto empty = with(R"("")", false);
  ASSERT_TRUE(absent && null && empty);
  EXPECT_EQ(absent->accessibility.device_screen_app_url, std::nullopt);
  EXPECT_EQ(absent->accessibility.app_icon, std::nullopt);
  EXPECT_EQ(null->accessibility.device_screen_app_url, std::nullopt);
  EXPECT_EQ(null->accessibility.app_icon, std::nullopt);
  // Empty must not collapse into absent: the container labels write "none" for an absent value but
  // keep an empty one.
  EXPECT_EQ(empty->accessibility.device_screen_app_url, std::optional<std::string>(""));
}

TEST(Manifest, ArrayFormIsAcceptedAtEveryLevelWithExactlyTheFieldCount) {
  // Without keys, position decides the field: device name, build id, registry, program,
  // accessibility, with the nested arrays in the same field order as the object form. The null in
  // the last one is the absent URL.
  json arr = json::array({"Kiosk", "b-2", json::array({"h", "u", "p"}), json::array({"id", "n", "url", "img"}),
                          json::array({false, nullptr, "i"})});
  auto m = DeploymentManifest::decode(arr);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->registry.password, "p");
  EXPECT_EQ(m->program.image_name, "img");
  EXPECT_FALSE(m->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(m->accessibility.device_screen_app_url, std::nullopt);
  EXPECT_EQ(m->accessibility.app_icon, "i");

  // Mixed: object at the top, array inside.
  json mixed = full();
  // The form is chosen separately at each level, so an array registry is accepted inside an object
  // manifest.
  mixed["registry"] = json::array({"h", "u", "p"});
  EXPECT_TRUE(DeploymentManifest::decode(mixed));

  json shorter = arr;
  // Two of the three accessibility entries: the icon may be null but its place may not be missing,
  // otherwise the positions would no longer identify the fields.
  shorter[4] = json::array({false, nullptr});  // optional members still count in the array form
  EXPECT_FALSE(DeploymentManifest::decode(shorter));
  json longer = arr;
  // A sixth entry at the top level is refused, whereas an unknown key in the object form is
  // ignored.
  longer.push_back("extra");
  EXPECT_FALSE(DeploymentManifest::decode(longer));
}

TEST(Manifest, ExtraKeysAreIgnoredWithoutLookingAtThem) {
  // Adds an unknown key at each of four levels, with an array, a null, a string and a number as
  // values, so no type of an extra value may cause a rejection.
  json j = full();
  j["version"] = json::array({1, 2});
  j["program"]["version"] = nullptr;
  j["registry"]["insecure"] = "yes";
  j["accessibility"]["colour"] = 5;
  EXPECT_TRUE(DeploymentManifest::decode(j));
}

TEST(Manifest, KeyGivenTwiceCountsWithItsLaterValue) {
  // Has to start from text, because a json object cannot hold the same key twice; the duplicate is
  // settled while parsing, before decode sees it. Accessibility also leaves out both optional
  // fields here.
  auto parsed = util::parse_json(
      R"({"deviceName":"first","deviceName":"second","buildId":"b","registry":{"host":"h","username":"u","password":"p"},)"
      R"("program":{"id":"i","name":"n","bundleUrl":"b","imageName":"m"},"accessibility":{"isVisibleOnDeviceAppScreen":true}})");
  ASSERT_TRUE(parsed);
  auto m = DeploymentManifest::decode(*parsed);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->device_name, "second");
}

TEST(Manifest, RejectsMissingFieldsWrongTypesAndNonRecords) {
  // `edit` breaks a valid manifest in one way, and `what` names the case when a check fails.
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
  };
  // Covers missing required fields, values of the wrong type with no conversion (neither "true"
  // nor 1 passes for a boolean), null for required fields, and a top level that is not a record at
  // all.
  const std::vector<Case> cases = {
      {"no accessibility", [](json& j) { j.erase("accessibility"); }},
      {"no deviceName", [](json& j) { j.erase("deviceName"); }},
      {"no buildId", [](json& j) { j.erase("buildId"); }},
      {"no registry.password", [](json& j) { j["registry"].erase("password"); }},
      {"no program.bundleUrl", [](json& j) { j["program"].erase("bundleUrl"); }},
      {"no isVisible", [](json& j) { j["accessibility"].erase("isVisibleOnDeviceAppScreen"); }},
      {"isVisible as a string", [](json& j) { j["accessibility"]["isVisibleOnDeviceAppScreen"] = "true"; }},
      {"isVisible as 1", [](json& j) { j["accessibility"]["isVisibleOnDeviceAppScreen"] = 1; }},
      {"isVisible null", [](json& j) { j["accessibility"]["isVisibleOnDeviceAppScreen"] = nullptr; }},
      {"buildId as a number", [](json& j) { j["buildId"] = 7; }},
      {"program.id null", [](json& j) { j["program"]["id"] = nullptr; }},
      {"appIcon as a number", [](json& j) { j["accessibility"]["appIcon"] = 3; }},
      {"registry as a string", [](json& j) { j["registry"] = "reg"; }},
      {"program null", [](json& j) { j["program"] = nullptr; }},
      {"key in other case",
       [](json& j) {
         // Moves the value to "BuildId", so the data is still there but under a key that differs
         // only in case; keys must match exactly.
         j["BuildId"] = j["buildId"];
         j.erase("buildId");
       }},
      {"data is a string", [](json& j) { j = "manifest"; }},
      {"data is null", [](json& j) { j = nullptr; }},
      {"data is a number", [](json& j) { j = 1; }},
      // The configuration it would be written into could not be read back.
      {"deviceName one byte over the bound",
       [](json& j) { j["deviceName"] = std::string(parts::manifest::kMaxDeviceNameBytes + 1, 'n'); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one edit cannot cause the rejection of the next.
    json j = full();
    c.edit(j);
    EXPECT_FALSE(DeploymentManifest::decode(j)) << c.what;
  }
}

TEST(Manifest, HugeAndUnusualStringsAreKeptAsGiven) {
  json j = full();
  // 8 MiB in the program name, which must decode in full: the byte bound applies to the device
  // name, not to this field.
  const std::string huge(8 * 1024 * 1024, 'x');
  j["program"]["name"] = huge;
  // Exactly at the bound, the counterpart of the rejected case one byte longer, so together they
  // fix the limit as inclusive.
  j["deviceName"] = std::string(parts::manifest::kMaxDeviceNameBytes, 'n');  // the longest taken
  j["program"]["id"] = "../x";  // refused later, where it would name a path
  auto m = DeploymentManifest::decode(j);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->program.name.size(), huge.size());
  EXPECT_EQ(m->device_name.size(), parts::manifest::kMaxDeviceNameBytes);
  // Decoding checks the id's type, not its content, so code that turns an id into a path must
  // check it itself.
  EXPECT_EQ(m->program.id, "../x");
}

}  // namespace
