// config/default.yml from arbitrary bytes through load, set_device_name and reload. A file
// that loads (anything else ends the agent by design) is rewritten with the new name,
// and the rewrite keeps every other key, in order, with its value and its YAML type.
#include <fstream>

#include "fuzz_support.hpp"
#include "parts/config.hpp"
#include "util/text.hpp"

namespace {
using quillon::parts::config::AgentConfig;

bool string_tagged(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

// What a YAML reader makes of a scalar: quoted (or tagged) ones are text; plain ones are
// resolved from their text.
std::string scalar_type(const YAML::Node& n) {
  if (string_tagged(n)) return "str";
  if (!n.Tag().empty() && n.Tag() != "?") return n.Tag();
  const std::string& s = n.Scalar();
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "null";
  bool b;
  if (YAML::convert<bool>::decode(n, b)) return "bool";
  long long i;
  if (YAML::convert<long long>::decode(n, i)) return "int";
  double d;
  if (YAML::convert<double>::decode(n, d)) return "float";
  return "str";
}

bool same_typed(const YAML::Node& a, const YAML::Node& b, bool top = false);

bool is_device_name_key(const YAML::Node& k) { return k.IsScalar() && k.Scalar() == "device_name"; }

bool same_typed(const YAML::Node& a, const YAML::Node& b, bool top) {
  const auto kind = [](const YAML::Node& n) { return n.IsNull() ? YAML::NodeType::Null : n.Type(); };
  if (kind(a) != kind(b)) return false;
  switch (kind(a)) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && scalar_type(a) == scalar_type(b);
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_typed(a[i], b[i])) return false;
      return true;
    }
    case YAML::NodeType::Map: {
      std::vector<std::pair<YAML::Node, YAML::Node>> ea, eb;
      for (const auto& kv : a)
        if (!(top && is_device_name_key(kv.first))) ea.emplace_back(kv.first, kv.second);
      for (const auto& kv : b)
        if (!(top && is_device_name_key(kv.first))) eb.emplace_back(kv.first, kv.second);
      if (ea.size() != eb.size()) return false;
      for (std::size_t i = 0; i < ea.size(); ++i)
        if (!same_typed(ea[i].first, eb[i].first) || !same_typed(ea[i].second, eb[i].second)) return false;
      return true;
    }
    default:
      return true;
  }
}

std::optional<YAML::Node> load(const std::string& text) {
  try {
    return quillon::parts::config::load_yaml(text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// The characters a YAML stream may hold (tab, line breaks, printable ASCII, NEL, and
// Unicode from U+00A0 but for surrogates and U+FFFE/U+FFFF), lines ending in LF or CR LF;
// `s` is valid UTF-8.
bool yaml_printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80)
      cp = c, len = 1;
    else if (c < 0xE0)
      cp = c & 0x1F, len = 2;
    else if (c < 0xF0)
      cp = c & 0x0F, len = 3;
    else
      cp = c & 0x07, len = 4;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    const bool ok = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                    (cp >= 0xA0 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!ok) return false;
    // A carriage return alone is read as part of a plain scalar, not as a line break.
    if (cp == 0x0D && (i >= s.size() || s[i] != '\n')) return false;
  }
  return true;
}

// Names as a deployment may bring them (any JSON string: valid UTF-8, control characters).
std::string pick_name(std::string_view input) {
  static const char* const names[] = {
      "Workshop Pi", "",        "yes",         "123",       "null",  "~",      "a: b",     "- x",   "#c",
      "'q'",         "\"dq\"",  "line\nbreak", "tab\there", " lead", "trail ", "\x01\x7f", "Ünï ✓", "[a, b]",
      "{k: v}",      "&anchor", "*alias",      "!tag",      "%dir",  "@at",    "`tick"};
  fuzz::Rng rng(input);
  const auto pick = rng.next() % (std::size(names) + 1);
  if (pick < std::size(names)) return names[pick];
  return quillon::util::utf8_lossy(input.substr(input.size() > 24 ? input.size() - 24 : 0));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  // A YAML stream holds printable Unicode only: bytes that are not UTF-8, and control
  // characters, have no meaning there (the writer replaces or escapes them).
  if (!quillon::util::is_valid_utf8(text) || !yaml_printable(text)) return 0;
  auto original = load(text);
  // A file that does not parse, or that is not a mapping, is fatal by design.
  if (!original || !(original->IsNull() || original->IsMap())) return 0;

  const std::string dir = fuzz::scratch_dir() + "/config";
  const std::string path = dir + "/default.yml";
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const auto config = AgentConfig::create_from(path);
  (void)config.device_name();

  // The rewrite must not fail for a file that loaded (a failure would end the agent).
  try {
    (void)quillon::parts::config::emit_preserving_types(*original);
  } catch (const std::exception& e) {
    fuzz::fail(__FILE__, __LINE__, e.what());
  }

  const std::string name = pick_name(fuzz::as_text(data, size));
  (void)config.set_device_name(name);

  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reloaded = load(written);
  FUZZ_CHECK(reloaded && reloaded->IsMap());
  const auto again = AgentConfig::create_from(path);
  FUZZ_CHECK(again.device_name() == name);
  if (!same_typed(original->IsNull() ? YAML::Node(YAML::NodeType::Map) : *original, *reloaded, true)) {
    std::fprintf(stderr, "--- file\n%s\n--- rewritten\n%s\n---\n", text.c_str(), written.c_str());
    for (const auto* n : {&*original, &*reloaded})
      for (const auto& kv : *n)
        if (kv.first.IsScalar() && kv.second.IsScalar())
          std::fprintf(stderr, "[%s] %s -> [%s] %s (%s)\n", kv.first.Scalar().c_str(), kv.first.Tag().c_str(),
                       kv.second.Scalar().c_str(), kv.second.Tag().c_str(), scalar_type(kv.second).c_str());
    fuzz::fail(__FILE__, __LINE__, "the rewrite changed another key, its value or its type");
  }
  return 0;
}
