// Channel admission, the manager's tasks and its senders, against the cloud double's
// channel WebSockets (real framing, real TLS).
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "channel_manager/sockets.hpp"
#include "channel_test_support.hpp"
#include "parts/cc/program_logs/channel_events.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/tailing.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace channel_test;
using channel_manager::ChannelGrant;
using channel_manager::ChannelManager;
using channel_manager::ChannelProviderErr;
using channel_manager::SharedChannelManager;
using parts::cc::program_logs::LogPositions;
using Kind = ChannelProviderErr::Kind;

ChannelGrant to_grant(const json& j) {
  return ChannelGrant{j["url"], j["channelName"], {j["channelType"]["type"], j["channelType"]["programId"]}};
}

class ChannelManagerTest : public ::testing::Test {
 protected:
  Cloud cloud;
  Rt rt;
  Logs logs;
  SharedChannelManager shared = make_shared_manager();
  parts::cc::ProgramLogsFlag flag = make_flag(true);

  ChannelManager manager() {
    auto copy = rt.run(
        [](SharedChannelManager m) -> Task<std::optional<ChannelManager>> { co_return co_await m->get(); }(shared));
    return *copy;
  }
  channel_manager::ChannelResult<> add(const json& grant) {
    auto m = manager();
    return rt.run(
        [](ChannelManager m, ChannelGrant g, parts::cc::ProgramLogsFlag f) -> Task<channel_manager::ChannelResult<>> {
          co_return co_await m.add_managed_channel(g, f);
        }(m, to_grant(grant), flag));
  }
  std::vector<std::string> names() {
    auto map = rt.run(manager().managed_channels()->get());
    std::vector<std::string> out;
    for (const auto& [name, socket] : map) out.push_back(name);
    return out;
  }
  std::uint16_t pings_in_flight(const std::string& name) {
    auto map = rt.run(manager().managed_channels()->get());
    return map.at(name)->pings_in_flight();
  }
  channel_manager::SharedSocket socket_of(const std::string& name) {
    return rt.run(manager().managed_channels()->get()).at(name);
  }
  bool held(const std::string& id) { return LogPositions::load(id)->refresh_tailing; }
  bool flag_value() { return rt.run(flag->get()); }
  channel_manager::ChannelResult<> update(std::chrono::milliseconds limit = 30s) {
    return rt.run(
        [](ChannelManager m, parts::cc::ProgramLogsFlag f) -> Task<channel_manager::ChannelResult<>> {
          co_return co_await m.update_managed_channels(f);
        }(manager(), flag),
        limit);
  }
  void keep_alive_pass() { rt.run(manager().keep_alive_pass()); }
  std::size_t open_connections(const std::string& channel) {
    std::size_t n = 0;
    for (const auto& c : cloud.channel_connections(channel)) n += c["open"].get<bool>();
    return n;
  }
  channel_manager::ChannelResult<> send_one(std::string program_id, std::string message, std::string timestamp) {
    return rt.run(manager().send_program_log(std::move(program_id), std::move(message), std::move(timestamp)));
  }
  channel_manager::ChannelResult<> send_batch(std::string program_id, std::vector<std::string> messages,
                                              std::string position) {
    return rt.run(manager().send_program_batch_logs(std::move(program_id), std::move(messages), std::move(position)));
  }
};

TEST_F(ChannelManagerTest, AdmissionOpensTheSocketThenClearsTheFlag) {
  auto id = unique_program_id("adm");
  PositionsCleanup clean(id);
  auto grant = cloud.program_grant(id);
  ASSERT_TRUE(add(grant));
  EXPECT_THAT(names(), ::testing::ElementsAre(grant["channelName"].get<std::string>()));
  EXPECT_FALSE(flag_value());
  EXPECT_EQ(open_connections(grant["channelName"]), 1u);
  EXPECT_EQ(pings_in_flight(grant["channelName"]), 0);
}

