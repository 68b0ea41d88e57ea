// The log stream decoders against streams cut at arbitrary places: HTTP chunk and
// socket read boundaries fall anywhere, also inside a frame header.
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docker/log_decoder.hpp"

using quillon::docker::FrameDecoder;
using quillon::docker::LineSplitter;

namespace {

std::string frame(unsigned char stream, const std::string& payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + payload;
}

// A log as the engine sends it for a container without a TTY, with time stamps.
struct Recorded {
  std::string bytes;
  std::vector<std::string> items;
};

Recorded recorded_stream() {
  Recorded r;
  auto add = [&](unsigned char stream, std::string payload) {
    r.bytes += frame(stream, payload);
    r.items.push_back(std::move(payload));
  };
  add(1, "2024-01-02T03:04:05.123456789Z out-1\n");
  add(2, "2024-01-02T03:04:05.223456789Z err-1\n");
  add(1, "2024-01-02T03:04:05.323456789Z " + std::string(16 * 1024, 'x'));  // first piece of a long line
  add(1, "2024-01-02T03:04:05.323456790Z " + std::string(70000 - 16 * 1024, 'x') + "\n");
  // A payload that looks like a frame header must stay payload.
  add(1, std::string("\x01\0\0\0\0\0\0\x05hello", 13));
  add(2, "");
  add(1, std::string("caf\xc3\xa9 \xff\xfe invalid utf-8\n"));
  for (int i = 0; i < 300; ++i) add(i % 2 ? 2 : 1, "2024-01-02T03:04:06.000000000Z line " + std::to_string(i) + "\n");
  return r;
}

// Cuts `bytes` into pieces of random sizes (1 byte up to `max_piece`).
std::vector<std::string> random_pieces(const std::string& bytes, std::mt19937& rng, std::size_t max_piece) {
  std::uniform_int_distribution<std::size_t> size(1, max_piece);
  std::vector<std::string> pieces;
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto n = std::min(size(rng), bytes.size() - pos);
    pieces.push_back(bytes.substr(pos, n));
    pos += n;
  }
  return pieces;
}

TEST(FrameDecoder, SameItemsWhereverTheStreamIsCut) {
  const auto rec = recorded_stream();
  for (std::size_t max_piece : {1u, 3u, 7u, 9u, 100u, 4096u, 70000u, 1u << 20}) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
      std::mt19937 rng(seed * 7919 + static_cast<unsigned>(max_piece));
      FrameDecoder decoder;
      std::deque<std::string> out;
      for (const auto& piece : random_pieces(rec.bytes, rng, max_piece)) ASSERT_TRUE(decoder.feed(piece, out));
      EXPECT_FALSE(decoder.mid_frame());
      ASSERT_EQ(out.size(), rec.items.size()) << "max piece " << max_piece << ", seed " << seed;
      for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], rec.items[i]) << "item " << i << ", max piece " << max_piece << ", seed " << seed;
    }
  }
}

TEST(FrameDecoder, TellsAStreamThatEndsInsideAFrame) {
  const std::string two = frame(1, "a\n") + frame(2, "bb\n");
  for (std::size_t cut = 1; cut < two.size(); ++cut) {
    FrameDecoder decoder;
    std::deque<std::string> out;
    ASSERT_TRUE(decoder.feed(std::string_view(two).substr(0, cut), out));
    const bool at_boundary = cut == frame(1, "a\n").size();
    EXPECT_EQ(decoder.mid_frame(), !at_boundary) << "cut at " << cut;
    EXPECT_EQ(out.size(), cut >= frame(1, "a\n").size() ? 1u : 0u) << "cut at " << cut;
  }
}

TEST(FrameDecoder, ErrorFramesStopTheStream) {
  struct Case {
    unsigned char stream;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {3, "error from daemon in stream: log file rotated\n", "error from daemon in stream: log file rotated"},
      {3, "", "the engine reported an error in the log stream"},
      {7, "junk", "invalid log frame header (stream byte 7)"},
  };
  for (const auto& c : cases) {
    const std::string bytes = frame(1, "before\n") + frame(c.stream, c.payload) + frame(1, "after\n");
    for (std::size_t piece : {1u, 5u, 1000u}) {
      FrameDecoder decoder;
      std::deque<std::string> out;
      bool ok = true;
      for (std::size_t pos = 0; pos < bytes.size() && ok; pos += piece)
        ok = decoder.feed(std::string_view(bytes).substr(pos, piece), out);
      EXPECT_FALSE(ok);
      EXPECT_EQ(decoder.error(), c.error);
      EXPECT_EQ(out, std::deque<std::string>{"before\n"});
      EXPECT_FALSE(decoder.feed(frame(1, "later\n"), out)) << "a failed decoder takes nothing more";
    }
  }
}

