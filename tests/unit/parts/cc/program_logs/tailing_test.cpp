// Log tailing and batching: the pure rules, the single-line sender, and tailers over real
// containers of the Docker Engine shipping to the cloud double's channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "channel_manager/sockets.hpp"
#include "channel_test_support.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "parts/cc/program_logs/tailing.hpp"
#include "runtime/watch.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace {

using namespace channel_test;
using channel_manager::ChannelGrant;
using channel_manager::SharedChannelManager;
using parts::cc::program_logs::LogPositions;
namespace pl = parts::cc::program_logs;

// ---- pure rules

TEST(TailingRules, IsLogAfterLastTimestamp) {
  // 2024-01-02T03:03:05.123456Z
  const std::string stored = "1704164585123456";
  struct Case {
    std::string timestamp, position;
    bool after;
  };
  const Case cases[] = {
      {"2024-01-02T03:03:05.123456Z", stored, false},    // the stored instant itself
      {"2024-01-02T03:03:05.123456001Z", stored, true},  // one nanosecond later
      {"2024-01-02T03:03:05.123455999Z", stored, false},
      {"2024-01-02T05:03:05.123457+02:00", stored, true},  // offsets count
      {"2024-01-02T05:03:05.123456+02:00", stored, false},
      {"2024-01-02T03:03:06Z", "+" + stored, true},  // a leading "+" is a sign
      {"2024-01-02T03:03:06Z", "", false},
      {"2024-01-02T03:03:06Z", "12a", false},
      {"2024-01-02T03:03:06Z", "1.5", false},
      {"2024-01-02T03:03:06Z", " 1", false},
      {"2024-01-02T03:03:06Z", "99999999999999999999", false},  // not a 64-bit number
      {"2024-01-02T03:03:06Z", "-9223372036854775808", false},  // beyond the calendar
      {"1970-01-01T00:00:00.000001Z", "0", true},
      {"1969-12-31T23:59:59Z", "-2000000", true},
      {"not a time", stored, false},
      {"", stored, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pl::is_log_after_last_timestamp(c.timestamp, c.position), c.after) << c.timestamp << " / " << c.position;
}

// What a reopened stream skips, from the delivered mark: older lines, and a first line at the
// mark only when it surely went whole (one whole line, one message). The pieces of a long line
// share the line's time; a batch may have ended after any of them.
TEST(TailingRules, DeliveredFilterSkipsOnlyWhatSurelyWent) {
  const util::Instant mark{1000, 5};
  const std::string huge(pl::kLogMessageLimit, 'a');  // more than one message
  struct Line {
    std::optional<util::Instant> when;
    std::string text;
    bool skipped;
  };
  struct Case {
    const char* what;
    std::optional<util::Instant> mark;
    std::vector<Line> lines;
  };
  const util::Instant before{1000, 4}, after{1000, 6};
  const std::vector<Case> cases = {
      {"no mark: nothing skipped", std::nullopt, {{before, "a\n", false}, {mark, "b\n", false}}},
      {"older lines skipped, the whole line at the mark too, newer ones go",
       mark,
       {{before, "a\n", true}, {mark, "b\n", true}, {after, "c\n", false}}},
      {"a long line in pieces at the mark goes again whole",
       mark,
       {{before, "a\n", true}, {mark, "piece 1", false}, {mark, "piece 2", false}, {mark, "end\n", false}}},
      {"a second line at the mark goes", mark, {{mark, "b\n", true}, {mark, "b2\n", false}}},
      {"a whole line too long for one message goes again", mark, {{mark, huge + "\n", false}}},
      {"a line without a time goes", mark, {{std::nullopt, "x\n", false}, {mark, "b\n", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pl::DeliveredFilter filter(c.mark);
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(filter.skip(c.lines[i].when, c.lines[i].text), c.lines[i].skipped) << "line " << i;
  }
}

// After each failed batch in a row the tailer waits longer before reopening its stream.
TEST(TailingRules, FailedBatchBackoff) {
  using std::chrono::milliseconds;
  const std::pair<unsigned, milliseconds> cases[] = {
      {0, milliseconds(1000)},  {1, milliseconds(1000)},  {2, milliseconds(2000)},  {3, milliseconds(4000)},
      {6, milliseconds(32000)}, {7, milliseconds(60000)}, {40, milliseconds(60000)}};
  for (const auto& [failures, wait] : cases)
    EXPECT_EQ(parts::cc::program_logs::failed_batch_backoff(failures), wait) << failures;
}

// The reference form of a log message, written with the JSON library.
std::string reference_message(std::string_view text, std::string_view timestamp) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["body"] = util::utf8_lossy(text);
  inner["createdAt"] = nullptr;
  if (auto t = util::parse_rfc3339(timestamp)) {
    if (auto nanos = t->unix_nanos()) inner["createdAt"] = *nanos;
  }
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["payload"] = util::base64_encode(util::to_json_text(inner));
  return util::to_json_text(message);
}

std::optional<util::Instant> time_of(std::string_view timestamp) {
  auto t = util::parse_rfc3339(timestamp);
  return t ? std::optional<util::Instant>(*t) : std::nullopt;
}

TEST(TailingRules, LogMessageForm) {
  struct Case {
    std::string text, timestamp, inner;
  };
  const Case cases[] = {
      {"hello", "2024-01-02T03:04:05.123456789Z", R"({"body":"hello","createdAt":1704164645123456789})"},
      {"line \"q\"\r\n", "2024-01-02T05:04:05.5+02:00", R"({"body":"line \"q\"\r\n","createdAt":1704164645500000000})"},
      {"é\x01", "1970-01-01T00:00:00Z", "{\"body\":\"é\\u0001\",\"createdAt\":0}"},
      // Past 2262 the nanosecond count does not fit 64 bits.
      {"late", "2300-01-01T00:00:00Z", R"({"body":"late","createdAt":null})"},
      {"", "1969-12-31T23:59:59.999999999Z", R"({"body":"","createdAt":-1})"},
  };
  for (const auto& c : cases) {
    auto message = pl::log_message_text(c.text, time_of(c.timestamp));
    EXPECT_EQ(message, "{\"payload\":\"" + util::base64_encode(c.inner) + "\"}");
  }
}

// The direct writer gives the very text the JSON library gives, for every byte that needs
// escaping, invalid UTF-8, and times with and without a createdAt.
TEST(TailingRules, LogMessageTextMatchesTheJsonLibrary) {
  std::vector<std::string> texts = {"hello",
                                    "",
                                    "line \"q\"\r\n",
                                    "back\\slash/",
                                    "\x7f del",
                                    "é ünï 😀",
                                    "\xe2\x80\xa8 separator",
                                    "bad \xff\xfe utf8 \xc3",
                                    std::string("nul\0in", 7)};
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  texts.push_back(controls);
  const std::string timestamps[] = {"2024-01-02T03:04:05.123456789Z", "2024-01-02T05:04:05.5+02:00",
                                    "2300-01-01T00:00:00Z", "1969-12-31T23:59:59.999999999Z", "not a time"};
  for (const auto& text : texts) {
    for (const auto& ts : timestamps) {
      EXPECT_EQ(pl::log_message_text(text, time_of(ts)), reference_message(text, ts))
          << util::base64_encode(text) << " / " << ts;
    }
  }
}

// A huge text goes out in pieces that each make a message just below the limit, with the
// longest createdAt, however much escaping enlarges it; pieces never split a character.
TEST(TailingRules, LogMessagePiecesFitTheLimit) {
  auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() + unit.size() <= bytes) out.append(unit);
    return out;
  };
  struct Case {
    std::string name, text;
    std::size_t pieces;
  };
  const Case cases[] = {
      {"short", "hello\n", 1},
      {"empty", "", 1},
      {"engine piece of control characters", repeat("\x01", 16 * 1024), 1},
      {"1 MiB of letters", repeat("a", 1024 * 1024), 2},                // 4/3 of the limit
      {"1 MiB of control characters", repeat("\x01", 1024 * 1024), 9},  // 8 times
      {"quotes and newlines", repeat("\"\n", 600 * 1024), 2},
      {"two-byte characters", repeat("\xc3\xa9", 1024 * 1024), 2},
      {"four-byte characters after one letter", "a" + repeat("\xf0\x9f\x98\x80", 1024 * 1024), 2},
      {"mixed", repeat("x\x02\xe2\x82\xac\\", 1024 * 1024), 3},
  };
  // The longest createdAt: 20 characters.
  auto earliest = util::parse_rfc3339("1677-09-21T00:12:44Z");
  ASSERT_TRUE(earliest);
  ASSERT_EQ(std::to_string(*earliest->unix_nanos()).size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = pl::log_message_pieces(c.text);
    EXPECT_EQ(pieces.size(), c.pieces);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      joined.append(pieces[i]);
      EXPECT_TRUE(util::is_valid_utf8(pieces[i])) << i;
      const std::size_t size = pl::log_message_text(pieces[i], *earliest).size();
      EXPECT_LT(size, pl::kLogMessageLimit) << i;
      // Every piece but the last fills its message up to the last few bytes.
      if (i + 1 < pieces.size()) {
        EXPECT_GT(size, pl::kLogMessageLimit - 16) << i;
      }
    }
    EXPECT_TRUE(joined == c.text);
  }
}