TEST_F(ChannelManagerTest, RefusedGrantsChangeNeitherMapNorFlag) {
  struct Case {
    json grant;
    Kind kind;
    std::string text;  // empty: any text
  };
  std::vector<Case> cases = {
      {cloud.program_grant("p1", true, "Program-Log-Channel"), Kind::UnknownWebSocketTypeReturned,
       "Program-Log-Channel"},
      {cloud.program_grant("p1", true, "program-log-channel "), Kind::UnknownWebSocketTypeReturned,
       "program-log-channel "},
      {json{{"url", "wss://no-such-host.invalid/channels/x"},
            {"channelName", "x"},
            {"channelType", {{"type", "program-log-channel"}, {"programId", "p1"}}}},
       Kind::WebSocketConnErr, ""},
      {json{{"url", "ws://127.0.0.1:9/channels/x"},
            {"channelName", "x"},
            {"channelType", {{"type", "program-log-channel"}, {"programId", "p1"}}}},
       Kind::WebSocketConnErr, ""},
      {json{{"url", "https://127.0.0.1/channels/x"},
            {"channelName", "x"},
            {"channelType", {{"type", "program-log-channel"}, {"programId", "p1"}}}},
       Kind::WebSocketConnErr, ""},
  };
  for (const auto& c : cases) {
    auto r = add(c.grant);
    ASSERT_FALSE(r) << c.grant.dump();
    EXPECT_EQ(r.error().kind(), c.kind) << c.grant.dump();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(flag_value());
}

TEST_F(ChannelManagerTest, SecondGrantUnderTheSameNameReplacesTheFirst) {
  auto id = unique_program_id("dup");
  PositionsCleanup clean(id);
  auto grant = cloud.program_grant(id);
  ASSERT_TRUE(add(grant));
  ASSERT_TRUE(add(grant));
  EXPECT_EQ(names().size(), 1u);
  // The replaced socket is released and its connection closed; what was written to it may
  // not have arrived, so the program's position is held until the cloud answers.
  EXPECT_TRUE(eventually([&] { return open_connections(grant["channelName"]) == 1; }));
  EXPECT_EQ(cloud.channel_connections(grant["channelName"]).size(), 2u);
  EXPECT_TRUE(held(id));
}

// A name granted twice is admitted once, with the later grant; a URL that failed is not tried
// again before its back-off has passed, so a refresh right after leaves it alone.
TEST_F(ChannelManagerTest, OneAdmissionPerNameAndAFailedUrlBacksOff) {
  auto id = unique_program_id("dd"), other = unique_program_id("do");
  PositionsCleanup c1(id), c2(other);
  json first = cloud.program_grant(id), later = cloud.program_grant(other);
  const std::string name = first["channelName"];
  later["channelName"] = name;
  json dead = cloud.program_grant("dead");
  dead["url"] = "ws://127.0.0.1:9/channels/dead";
  cloud.set_grants(json::array({first, dead, later}));
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::WebSocketConnErr);
  EXPECT_THAT(names(), ::testing::ElementsAre(name));
  EXPECT_EQ(socket_of(name)->program_id(), other);
  EXPECT_TRUE(cloud.channel_connections(name).empty());  // the first grant's URL was never opened
  EXPECT_EQ(cloud.channel_connections("program-log-channel-" + other).size(), 1u);

  cloud.set_grants(json::array({first, dead}));
  ASSERT_TRUE(update());
  EXPECT_EQ(logs.count("INFO", "New channel with name program-log-channel-dead discovered. Adding to managed list."),
            1u);
}

// A failed start-up still starts the tasks: the refresh admits the grants once the cloud
// hands them out, so the programs' logs are not left without channels.
TEST_F(ChannelManagerTest, InitializeWithoutGrantsFailsWithNoGrantsAndTheRefreshRetries) {
  auto a = unique_program_id("ng");
  PositionsCleanup ca(a);
  cloud.set_grants(json::array({cloud.program_grant(a)}));
  cloud.script({{"method", "GET"},
                {"path", "/agent/authenticated/web-socket-channels"},
                {"status", 500},
                {"text", "x"},
                {"count", 2}});
  auto r = rt.run([](ChannelManager m, parts::cc::ProgramLogsFlag f) -> Task<channel_manager::ChannelResult<>> {
    co_return co_await m.initialize(f);
  }(manager(), flag));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), R"(NoGrants("No channel grants found."))");
  EXPECT_EQ(r.error().display(), "No channel grants: No channel grants found.");
  EXPECT_TRUE(eventually([&] { return names().size() == 1; }, 15s));
  EXPECT_TRUE(logs.has("DEBUG", "Failed to update managed channels: No channel grants: No channel grants found."));
}

