// The Docker log stream decoders (multiplexed frames, and raw TTY bytes cut into lines):
// the same bytes give the same items, the same outcome and the same leftover whatever
// pieces they arrive in (HTTP chunk and read boundaries are arbitrary).
//
// Input: one byte choosing the form, then the stream's bytes.
#include <deque>
#include <vector>

#include "docker/log_decoder.hpp"
#include "fuzz_support.hpp"

namespace {
using quillon::docker::FrameDecoder;
using quillon::docker::LineSplitter;

struct Outcome {
  std::deque<std::string> items;
  bool ok = true;
  bool mid_frame = false;
  std::string error;
  std::optional<std::string> rest;
  bool operator==(const Outcome&) const = default;
};

// Cuts `bytes` at the given piece sizes (the last piece takes what is left).
template <class Feed>
void in_pieces(std::string_view bytes, const std::vector<std::size_t>& sizes, Feed feed) {
  std::size_t i = 0;
  for (std::size_t n : sizes) {
    if (i >= bytes.size()) break;
    n = std::min(n, bytes.size() - i);
    if (!feed(bytes.substr(i, n))) return;
    i += n;
  }
  if (i < bytes.size()) feed(bytes.substr(i));
}

Outcome frames(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  Outcome o;
  FrameDecoder d;
  in_pieces(bytes, sizes, [&](std::string_view piece) {
    o.ok = d.feed(piece, o.items);
    return o.ok;
  });
  o.mid_frame = o.ok && d.mid_frame();
  o.error = d.error();
  return o;
}

Outcome lines(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  Outcome o;
  LineSplitter s;
  in_pieces(bytes, sizes, [&](std::string_view piece) {
    s.feed(piece, o.items);
    return true;
  });
  o.rest = s.flush();
  return o;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool tty = data[0] & 1;
  const auto bytes = fuzz::as_text(data + 1, size - 1);
  auto decode = tty ? lines : frames;

  const Outcome whole = decode(bytes, {bytes.size()});
  fuzz::Rng rng(bytes);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::size_t> sizes;
    const std::size_t largest = round == 0 ? 1 : 1 + rng.next() % (round == 1 ? 8 : 64 << round);
    for (std::size_t total = 0; total < bytes.size();) {
      sizes.push_back(rng.next() % (largest + 1));  // empty pieces included
      total += sizes.back();
    }
    FUZZ_CHECK(decode(bytes, sizes) == whole);
  }

  if (tty) {
    // Nothing is lost or added: the lines and the rest are the stream again.
    std::string joined;
    for (const auto& line : whole.items) {
      FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
      joined += line;
    }
    if (whole.rest) {
      FUZZ_CHECK(!whole.rest->empty() && whole.rest->find('\n') == std::string::npos);
      joined += *whole.rest;
    }
    FUZZ_CHECK(joined == bytes);
  } else {
    std::size_t payload = 0;
    for (const auto& item : whole.items) payload += item.size();
    FUZZ_CHECK(payload + 8 * whole.items.size() <= bytes.size());
    if (!whole.ok) FUZZ_CHECK(!whole.error.empty());
  }
  return 0;
}