// ---- with channels

class ChannelFixture : public ::testing::Test {
 protected:
  Cloud cloud;
  Rt rt;
  Logs logs;
  SharedChannelManager shared = make_shared_manager();

  void admit(const std::string& program_id) {
    auto grant = cloud.program_grant(program_id);
    ChannelGrant g{grant["url"], grant["channelName"], {"program-log-channel", program_id}};
    auto r = rt.run([](SharedChannelManager m, ChannelGrant g) -> Task<channel_manager::ChannelResult<>> {
      auto manager = co_await m->lock();
      co_return co_await manager->add_managed_channel(g, make_flag());
    }(shared, g));
    ASSERT_TRUE(r) << r.error().debug();
  }
  Expected<void, channel_manager::ChannelProviderErr> send_log(std::string line, std::string id) {
    return rt.run(pl::send_log(std::move(line), std::move(id), shared));
  }
};

TEST_F(ChannelFixture, SendLogWithoutChannelOrSpaceSendsNothing) {
  auto id = unique_program_id("sl");
  PositionsCleanup clean(id);
  EXPECT_TRUE(send_log("2024-01-02T03:04:05Z no channel yet", id));
  EXPECT_TRUE(logs.messages("DEBUG").empty());
  admit(id);
  EXPECT_TRUE(send_log("2024-01-02T03:04:05Z", id));  // no space: nothing sent
  EXPECT_TRUE(send_log("2024-01-02T03:04:05.120+00:00 ########### Deployment ID b1 Deployed #############", id));
  std::vector<json> got;
  ASSERT_TRUE(eventually([&] { return !(got = cloud.channel_messages("program-log-channel-" + id)).empty(); }));
  std::this_thread::sleep_for(200ms);
  got = cloud.channel_messages("program-log-channel-" + id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"], "########### Deployment ID b1 Deployed #############");
  EXPECT_EQ(got[0]["createdAt"], 1704164645120000000LL);
}

TEST_F(ChannelFixture, SendLogReportsAFailedWrite) {
  auto id = unique_program_id("slf");
  PositionsCleanup clean(id);
  admit(id);
  cloud.close_channel("program-log-channel-" + id, true);
  Expected<void, channel_manager::ChannelProviderErr> r;
  ASSERT_TRUE(eventually([&] { return !(r = send_log("2024-01-02T03:04:05Z gone", id)); }));
  EXPECT_EQ(r.error().kind(), channel_manager::ChannelProviderErr::Kind::CannotSendMsgErr);
  EXPECT_TRUE(logs.has(
      "DEBUG", "Failed to send log: 2024-01-02T03:04:05Z gone to channel: " + id + ", Error: " + r.error().debug()));
}

// A log stream of given items; after the last it stays open and silent. It notes, at every
// read, how many bytes of items the tailer has read and not yet taken (each item taken is
// logged at once), so the read-ahead can be seen.
class ScriptedStream final : public docker::LogStream {
 public:
  ScriptedStream(std::vector<std::string> items, const Logs& logs, std::size_t& most_held)
      : items_(std::move(items)), logs_(logs), most_held_(most_held) {}

  Task<docker::Result<std::optional<std::string>>> next() override {
    const std::size_t taken = logs_.count_prefix("DEBUG", "Sent for batching: ");
    std::size_t held = 0;
    for (std::size_t i = std::min(taken, next_); i < next_; ++i) held += items_[i].size();
    most_held_ = std::max(most_held_, held);
    if (next_ < items_.size()) co_return std::optional<std::string>(items_[next_++]);
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return std::optional<std::string>();
  }

 private:
  std::vector<std::string> items_;
  std::size_t next_ = 0;
  const Logs& logs_;
  std::size_t& most_held_;
};

// Lines of 1 MiB (the Docker client's longest item), some of them control characters that
// escaping makes six times longer: every byte arrives, each message below the channel's
// limit, each batch within its byte budget, and the tailer reads only its budget ahead.
TEST_F(ChannelFixture, HugeLinesStayWithinTheByteBudgets) {
  auto id = unique_program_id("huge");
  PositionsCleanup clean(id);
  admit(id);
  const std::string stamp = "2024-01-02T03:04:05.000000001Z ";
  std::vector<std::string> items, texts;
  for (int i = 0; i < 9; ++i) {
    std::string text = "line " + std::to_string(i) + " ";
    const char fill = i == 4 ? '\x01' : static_cast<char>('a' + i);
    text.append((i == 4 ? 256 * 1024 : 1024 * 1024) - stamp.size() - text.size() - 1, fill);
    text.push_back('\n');
    texts.push_back(text);
    items.push_back(stamp + text);
  }
  std::size_t expected_messages = 0;
  for (const auto& t : texts) expected_messages += pl::log_message_pieces(t).size();
  ASSERT_EQ(expected_messages, 8u * 2 + 2);

  std::size_t most_held = 0;
  auto stop = runtime::watch_channel<bool>(false);
  pl::TailerState state;
  auto done = rt.start([](SharedChannelManager m, std::string id, std::unique_ptr<docker::LogStream> stream,
                          pl::TailerState& state, pl::ShutdownReceiver stop) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto stopped = [](pl::ShutdownReceiver& r) -> Task<void> { co_await r.changed(); };
    co_await (pl::process_logs(id, m, std::move(stream), std::nullopt, state, nullptr) || stopped(stop));
  }(shared, id, std::make_unique<ScriptedStream>(items, logs, most_held), state, std::move(stop.second)));

  // Fetched only when the tailer says it wrote everything: the frames are large.
  auto written = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.messages("DEBUG"))
      if (line.starts_with("Sent ") && line.ends_with(" logs for batching.")) n += std::stoul(line.substr(5));
    return n;
  };
  ASSERT_TRUE(eventually([&] { return written() >= expected_messages; }, 60s)) << written();
  json frames;
  for (int i = 0; i < 50; ++i) {
    frames = cloud.channel_frames("program-log-channel-" + id);
    if (frames.size() >= expected_messages) break;
    std::this_thread::sleep_for(200ms);
  }
  stop.first.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  ASSERT_EQ(frames.size(), expected_messages);
  std::string got, want;
  for (const auto& t : texts) want += t;
  std::vector<std::size_t> batch_bytes;
  double last = -1;
  for (const auto& f : frames) {
    ASSERT_TRUE(f["error"].is_null()) << f["error"];
    const std::size_t size = f["text"].get<std::string>().size();
    EXPECT_LT(size, pl::kLogMessageLimit);
    got += f["message"]["body"].get<std::string>();
    EXPECT_EQ(f["message"]["createdAt"], 1704164645000000001LL);
    // Batches are the groups the 500 ms pause after each one sets apart.
    const double t = f["time"].get<double>();
    if (batch_bytes.empty() || t - last > 0.25) batch_bytes.push_back(0);
    batch_bytes.back() += size;
    last = t;
  }
  EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
  EXPECT_GE(batch_bytes.size(), 4u);
  for (auto b : batch_bytes) EXPECT_LE(b, pl::kBatchBytes);
  EXPECT_LE(most_held, pl::kReadAheadBytes + 1024 * 1024);
  EXPECT_GT(most_held, 0u);
}