TEST_F(ChannelManagerTest, InitializeSkipsAFailingGrantAndStillStartsTheTasks) {
  auto a = unique_program_id("ia"), c = unique_program_id("ic"), d = unique_program_id("id");
  PositionsCleanup ca(a), cc(c), cd(d);
  cloud.set_grants(
      json::array({cloud.program_grant(a), cloud.program_grant("b", true, "log-channel"), cloud.program_grant(c)}));
  auto r = rt.run([](ChannelManager m, parts::cc::ProgramLogsFlag f) -> Task<channel_manager::ChannelResult<>> {
    co_return co_await m.initialize(f);
  }(manager(), flag));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), R"(UnknownWebSocketTypeReturned("log-channel"))");
  // The grant after the refused one is admitted all the same.
  EXPECT_THAT(names(), ::testing::UnorderedElementsAre("program-log-channel-" + a, "program-log-channel-" + c));
  // The refresh runs: a new grant is admitted within a period.
  cloud.set_grants(json::array({cloud.program_grant(a), cloud.program_grant("b", true, "log-channel"),
                                cloud.program_grant(c), cloud.program_grant(d)}));
  EXPECT_TRUE(eventually([&] { return names().size() == 3; }, 12s));
}

TEST_F(ChannelManagerTest, InitializeStartsRefreshKeepAliveAndReader) {
  auto a = unique_program_id("ta"), b = unique_program_id("tb");
  PositionsCleanup ca(a), cb(b);
  cloud.set_grants(json::array({cloud.program_grant(a)}));
  auto r = rt.run([](ChannelManager m, parts::cc::ProgramLogsFlag f) -> Task<channel_manager::ChannelResult<>> {
    co_return co_await m.initialize(f);
  }(manager(), flag));
  ASSERT_TRUE(r) << r.error().debug();

  // Refresh: a new grant is admitted within a period (5 s).
  cloud.set_grants(json::array({cloud.program_grant(a), cloud.program_grant(b)}));
  EXPECT_TRUE(eventually([&] { return names().size() == 2; }, 12s));
  EXPECT_TRUE(
      logs.has("INFO", "New channel with name program-log-channel-" + b + " discovered. Adding to managed list."));
  // Keep-alive: pings reach the cloud, answered with pongs that the reader takes.
  EXPECT_TRUE(eventually([&] { return !cloud.channel_pings("program-log-channel-" + a).empty(); }, 10s));
  EXPECT_TRUE(logs.count("DEBUG", "Pinging program channels.") >= 1);
  EXPECT_TRUE(eventually([&] { return pings_in_flight("program-log-channel-" + a) == 0; }, 5s));
  EXPECT_EQ(logs.count_prefix("DEBUG", "Instructed to re-position"), 0u);
  // Grants unavailable later: the refresh logs it and keeps the map.
  cloud.script(
      {{"method", "GET"}, {"path", "/agent/authenticated/web-socket-channels"}, {"status", 503}, {"text", "x"}});
  EXPECT_TRUE(eventually(
      [&] {
        return logs.has("DEBUG", "Failed to update managed channels: No channel grants: No channel grants found.");
      },
      12s));
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(ChannelManagerTest, UpdateAddsOnlyNewNamesAndSkipsAFailingGrant) {
  auto a = unique_program_id("ua"), c = unique_program_id("uc");
  PositionsCleanup ca(a), cc(c);
  ASSERT_TRUE(add(cloud.program_grant(a)));
  rt.run(flag->set(true));
  auto update = [&] {
    return rt.run([](ChannelManager m, parts::cc::ProgramLogsFlag f) -> Task<channel_manager::ChannelResult<>> {
      co_return co_await m.update_managed_channels(f);
    }(manager(), flag));
  };

  // Everything known already (even with another URL): nothing changes, the flag stays set.
  auto moved = cloud.program_grant(a, false);
  cloud.set_grants(json::array({moved}));
  ASSERT_TRUE(update());
  EXPECT_TRUE(flag_value());
  EXPECT_EQ(cloud.channel_connections("program-log-channel-" + a).size(), 1u);

  // An unreachable grant is skipped: the grant after it is admitted, and the first failure
  // is the result.
  json unreachable = cloud.program_grant("nowhere");
  unreachable["url"] = "wss://127.0.0.1:9/channels/nowhere";
  cloud.set_grants(json::array({moved, unreachable, cloud.program_grant(c)}));
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::WebSocketConnErr);
  EXPECT_EQ(names().size(), 2u);
  EXPECT_FALSE(flag_value());
  EXPECT_TRUE(
      logs.has("INFO", "New channel with name program-log-channel-nowhere discovered. Adding to managed list."));

  rt.run(flag->set(true));
  cloud.set_grants(json::array({moved, cloud.program_grant(c)}));
  ASSERT_TRUE(update());
  EXPECT_EQ(names().size(), 2u);
  EXPECT_TRUE(flag_value());
}

