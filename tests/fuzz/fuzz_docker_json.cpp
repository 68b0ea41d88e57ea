// The Docker Engine's JSON answers: the container list and a container's details. Any
// body gives a value or a readable failure, and the decoded values are what the body says,
// read as the agent reads all outside JSON: nested deeper than its limit, a body is refused.
#include "docker/client.hpp"
#include "fuzz_support.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const auto body = fuzz::as_text(data, size);
  auto read = util::parse_json(body);
  const nlohmann::json parsed = read ? std::move(*read) : nlohmann::json(nlohmann::json::value_t::discarded);

  auto list = docker::decode_container_list(body);
  FUZZ_CHECK(list.has_value() == parsed.is_array());
  if (list) {
    std::size_t objects = 0;
    for (const auto& c : parsed) objects += c.is_object();
    FUZZ_CHECK(list->size() == objects);
    for (const auto& c : *list) {
      for (const auto& n : c.names) FUZZ_CHECK(n.size() <= body.size());
      if (c.labels) FUZZ_CHECK(c.labels->size() <= body.size());
    }
  } else {
    FUZZ_CHECK(!list.error().message.empty() && list.error().status == 0);
  }

  auto inspect = docker::decode_container_inspect(body);
  FUZZ_CHECK(inspect.has_value() == parsed.is_object());
  if (inspect) {
    const bool running = parsed.contains("State") && parsed["State"].is_object() &&
                         parsed["State"].contains("Running") && parsed["State"]["Running"] == true;
    FUZZ_CHECK(inspect->running == running);
    const bool restarting = parsed.contains("State") && parsed["State"].is_object() &&
                            parsed["State"].contains("Restarting") && parsed["State"]["Restarting"] == true;
    FUZZ_CHECK(inspect->restarting == restarting);
  }
  return 0;
}