// ---- tailers over real containers

class TailerTest : public ChannelFixture {
 protected:
  void SetUp() override { ensure_docker_world(); }

  // Runs the per-program task (tailer raced against its shutdown signal).
  struct Running {
    runtime::WatchSender<bool> sender;
    std::future<void> done;
  };
  Running start(const std::string& id) {
    auto signal = runtime::watch_channel<bool>(false);
    auto done = rt.start(pl::program_log_task(id, shared, std::move(signal.second)));
    return Running{std::move(signal.first), std::move(done)};
  }
  // Sends the shutdown signal; true when the task ended in time.
  static bool stop(Running& r) {
    r.sender.send(true);
    return r.done.wait_for(10s) == std::future_status::ready;
  }
  std::vector<json> messages(const std::string& id) { return cloud.channel_messages("program-log-channel-" + id); }
  std::vector<json> wait_messages(const std::string& id, std::size_t n, std::chrono::milliseconds limit = 40s) {
    std::vector<json> got;
    eventually([&] { return (got = messages(id)).size() >= n; }, limit);
    return got;
  }
  // Arrival times of the frames, grouped where the cloud saw a pause of more than 250 ms.
  std::vector<std::size_t> batch_sizes(const std::string& id) {
    std::vector<std::size_t> sizes;
    double last = -1;
    for (const auto& f : cloud.channel_frames("program-log-channel-" + id)) {
      double t = f["time"].get<double>();
      if (sizes.empty() || t - last > 0.25) sizes.push_back(0);
      ++sizes.back();
      last = t;
    }
    return sizes;
  }
};

