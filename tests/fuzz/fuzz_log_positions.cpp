// The log positions file, loaded from arbitrary bytes: a record that loads saves to a file
// that loads to the same record.
#include <fcntl.h>

#include <fstream>

#include "fuzz_support.hpp"
#include "parts/cc/program_logs/log_positions.hpp"

// Each input is written to a scratch file, loaded, saved under the same id and loaded again, with
// the second record compared to the first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillon::parts::cc::program_logs::LogPositions;
  const std::string dir = fuzz::scratch_dir() + "/positions";
  const std::string id = "program-1";
  {
    std::filesystem::create_directories(dir);
    // The enclosing braces close the stream before load_in opens the file, so no bytes are still
    // buffered; trunc drops what an earlier input left.
    std::ofstream out(dir + "/" + id + ".json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = LogPositions::load_in(dir, id);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().empty());
    return 0;
  }
  // Checked in one direction only: what loads from the file must also parse from memory.
  FUZZ_CHECK(LogPositions::from_json_text(fuzz::as_text(data, size)).has_value());
  auto saved = loaded->save_in(dir, id);
  FUZZ_CHECK(saved.has_value());
  auto again = LogPositions::load_in(dir, id);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->refresh_tailing == loaded->refresh_tailing);
  // With equal sizes, finding every loaded key in the second map proves the key sets match.
  FUZZ_CHECK(again->last_position.size() == loaded->last_position.size());
  for (const auto& [program, position] : loaded->last_position) {
    auto it = again->last_position.find(program);
    FUZZ_CHECK(it != again->last_position.end() && it->second.timestamp == position.timestamp);
    FUZZ_CHECK(again->get_timestamp(program) == position.timestamp);
  }
  return 0;
}