// A payload longer than the piece limit comes out in pieces of the limit as its bytes
// arrive; a final "\n" right after a full piece stays with it, as for TTY lines.
TEST(FrameDecoder, LongPayloadsComeOutInPiecesOfTheLimit) {
  struct Case {
    std::string payload;
    std::vector<std::string> pieces;
  } cases[] = {
      {"abcd", {"abcd"}},
      {"abcd\n", {"abcd\n"}},
      {"abcde", {"abcd", "e"}},
      {"abcde\n", {"abcd", "e\n"}},
      {"abcd\nx", {"abcd", "\nx"}},
      {"abcdefgh\n", {"abcd", "efgh\n"}},
      {"abcdefghi", {"abcd", "efgh", "i"}},
  };
  std::string bytes;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    bytes += frame(1, c.payload);
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
  }
  for (std::size_t max_piece : {1u, 2u, 5u, 13u, 4096u}) {
    std::mt19937 rng(static_cast<unsigned>(max_piece));
    FrameDecoder decoder(4);
    std::deque<std::string> out;
    for (const auto& piece : random_pieces(bytes, rng, max_piece)) {
      ASSERT_TRUE(decoder.feed(piece, out));
      ASSERT_LE(decoder.held(), 5u);
    }
    EXPECT_FALSE(decoder.mid_frame());
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), expected) << "max piece " << max_piece;
  }
}

// With the stamp repeated, each later piece starts with the payload's first word, as the
// engine stamps the pieces of the lines it cuts; a first word too long is not repeated.
TEST(FrameDecoder, LaterPiecesRepeatTheStamp) {
  struct Case {
    std::string payload;
    std::vector<std::string> pieces;
  } cases[] = {
      {"t1 abcdefghijk", {"t1 abcdefg", "t1 hijk"}},
      {"t1 abcdefg\n", {"t1 abcdefg\n"}},
      {"t1 abcdefgh", {"t1 abcdefg", "t1 h"}},
      {"t2 " + std::string(20, 'x') + "\n", {"t2 xxxxxxx", "t2 xxxxxxx", "t2 xxxxxx\n"}},
      {"nospaceatallhere", {"nospaceata", "llhere"}},
      {"abcdef ghijklmn", {"abcdef ghi", "jklmn"}},  // a stamp of more than half the limit
      {"t3 short", {"t3 short"}},
  };
  std::string bytes;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    bytes += frame(1, c.payload);
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
  }
  for (std::size_t max_piece : {1u, 3u, 11u, 4096u}) {
    std::mt19937 rng(static_cast<unsigned>(max_piece));
    FrameDecoder decoder(10, true);
    std::deque<std::string> out;
    for (const auto& piece : random_pieces(bytes, rng, max_piece)) {
      ASSERT_TRUE(decoder.feed(piece, out));
      ASSERT_LE(decoder.held(), 11u);
    }
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), expected) << "max piece " << max_piece;
  }
}

// A header announcing 4 GiB holds no more than a piece: the pieces are handed on as the
// bytes arrive, and the stream ending early is still told.
TEST(FrameDecoder, AnnouncedSizeDoesNotDecideWhatIsHeld) {
  constexpr std::size_t kLimit = FrameDecoder::kDefaultPieceLimit;
  std::string header = frame(2, "");
  header[4] = header[5] = header[6] = header[7] = '\xff';
  FrameDecoder decoder;
  std::deque<std::string> out;
  ASSERT_TRUE(decoder.feed(header, out));
  const std::string block(64 * 1024, 'z');
  std::size_t fed = 0, items = 0;
  for (; fed < 10 * kLimit + 100; fed += block.size()) {
    ASSERT_TRUE(decoder.feed(block, out));
    ASSERT_LE(decoder.held(), kLimit + 1);
    for (const auto& item : out) ASSERT_EQ(item.size(), kLimit);
    items += out.size();
    out.clear();
  }
  EXPECT_EQ(items, fed / kLimit);
  EXPECT_TRUE(decoder.mid_frame());

  // The same for an error frame: its text is kept up to the limit.
  FrameDecoder failing;
  EXPECT_FALSE(failing.feed(frame(3, std::string(3 * kLimit, 'e')), out));
  EXPECT_TRUE(failing.error() == std::string(kLimit, 'e'));
  EXPECT_TRUE(out.empty());
}

TEST(LineSplitter, CutsAfterEachNewlineWhereverTheStreamIsCut) {
  const std::string text = "one\r\n\ntwo\n" + std::string(100000, 'y') + "\r\n" + "last without newline";
  const std::vector<std::string> expected = {"one\r\n", "\n", "two\n", std::string(100000, 'y') + "\r\n"};
  for (std::size_t max_piece : {1u, 2u, 13u, 4096u, 1u << 20}) {
    std::mt19937 rng(static_cast<unsigned>(max_piece));
    LineSplitter splitter;
    std::deque<std::string> out;
    for (const auto& piece : random_pieces(text, rng, max_piece)) splitter.feed(piece, out);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), expected) << "max piece " << max_piece;
    EXPECT_EQ(splitter.flush(), std::optional<std::string>("last without newline"));
    EXPECT_EQ(splitter.flush(), std::nullopt);
  }
}

}  // namespace