TEST_F(TailerTest, ShipsStdoutAndStderrInOrderInBatchesOfAtMostHundred) {
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "tty" : "no tty");
    auto id = unique_program_id(tty ? "tty" : "plain");
    PositionsCleanup clean(id);
    admit(id);
    Container c(id, tty ? std::vector<std::string>{"-t"} : std::vector<std::string>{},
                "i=0; while [ $i -lt 150 ]; do i=$((i+1)); echo \"out $i\"; echo \"err $i\" >&2; done; sleep 1000");
    auto running = start(id);
    auto got = wait_messages(id, 300);
    ASSERT_EQ(got.size(), 300u);
    const std::string eol = tty ? "\r\n" : "\n";
    int next_out = 1, next_err = 1;
    for (const auto& m : got) {
      std::string body = m["body"];
      if (body.starts_with("out ")) {
        EXPECT_EQ(body, "out " + std::to_string(next_out++) + eol);
      } else {
        EXPECT_EQ(body, "err " + std::to_string(next_err++) + eol);
      }
      ASSERT_TRUE(m["createdAt"].is_number_integer());
    }
    // The newest line, which need not be the last to arrive: the engine stamps the two
    // streams' lines as it reads them.
    std::int64_t last_created = got.back()["createdAt"].get<std::int64_t>();
    for (const auto& m : got) last_created = std::max(last_created, m["createdAt"].get<std::int64_t>());
    EXPECT_EQ(next_out, 151);
    EXPECT_EQ(next_err, 151);
    auto sizes = batch_sizes(id);
    EXPECT_GE(sizes.size(), 3u);
    for (auto s : sizes) EXPECT_LE(s, 100u);
    // The position is the newest line's time minus 60 s, in microseconds.
    ASSERT_TRUE(eventually([&] {
      auto p = LogPositions::load(id);
      return p && p->get_timestamp(id) == std::to_string(last_created / 1000 - 60'000'000);
    }));
    EXPECT_TRUE(stop(running));
    EXPECT_TRUE(logs.has("DEBUG", "Cancellation signal received for program logs."));
  }
}