TEST_F(ChannelManagerTest, SilentChannelIsRepositionedThenRemoved) {
  auto id = unique_program_id("ka");
  PositionsCleanup clean(id);
  auto name = "program-log-channel-" + id;
  cloud.set_pongs(false, name);
  ASSERT_TRUE(add(cloud.program_grant(id)));

  keep_alive_pass();  // ping 1
  EXPECT_EQ(pings_in_flight(name), 1);
  EXPECT_EQ(logs.count_prefix("DEBUG", "Instructed to re-position"), 0u);
  auto positions = LogPositions::load(id);
  ASSERT_TRUE(positions);
  EXPECT_FALSE(positions->refresh_tailing);

  keep_alive_pass();  // ping 2: re-positioning asked
  EXPECT_EQ(pings_in_flight(name), 2);
  positions = LogPositions::load(id);
  ASSERT_TRUE(positions);
  EXPECT_TRUE(positions->refresh_tailing);
  EXPECT_EQ(logs.count("DEBUG", "Instructed to re-position the logs for program_id " + id), 1u);

  keep_alive_pass();  // ping 3
  EXPECT_EQ(pings_in_flight(name), 3);
  EXPECT_EQ(logs.count("DEBUG", "Instructed to re-position the logs for program_id " + id), 2u);

  keep_alive_pass();  // removal
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(logs.has("DEBUG", "Channel '" + name + "' failed to respond after 3 pings. Removing it."));
  EXPECT_EQ(cloud.channel_pings(name).size(), 3u);
  EXPECT_TRUE(eventually([&] { return open_connections(name) == 0; }));

  // The table: header and one row per channel with its counter.
  bool table = false;
  for (const auto& m : logs.messages("DEBUG"))
    if (m.find("Channel") != std::string::npos && m.find("Pings in flight") != std::string::npos &&
        m.find(name) != std::string::npos && m.front() == '\n')
      table = true;
  EXPECT_TRUE(table);
}

TEST_F(ChannelManagerTest, AnyFrameFromTheCloudResetsThePingCount) {
  auto id = unique_program_id("pong");
  PositionsCleanup clean(id);
  auto name = "program-log-channel-" + id;
  ASSERT_TRUE(add(cloud.program_grant(id)));

  // Pongs on: the owner resets the counter, so the next pass counts at most 1 again (0 when
  // its pong came back before the pass counted).
  keep_alive_pass();
  EXPECT_TRUE(eventually([&] { return pings_in_flight(name) == 0; }));
  keep_alive_pass();
  EXPECT_LE(pings_in_flight(name), 1);
  EXPECT_EQ(logs.count_prefix("DEBUG", "Instructed to re-position"), 0u);

  // Any answer of the cloud after unanswered pings resets the counter and releases the held
  // position: a text frame (any content, empty too), and a pong.
  EXPECT_TRUE(eventually([&] { return pings_in_flight(name) == 0; }));
  cloud.set_pongs(false, name);
  keep_alive_pass();
  keep_alive_pass();  // 2 unanswered: refresh_tailing set
  ASSERT_TRUE(LogPositions::load(id)->refresh_tailing);
  // The reader resets the counter, then releases the position: both are waited for.
  cloud.send_channel(name, "");
  EXPECT_TRUE(eventually([&] { return pings_in_flight(name) == 0; }));
  EXPECT_TRUE(eventually([&] { return !LogPositions::load(id)->refresh_tailing; }));
  keep_alive_pass();
  keep_alive_pass();
  ASSERT_TRUE(LogPositions::load(id)->refresh_tailing);
  cloud.set_pongs(true, name);
  keep_alive_pass();  // answered
  EXPECT_TRUE(eventually([&] { return pings_in_flight(name) == 0; }));
  EXPECT_TRUE(eventually([&] { return !LogPositions::load(id)->refresh_tailing; }));

  // A peer flooding tiny frames: the record does not change, so the file is not rewritten
  // (every save replaces it by a new file).
  struct stat before {
  }, after{};
  const std::string file = std::string(parts::cc::program_logs::kLogPositionsDir) + "/" + id + ".json";
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto answers = socket_of(name)->answers();
  for (int i = 0; i < 200; ++i) cloud.send_channel(name, "x");
  EXPECT_TRUE(eventually([&] { return socket_of(name)->answers() >= answers + 200; }));
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(LogPositions::load(id)->refresh_tailing);
}

