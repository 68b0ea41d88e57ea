// The Docker log stream decoders (multiplexed frames, and raw TTY bytes cut into lines):
// the same bytes give the same items, the same outcome and the same leftover whatever
// pieces they arrive in (HTTP chunk and read boundaries are arbitrary).
//
// Frames: a payload longer than the piece limit comes out in pieces of the limit (a final
// "\n" not counted), the decoder never holds more than a piece whatever size a header
// announces, and the items are the payloads of the frames before any stop, cut so.
//
// Input: one byte choosing the form (bit 0: TTY) and, for frames, the piece limit (bits
// 1-4: 1 to 15 bytes, 0 for the agent's limit), then the stream's bytes.
#include <algorithm>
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

std::size_t piece_limit = FrameDecoder::kDefaultPieceLimit;

Outcome frames(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  Outcome o;
  FrameDecoder d(piece_limit);
  in_pieces(bytes, sizes, [&](std::string_view piece) {
    o.ok = d.feed(piece, o.items);
    FUZZ_CHECK(d.held() <= piece_limit + 1);
    return o.ok;
  });
  o.mid_frame = o.ok && d.mid_frame();
  o.error = d.error();
  return o;
}

// A payload as its pieces: cut after every `piece_limit` bytes, unless only its final
// "\n" would follow.
void cut(std::string_view payload, std::deque<std::string>& out) {
  while (payload.size() > piece_limit && !(payload.size() == piece_limit + 1 && payload.back() == '\n')) {
    out.emplace_back(payload.substr(0, piece_limit));
    payload.remove_prefix(piece_limit);
  }
  out.emplace_back(payload);
}

// What the frames say, read whole: the pieces of every complete frame before a stop, and
// the bytes of a frame the stream ends in.
struct Framed {
  std::deque<std::string> items;
  std::string_view partial;
};

Framed read_frames(std::string_view bytes) {
  Framed e;
  while (bytes.size() >= 8) {
    const auto stream = static_cast<unsigned char>(bytes[0]);
    std::size_t size = 0;
    for (int i = 4; i < 8; ++i) size = size << 8 | static_cast<unsigned char>(bytes[i]);
    if (stream > 2) return e;
    if (bytes.size() - 8 < size) {
      e.partial = bytes.substr(8);
      return e;
    }
    cut(bytes.substr(8, size), e.items);
    bytes.remove_prefix(8 + size);
  }
  return e;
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
  const std::size_t small_limit = (data[0] >> 1) & 15;
  piece_limit = small_limit ? small_limit : FrameDecoder::kDefaultPieceLimit;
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
    if (!whole.ok) FUZZ_CHECK(!whole.error.empty());
    // The complete frames' pieces; then, in a frame the stream ends in, whole pieces of
    // what arrived of it.
    const auto expected = read_frames(bytes);
    FUZZ_CHECK(whole.items.size() >= expected.items.size());
    FUZZ_CHECK(std::equal(expected.items.begin(), expected.items.end(), whole.items.begin()));
    std::string partial;
    for (auto i = expected.items.size(); i < whole.items.size(); ++i) {
      FUZZ_CHECK(whole.items[i].size() == piece_limit);
      partial += whole.items[i];
    }
    FUZZ_CHECK(expected.partial.starts_with(partial));
    FUZZ_CHECK(expected.partial.size() - partial.size() <= piece_limit);
  }
  return 0;
}