// A line every 300 ms: each line moves the quiet-second deadline on, so the tailer's one timer
// keeps waking early and is armed again; the lines still go in batches of several (a batch at
// most every second), and the last ones leave once the program has been quiet for a second.
TEST_F(TailerTest, ATrickleGoesInBatchesAndItsLastLinesLeaveAfterAQuietSecond) {
  auto id = unique_program_id("trickle");
  PositionsCleanup clean(id);
  admit(id);
  Container c(id, {}, "i=0; while [ $i -lt 12 ]; do i=$((i+1)); echo \"t $i\"; usleep 300000; done; sleep 1000");
  auto running = start(id);
  auto got = wait_messages(id, 12);
  ASSERT_EQ(got.size(), 12u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]["body"], "t " + std::to_string(i + 1) + "\n");
  auto sizes = batch_sizes(id);
  EXPECT_LT(sizes.size(), 12u) << "one frame per line: the lines were not batched";
  EXPECT_TRUE(stop(running));
}

TEST_F(TailerTest, ResumesStrictlyAfterTheStoredPosition) {
  auto id = unique_program_id("resume");
  PositionsCleanup clean(id);
  admit(id);
  Container c(id, {}, "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\"; done; sleep 1000");
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] {
    auto text = docker_cli({"logs", "--timestamps", id});
    lines.clear();
    std::size_t pos = 0;
    while ((pos = text.find('\n')) != std::string::npos) {
      lines.push_back(text.substr(0, pos));
      text.erase(0, pos + 1);
    }
    return lines.size() == 10;
  }));
  // The stored position: line 5's time, whole microseconds.
  auto t5 = util::parse_rfc3339(lines[4].substr(0, lines[4].find(' ')));
  ASSERT_TRUE(t5);
  std::int64_t stored = *t5->unix_micros();
  LogPositions positions;
  positions.last_position[id] = {std::to_string(stored)};
  ASSERT_TRUE(positions.save(id));
  std::vector<std::string> expected;
  for (const auto& l : lines)
    if (pl::is_log_after_last_timestamp(l.substr(0, l.find(' ')), std::to_string(stored)))
      expected.push_back(l.substr(l.find(' ') + 1) + "\n");
  ASSERT_GE(expected.size(), 5u);
  ASSERT_LE(expected.size(), 6u);

  auto running = start(id);
  auto got = wait_messages(id, expected.size(), 30s);
  std::this_thread::sleep_for(1500ms);
  got = messages(id);
  std::vector<std::string> bodies;
  for (const auto& m : got) bodies.push_back(m["body"]);
  EXPECT_EQ(bodies, expected);
  EXPECT_TRUE(logs.has("DEBUG", "Backtracking logs for program_id: " + id +
                                    " with the position timestamp: " + std::to_string(stored / 1'000'000)));
  EXPECT_TRUE(stop(running));
}