// Each channel's owner reads its frames: pongs and texts take effect on every channel, and
// a channel the keep-alive pass removes is let go (its connection closes).
TEST_F(ChannelManagerTest, OwnersApplyFramesOfEveryChannelAndRemovedOnesGo) {
  auto first = unique_program_id("rd1"), second = unique_program_id("rd2");
  PositionsCleanup clean1(first), clean2(second);
  auto name1 = "program-log-channel-" + first, name2 = "program-log-channel-" + second;
  ASSERT_TRUE(add(cloud.program_grant(first)));
  ASSERT_TRUE(add(cloud.program_grant(second)));  // after the reader started

  keep_alive_pass();  // both pinged; the pongs are read by the task alone
  EXPECT_TRUE(eventually([&] { return pings_in_flight(name1) == 0 && pings_in_flight(name2) == 0; }));

  cloud.set_pongs(false, name2);
  keep_alive_pass();
  keep_alive_pass();  // two unanswered on the second: refresh_tailing set
  ASSERT_TRUE(LogPositions::load(second)->refresh_tailing);
  cloud.send_channel(name2, "ack");
  EXPECT_TRUE(eventually([&] { return !LogPositions::load(second)->refresh_tailing; }));
  EXPECT_EQ(pings_in_flight(name2), 0);

  // The second goes silent until the pass removes it; nothing keeps its connection open.
  keep_alive_pass();
  keep_alive_pass();
  keep_alive_pass();
  keep_alive_pass();
  EXPECT_THAT(names(), ::testing::ElementsAre(name1));
  EXPECT_TRUE(eventually([&] { return open_connections(name2) == 0; }));
  EXPECT_EQ(open_connections(name1), 1u);
  EXPECT_TRUE(eventually([&] { return pings_in_flight(name1) == 0; }));
}

// A close frame ends the channel and proves nothing arrived: a held position stays held (a
// binary frame, by contrast, is the cloud answering). The pass then drops the channel.
TEST_F(ChannelManagerTest, ACloseFrameKeepsTheHoldAndTheChannelGoesAtTheNextPass) {
  auto id = unique_program_id("cls");
  PositionsCleanup clean(id);
  auto name = "program-log-channel-" + id;
  cloud.set_pongs(false, name);
  ASSERT_TRUE(add(cloud.program_grant(id)));
  keep_alive_pass();
  keep_alive_pass();  // two unanswered: held
  ASSERT_TRUE(held(id));
  cloud.admin("POST", "channels/" + name + "/send", {{"text", "x"}, {"binary", true}});
  ASSERT_TRUE(eventually([&] { return !held(id); }));
  keep_alive_pass();
  keep_alive_pass();
  ASSERT_TRUE(held(id));

  cloud.close_channel(name);
  EXPECT_TRUE(
      eventually([&] { return logs.has("DEBUG", "Unsupported message type received on channel " + name + "."); }));
  EXPECT_TRUE(eventually([&] { return socket_of(name)->ended(); }));
  EXPECT_TRUE(held(id));
  keep_alive_pass();  // the ping cannot be written
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(logs.count_prefix("DEBUG", "Channel '"), 0u);
  EXPECT_TRUE(held(id));
}

TEST_F(ChannelManagerTest, SingleLogGoesToTheProgramsChannel) {
  auto id = unique_program_id("one");
  PositionsCleanup clean(id);
  auto name = "program-log-channel-" + id;
  ASSERT_TRUE(add(cloud.program_grant(id)));
  ASSERT_TRUE(send_one(id, "hello\n", "2024-01-02T03:04:05.123456789Z"));
  std::vector<json> got;
  ASSERT_TRUE(eventually([&] { return (got = cloud.channel_messages(name)).size() == 1; }));
  EXPECT_EQ(got[0]["body"], "hello\n");
  EXPECT_EQ(got[0]["createdAt"], 1704164645123456789LL);
  EXPECT_TRUE(logs.has("DEBUG", "sent PROGRAM_LOG: hello\\n with the timestamp: 2024-01-02T03:04:05.123456789Z"));
  // Success leaves the position alone.
  EXPECT_FALSE(LogPositions::load(id)->get_timestamp(id));
}