TEST_F(TailerTest, OddLinesAreShippedAsTheyAre) {
  auto id = unique_program_id("odd");
  PositionsCleanup clean(id);
  admit(id);
  Container c(id, {},
              "printf 'bad \\377\\376 end\\n'; head -c 500000 /dev/zero | tr '\\0' a; sleep 2; "
              "head -c 500000 /dev/zero | tr '\\0' a; echo; echo after; sleep 1000");
  auto running = start(id);
  std::vector<json> got;
  ASSERT_TRUE(eventually(
      [&] {
        got = messages(id);
        return !got.empty() && got.back()["body"] == "after\n";
      },
      40s));
  EXPECT_EQ(got.front()["body"], "bad \xEF\xBF\xBD\xEF\xBF\xBD end\n");
  // The long line arrives in the engine's pieces, every byte of it, in order. The engine
  // stamps every piece with the line's first time, and the pause in the middle lets a
  // batch go out half-way: the pieces after it must not pass for already shipped.
  std::string long_line;
  for (std::size_t i = 1; i + 1 < got.size(); ++i) long_line += got[i]["body"].get<std::string>();
  // Compared by size and first difference: a megabyte in a failure message helps nobody.
  const std::string want = std::string(1000000, 'a') + "\n";
  EXPECT_EQ(long_line.size(), want.size()) << "pieces: " << got.size() - 2;
  auto diff = std::mismatch(long_line.begin(), long_line.end(), want.begin(), want.end());
  EXPECT_TRUE(long_line == want) << "first difference at byte " << (diff.first - long_line.begin());
  EXPECT_TRUE(stop(running));
}

TEST_F(TailerTest, HeldPositionWhileRepositioningIsRequested) {
  auto id = unique_program_id("hold");
  PositionsCleanup clean(id);
  admit(id);
  LogPositions positions;
  positions.refresh_tailing = true;
  ASSERT_TRUE(positions.save(id));
  Container c(id, {}, "echo one; echo two; sleep 1000");
  auto running = start(id);
  ASSERT_EQ(wait_messages(id, 2).size(), 2u);
  auto now = LogPositions::load(id);
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->get_timestamp(id));
  EXPECT_TRUE(now->refresh_tailing);
  EXPECT_TRUE(stop(running));
}