// The manager reports how a send ended; a failed write also tells the events the channel was
// lost (held). The single sender of log shipping then moves the position back to 60 s
// before the line.
TEST_F(ChannelManagerTest, SingleLogFailuresAreReportedAndHoldThePosition) {
  auto id = unique_program_id("nochan");
  PositionsCleanup clean(id);
  auto r = send_one(id, "x", "2024-01-02T03:04:05.123456789Z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "NoChannelFound(\"" + id + "\")");

  auto id2 = unique_program_id("broken");
  PositionsCleanup clean2(id2);
  ASSERT_TRUE(add(cloud.program_grant(id2)));
  cloud.close_channel("program-log-channel-" + id2, true);
  EXPECT_TRUE(eventually([&] {
    auto sent = rt.run(parts::cc::program_logs::send_log("2024-01-02T03:04:05Z y", id2, shared));
    return !sent && sent.error().kind() == Kind::CannotSendMsgErr;
  }));
  EXPECT_EQ(LogPositions::load(id2)->get_timestamp(id2), std::optional<std::string>("1704164585000000"));
  EXPECT_TRUE(held(id2));
}

TEST_F(ChannelManagerTest, BatchGoesOutInOrderToTheFirstMatchingChannelOnly) {
  auto id = unique_program_id("batch");
  PositionsCleanup clean(id);
  // Two channels for one program: "...-a" comes first in the map's order.
  json first = cloud.program_grant(id), second = cloud.program_grant(id);
  first["channelName"] = "program-log-channel-" + id + "-a";
  first["url"] = cloud.channel_url(first["channelName"]);
  second["channelName"] = "program-log-channel-" + id + "-b";
  second["url"] = cloud.channel_url(second["channelName"]);
  ASSERT_TRUE(add(first));
  ASSERT_TRUE(add(second));

  std::vector<std::string> messages;
  for (int i = 0; i < 250; ++i)
    messages.push_back(
        channel_manager::log_message_text("m" + std::to_string(i), *util::parse_rfc3339("2024-01-02T03:04:05Z")));
  ASSERT_TRUE(send_batch(id, messages, ""));
  std::vector<json> got;
  ASSERT_TRUE(eventually([&] { return (got = cloud.channel_messages(first["channelName"])).size() == 250; }));
  for (int i = 0; i < 250; ++i) EXPECT_EQ(got[i]["body"], "m" + std::to_string(i));
  EXPECT_TRUE(cloud.channel_messages(second["channelName"]).empty());
  EXPECT_TRUE(logs.has("DEBUG", "Sent 250 logs for batching."));

  ASSERT_TRUE(send_batch(id, {}, ""));
  EXPECT_TRUE(logs.has("DEBUG", "Sent 0 logs for batching."));
  EXPECT_EQ(cloud.channel_messages(first["channelName"]).size(), 250u);
}

// A batch that found no channel holds the position (it stops moving until the cloud answers)
// and moves it back to 60 s before the batch's first line, never forward.
TEST_F(ChannelManagerTest, BatchWithoutChannelHoldsThePositionAndMovesItOnlyBack) {
  auto id = unique_program_id("nob");
  PositionsCleanup clean(id);
  auto r = send_batch(id, {"{}"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NoChannelFound);
  auto write = [&](std::string position) {
    return rt.run(parts::cc::program_logs::write_batch_logs(shared, id, {"{}"}, std::move(position)));
  };
  using parts::cc::program_logs::BatchOutcome;
  ASSERT_EQ(write(""), BatchOutcome::NoChannel);
  auto positions = LogPositions::load(id);
  ASSERT_TRUE(positions);
  EXPECT_FALSE(positions->get_timestamp(id));
  EXPECT_TRUE(positions->refresh_tailing);

  ASSERT_EQ(write("2024-01-02T03:04:05Z"), BatchOutcome::NoChannel);
  EXPECT_EQ(LogPositions::load(id)->get_timestamp(id), std::optional<std::string>("1704164585000000"));
  ASSERT_EQ(write("2024-01-02T03:09:05Z"), BatchOutcome::NoChannel);  // later: stays
  EXPECT_EQ(LogPositions::load(id)->get_timestamp(id), std::optional<std::string>("1704164585000000"));
  ASSERT_EQ(write("2024-01-02T03:03:05Z"), BatchOutcome::NoChannel);  // earlier: back
  EXPECT_EQ(LogPositions::load(id)->get_timestamp(id), std::optional<std::string>("1704164525000000"));
  EXPECT_TRUE(held(id));
}

// A cloud end that stops reading while logs flow: the sender's write fails with the
// time-out in bounded time instead of holding the socket (and whoever waits on it) for
// ever; the connection is closed, so the next keep-alive pass drops the channel, and the
// other program's channel is served meanwhile.
TEST_F(ChannelManagerTest, AChannelThatStopsReadingTimesOutAndIsDropped) {
  shared = make_shared_manager({.write = 500ms});
  auto id = unique_program_id("stall");
  auto other = unique_program_id("fine");
  PositionsCleanup clean(id), clean_other(other);
  const std::string name = "program-log-channel-" + id;
  ASSERT_TRUE(add(cloud.program_grant(id)));
  ASSERT_TRUE(add(cloud.program_grant(other)));
  ASSERT_EQ(cloud.admin("POST", "channels/" + name + "/stall")["stalled"], 1);

  const std::string body(200 * 1024, 'l');
  std::vector<std::string> batch(20,
                                 channel_manager::log_message_text(body, *util::parse_rfc3339("2024-01-02T03:04:05Z")));
  channel_manager::ChannelResult<> sent;
  int batches = 0;
  auto start = std::chrono::steady_clock::now();
  while (batches < 40 && (sent = send_batch(id, batch, ""))) ++batches;  // 40 batches: 160 MB
  ASSERT_FALSE(sent) << "the writes never stalled";
  EXPECT_EQ(sent.error().kind(), Kind::CannotSendMsgErr) << sent.error().debug();
  EXPECT_EQ(sent.error().display(), "Cannot send message: " + std::string(net::kWriteTimedOut));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Later sends fail at once, as for any failed write.
  auto again = send_one(id, "x", "2024-01-02T03:04:05Z");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::CannotSendMsgErr);

  keep_alive_pass();  // the ping cannot be written: removed
  EXPECT_EQ(names(), std::vector<std::string>{"program-log-channel-" + other});
  ASSERT_TRUE(send_one(other, "still served\n", "2024-01-02T03:04:05Z"));
  EXPECT_TRUE(eventually([&] { return cloud.channel_messages("program-log-channel-" + other).size() == 1; }));
}

// A batch has one deadline, the minimum rate over all its frames: a cloud end that reads a
// trickle fails the batch even though every single frame would still be within its own write
// limit, and the owner ends (the program's position is held).
TEST_F(ChannelManagerTest, ABatchBelowTheMinimumRateFailsAsAWhole) {
  auto id = unique_program_id("rate");
  PositionsCleanup clean(id);
  const std::string name = "program-log-channel-" + id;
  auto ws = rt.run([](std::string url) -> Task<std::shared_ptr<net::WebSocket>> {
    auto opened = co_await channel_manager::get_web_socket(std::move(url));
    co_return opened ? std::move(*opened) : nullptr;
  }(cloud.channel_url(name)));
  ASSERT_TRUE(ws);
  auto socket = std::make_shared<channel_manager::Socket>(rt.ex(), std::move(ws), name, id,
                                                          parts::cc::program_logs::make_position_events(),
                                                          util::MinimumRate{.bytes_per_second = 1 << 20, .window = 2s});
  socket->start();
  ASSERT_TRUE(eventually([&] { return cloud.channel_connections(name).size() == 1; }));
  ASSERT_EQ(cloud.admin("POST", "channels/" + name + "/throttle", {{"bytes", 1024}, {"every", 1}})["throttled"], 1);

  std::vector<std::string> batch(60, std::string(250 * 1024, 'r'));  // within the queue bound
  auto started = std::chrono::steady_clock::now();
  auto written = rt.run(socket->write(std::move(batch)), 60s);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), ::testing::HasSubstr("the messages left at less than 1048576 bytes/s over 2000 ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // well before any frame's own limit
  EXPECT_TRUE(eventually([&] { return socket->ended(); }));
  EXPECT_TRUE(held(id));
  std::vector<std::string> later{"later"};
  EXPECT_FALSE(rt.run(socket->write(std::move(later))));
}

TEST_F(ChannelManagerTest, AdmissionLeavesTheMapFreeWhileTheSocketOpens) {
  auto id = unique_program_id("slow");
  PositionsCleanup clean(id);
  cloud.script({{"method", "GET"}, {"path", "/channels/program-log-channel-" + id}, {"delay", 1.5}});
  auto m = manager();
  auto adding = rt.start([](ChannelManager m, ChannelGrant g, parts::cc::ProgramLogsFlag f) -> Task<bool> {
    co_return static_cast<bool>(co_await m.add_managed_channel(g, f));
  }(m, to_grant(cloud.program_grant(id)), flag));
  std::this_thread::sleep_for(300ms);
  // A lookup started meanwhile answers while the socket is still opening.
  auto found = rt.run(m.has_channel("program-log-channel-" + id));
  EXPECT_FALSE(found);
  EXPECT_EQ(adding.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(adding.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(adding.get());
  EXPECT_TRUE(rt.run(m.has_channel("program-log-channel-" + id)));
}

TEST_F(ChannelManagerTest, AKeepAlivePauseHoldsOnlyItsOwnChannel) {
  auto silent = unique_program_id("hold"), other = unique_program_id("free");
  PositionsCleanup cs(silent), co(other);
  cloud.set_pongs(false, "program-log-channel-" + silent);
  ASSERT_TRUE(add(cloud.program_grant(silent)));
  keep_alive_pass();  // ping 1 for the silent channel
  ASSERT_TRUE(add(cloud.program_grant(other)));
  // The next pass pauses 2 s on the silent channel (re-positioning): the other channel's
  // send, admission lookups and the map meanwhile do not wait for it.
  auto pass = rt.start([](ChannelManager m) -> Task<bool> {
    co_await m.keep_alive_pass();
    co_return true;
  }(manager()));
  EXPECT_TRUE(eventually([&] { return logs.count_prefix("DEBUG", "Instructed to re-position") == 1; }, 5s));
  ASSERT_TRUE(send_one(other, "while pausing\n", "2024-01-02T03:04:05Z"));
  EXPECT_FALSE(rt.run(manager().has_channel("program-log-channel-nowhere")));
  EXPECT_EQ(pass.wait_for(0s), std::future_status::timeout) << "the send waited for the pause";
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pings_in_flight("program-log-channel-" + silent), 2);
}

// A full map makes room by dropping a channel whose grant the latest list no longer holds
// (withdrawn grants keep their channels); with every channel still granted a new name is
// refused, and a name already in the map is still replaced.
TEST_F(ChannelManagerTest, AFullMapDropsWithdrawnChannelsFirst) {
  std::vector<json> grants;
  for (std::size_t i = 0; i < channel_manager::kMaxManagedChannels; ++i)
    grants.push_back(cloud.program_grant("cap-" + std::to_string(i), false));
  PositionsCleanup clean0("cap-0");
  cloud.set_grants(grants);
  ASSERT_TRUE(update(60s));
  ASSERT_EQ(names().size(), channel_manager::kMaxManagedChannels);
  rt.run(flag->set(true));

  json over = cloud.program_grant("cap-over", false);
  auto refused = add(over);  // every channel is still granted
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "WebSocket connection failed: the agent keeps at most 256 channels");
  EXPECT_TRUE(cloud.channel_connections("program-log-channel-cap-over").empty());
  EXPECT_TRUE(flag_value());
  ASSERT_TRUE(add(grants.back()));  // a known name is replaced
  EXPECT_EQ(names().size(), channel_manager::kMaxManagedChannels);

  // cap-0 withdrawn: the new grant takes its place, and cap-0's program is held.
  std::vector<json> latest(grants.begin() + 1, grants.end());
  latest.push_back(over);
  cloud.set_grants(latest);
  auto r = update();
  ASSERT_TRUE(r) << r.error().debug();
  auto now = names();
  EXPECT_EQ(now.size(), channel_manager::kMaxManagedChannels);
  EXPECT_THAT(now, ::testing::Contains("program-log-channel-cap-over"));
  EXPECT_THAT(now, ::testing::Not(::testing::Contains("program-log-channel-cap-0")));
  EXPECT_TRUE(held("cap-0"));
}

}  // namespace