TEST_F(TailerTest, RestartingContainerIsFollowedWithoutRepeats) {
  auto id = unique_program_id("loop");
  PositionsCleanup clean(id);
  admit(id);
  Container c(id, {"--restart", "always"},
              "n=$(cat /tmp/n 2>/dev/null || echo 0); n=$((n+1)); echo $n > /tmp/n; "
              "echo \"run $n a\"; echo \"run $n b\"; sleep 1; exit 1");
  auto running = start(id);
  // Runs after the first stop are picked up again once the container is back.
  std::vector<json> got;
  ASSERT_TRUE(eventually(
      [&] {
        got = messages(id);
        return got.size() >= 8;
      },
      60s));
  std::vector<std::string> bodies;
  for (const auto& m : got) bodies.push_back(m["body"]);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    int run = static_cast<int>(i / 2) + 1;
    EXPECT_EQ(bodies[i], "run " + std::to_string(run) + (i % 2 ? " b\n" : " a\n")) << i;
  }
  EXPECT_TRUE(stop(running));
}

TEST_F(TailerTest, EndsAtOnceWithoutARunningContainer) {
  auto missing = unique_program_id("missing");
  PositionsCleanup clean(missing);
  EXPECT_NO_THROW(rt.run(pl::tail_logs(missing, shared), 15s));

  auto stopped = unique_program_id("stopped");
  PositionsCleanup clean2(stopped);
  Container c(stopped, {}, "echo bye");
  ASSERT_TRUE(eventually([&] { return docker_cli({"inspect", "-f", "{{.State.Running}}", stopped}) == "false\n"; }));
  EXPECT_NO_THROW(rt.run(pl::tail_logs(stopped, shared), 15s));
  EXPECT_TRUE(logs.messages("ERROR").empty());

  // A DOCKER_HOST the client cannot use at all.
  const char* old = std::getenv("DOCKER_HOST");
  std::string saved = old ? old : "";
  ::setenv("DOCKER_HOST", "tcp://127.0.0.1:2375", 1);
  EXPECT_NO_THROW(rt.run(pl::tail_logs(missing, shared), 15s));
  if (old)
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  else
    ::unsetenv("DOCKER_HOST");
  EXPECT_EQ(logs.count_prefix("ERROR", "Failed to connect to Docker: "), 1u);
}

TEST_F(TailerTest, ShutdownAbandonsTheTailerAndReleasesItsLocks) {
  auto id = unique_program_id("cancel");
  PositionsCleanup clean(id);
  admit(id);
  Container c(id, {}, "echo only; sleep 1000");
  // Waiting on an idle stream.
  auto running = start(id);
  ASSERT_EQ(wait_messages(id, 1).size(), 1u);
  // The position follows the written batch.
  ASSERT_TRUE(eventually([&] {
    auto p = LogPositions::load(id);
    return p && p->get_timestamp(id);
  }));
  EXPECT_TRUE(stop(running));
  EXPECT_TRUE(logs.has("DEBUG", "Cancellation signal received for program logs."));
  // Waiting out the backtracking pause (a position is stored now).
  auto again = start(id);
  ASSERT_TRUE(eventually([&] { return logs.count_prefix("DEBUG", "Backtracking logs for program_id: " + id) == 1; }));
  EXPECT_TRUE(stop(again));
  // The shared channel manager and the map are free, and the channel still takes writes.
  EXPECT_TRUE(rt.run(
      [](SharedChannelManager m, std::string name) -> Task<bool> {
        auto manager = co_await m->lock();
        auto map = co_await manager->managed_channels()->lock();
        auto socket = map->at(name);
        map.unlock();
        co_return static_cast<bool>(co_await socket->write({}));
      }(shared, "program-log-channel-" + id),
      5s));
  // A sender gone wakes the task too, without the signal line.
  auto third = start(id);
  std::this_thread::sleep_for(300ms);
  third.sender = runtime::watch_channel<bool>(false).first;
  EXPECT_EQ(third.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(logs.count("DEBUG", "Cancellation signal received for program logs."), 2u);
}

}  // namespace
