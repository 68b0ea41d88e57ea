// Channel grants: the decoder, the REST client against the cloud double, and the error type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_manager/api.hpp"
#include "channel_test_support.hpp"

namespace {

using namespace channel_test;
using channel_manager::ChannelProviderErr;
using Kind = ChannelProviderErr::Kind;

// Unknown keys sit at both levels here: "description" in the grant and "more" inside channelType.
// The ASSERT lines come first because the checks after them dereference the result and index two
// elements; a failed EXPECT would carry on into an absent value.
TEST(ChannelGrantsDecode, AcceptsGrantsAndIgnoresUnknownKeys) {
  auto grants = channel_manager::decode_channel_grants(
      R"([{"url":"wss://h/c?x=1","channelName":"program-log-channel-p1","description":"extra",)"
      R"("channelType":{"type":"program-log-channel","programId":"p1","more":1}},)"
      R"({"url":"ws://h:81/d","channelName":"n2","channelType":{"type":"other","programId":"p2"}}])");
  ASSERT_TRUE(grants) << grants.error();
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0].url, "wss://h/c?x=1");
  EXPECT_EQ((*grants)[0].channel_name, "program-log-channel-p1");
  EXPECT_EQ((*grants)[0].channel_type.type, "program-log-channel");
  EXPECT_EQ((*grants)[0].channel_type.program_id, "p1");
  // The type is not judged here: the manager refuses it when admitting.
  EXPECT_EQ((*grants)[1].channel_type.type, "other");

  // An empty array is a success that holds no grants, which callers can tell apart from a failed
  // decode.
  auto empty = channel_manager::decode_channel_grants("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// An answer that is no JSON array fails; a malformed grant inside one is skipped (with a
// debug line) and costs only itself.
TEST(ChannelGrantsDecode, AMalformedGrantIsSkippedAndTheOthersKept) {
  const std::string good = R"({"url":"u","channelName":"good","channelType":{"type":"t","programId":"p"}})";
  // Each malformed grant stands before the good one, so a kept count of 1 shows that decoding goes
  // on past the bad element. The bad grants lack a key or give it the wrong JSON type, such as a
  // number for url or a plain string for channelType.
  const struct {
    std::string body;
    std::optional<std::size_t> kept;  // nothing: the answer fails
  } cases[] = {
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {R"([{"url":"u","channelName":"n","channelType":{"type":"program-log-channel"}}, )" + good + "]", 1},
      {R"([{"url":"u","channelName":"n"}, )" + good + "]", 1},
      {R"([{"channelName":"n","channelType":{"type":"t","programId":"p"}}, )" + good + "]", 1},
      {R"([{"url":"u","channelType":{"type":"t","programId":"p"}}, )" + good + "]", 1},
      {R"([{"url":7,"channelName":"n","channelType":{"type":"t","programId":"p"}}, )" + good + "]", 1},
      {R"([{"url":"u","channelName":"n","channelType":{"type":"t","programId":5}}, )" + good + "]", 1},
      {R"([{"url":"u","channelName":"n","channelType":"program-log-channel"}, )" + good + "]", 1},
      {"[" + good + ", 3, null, []]", 1},
      {"[3]", 0},
  };
  Logs logs;
  for (const auto& c : cases) {
    auto grants = channel_manager::decode_channel_grants(c.body);
    // Compares success with the expected outcome in both directions, so a body that should fail
    // but decodes is caught as well. Failing bodies then leave the loop before the result is
    // dereferenced.
    ASSERT_EQ(static_cast<bool>(grants), c.kept.has_value()) << c.body;
    if (!grants) continue;
    ASSERT_EQ(grants->size(), *c.kept) << c.body;
    // "[3]" decodes to an empty list, on which front() would be undefined.
    if (*c.kept) {
      EXPECT_EQ(grants->front().channel_name, "good");
    }
  }
  // Seven bodies hold one malformed grant each, the mixed array adds three (3, null and []), and
  // "[3]" adds one: 7 + 3 + 1 = 11. The three bodies that fail as a whole add none, so a new case
  // above may change this number.
  EXPECT_EQ(logs.count_prefix("DEBUG", "Skipping channel grant "), 11u);
}

TEST(ChannelProviderErrForms, DisplayAndDebug) {
  struct Case {
    Kind kind;
    std::string text, display, debug;
  };
  const Case cases[] = {
      {Kind::WebSocketConnErr, "refused", "WebSocket connection failed: refused", R"(WebSocketConnErr("refused"))"},
      {Kind::UnknownWebSocketTypeReturned, "Program-Log-Channel",
       "Unknown type of web socket returned: Program-Log-Channel",
       R"(UnknownWebSocketTypeReturned("Program-Log-Channel"))"},
      {Kind::CannotSendMsgErr, "broken", "Cannot send message: broken", R"(CannotSendMsgErr("broken"))"},
      {Kind::NoChannelFound, "p1", "No channel found for the given parameter: p1", R"(NoChannelFound("p1"))"},
      {Kind::NoGrants, "No channel grants found.", "No channel grants: No channel grants found.",
       R"(NoGrants("No channel grants found."))"},
      {Kind::TimeoutErr, "t", "Timeout error: t", R"(TimeoutErr("t"))"},
      {Kind::NoAcknowledgmentErr, "a", "No ack received error: a", R"(NoAcknowledgmentErr("a"))"},
      {Kind::SocketErr, "s", "Socket error: s", R"(SocketErr("s"))"},
      // Escapes in the debug form; the display form keeps the text as it is.
      {Kind::CannotSendMsgErr, "say \"hi\"\\ \n\r\t\x01 é", "Cannot send message: say \"hi\"\\ \n\r\t\x01 é",
       R"(CannotSendMsgErr("say \"hi\"\\ \n\r\t\u{1} é"))"},
  };
  for (const auto& c : cases) {
    ChannelProviderErr e(c.kind, c.text);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
}

class ChannelGrantsClient : public ::testing::Test {
 protected:
  Cloud cloud;
  Rt rt;
  Logs logs;

  // Builds a new manager on every call, so a test can change the environment between two fetches.
  // The result is empty when the request or the decoding failed, which differs from a list without
  // grants.
  std::optional<std::vector<channel_manager::ChannelGrant>> fetch() {
    auto manager = make_shared_manager();
    // The manager is passed as a by-value parameter, so the coroutine frame holds its own
    // reference; a capture would live in the lambda object instead.
    auto provider = rt.run(
        [](channel_manager::SharedChannelManager m) -> Task<std::shared_ptr<channel_manager::ChannelApiProvider>> {
          // What lock() yields is a local of this coroutine and is gone once it returns, so the
          // request below runs after that. The provider outlives it through the shared pointer.
          auto r = co_await m->lock();
          co_return r->api_provider();
        }(manager));
    return rt.run(provider->get_channel_grants());
  }
};

TEST_F(ChannelGrantsClient, SendsTheIdentityHeadersAndReturnsTheGrants) {
  cloud.set_grants(json::array({cloud.program_grant("p1")}));
  auto grants = fetch();
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].channel_type.program_id, "p1");

  // Exactly one recorded request also shows that the fetch was not repeated.
  auto recorded = cloud.requests("/agent/authenticated/web-socket-channels");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["method"], "GET");
  const auto& headers = recorded[0]["headers"];
  EXPECT_EQ(headers["accept"], "application/json");
  EXPECT_EQ(headers["agent-id"], "agent-1");
  EXPECT_EQ(headers["agent-secret"], "secret-1");
  // Written "Agent-ID" on the wire.
  bool spelled = false;
  // The lookups above use lower-case names, so the exact spelling can only be checked in the raw
  // list of name and value pairs. One match among all headers is enough.
  for (const auto& h : recorded[0]["raw_headers"]) spelled |= h[0] == "Agent-ID";
  EXPECT_TRUE(spelled) << recorded[0]["raw_headers"].dump();
}

TEST_F(ChannelGrantsClient, AnySuccessStatusIsAccepted) {
  cloud.script({{"method", "GET"},
                {"path", "/agent/authenticated/web-socket-channels"},
                {"status", 203},
                {"json", json::array({cloud.program_grant("p9")})}});
  auto grants = fetch();
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].channel_name, "program-log-channel-p9");
}

// The steps share one cloud double and one log, so the counts add up from step to step and their
// order matters. Each scripted answer has a count of 1, and the next step relies on it being used
// up.
TEST_F(ChannelGrantsClient, FailuresYieldNothingAndOneDebugLine) {
  // 204 with no body: not a JSON array.
  cloud.script({{"method", "GET"},
                {"path", "/agent/authenticated/web-socket-channels"},
                {"status", 204},
                {"text", ""},
                {"count", 1}});
  EXPECT_FALSE(fetch());
  EXPECT_EQ(logs.count_prefix("DEBUG", "Failed to deserialize response: "), 1u);

  // 401 with a short text body.
  cloud.script({{"method", "GET"},
                {"path", "/agent/authenticated/web-socket-channels"},
                {"status", 401},
                {"text", "nope"},
                {"content_type", "text/plain"},
                {"count", 1}});
  // The status is what fails here: the logged line carries the code and the body text, not a
  // decoding error.
  EXPECT_FALSE(fetch());
  EXPECT_TRUE(logs.has("DEBUG", "Get channel grants API call failed with status: 401 Response body: nope"));

  // A grant without programId is skipped; the rest of the answer stands.
  json bad = cloud.program_grant("p2");
  // The damaged grant comes first in the array, which is why the skip line below names index 0.
  bad["channelType"].erase("programId");
  cloud.set_grants(json::array({bad, cloud.program_grant("p1")}));
  auto kept = fetch();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().channel_type.program_id, "p1");
  // Still 1, from the 204 step: neither the 401 answer nor the skipped grant was reported as an
  // undecodable response.
  EXPECT_EQ(logs.count_prefix("DEBUG", "Failed to deserialize response: "), 1u);
  EXPECT_EQ(logs.count_prefix("DEBUG", "Skipping channel grant 0: "), 1u);

  // Nobody listening.
  ::setenv("CORVANE_API_URL", "https://127.0.0.1:9", 1);
  // The address changed just above applies to this fetch, which fails before there is any status
  // or body to look at and so logs a third kind of line.
  EXPECT_FALSE(fetch());
  EXPECT_EQ(logs.count_prefix("DEBUG", "Failed to send request: "), 1u);
  // The secret never reaches the log.
  for (const auto& m : logs.messages("DEBUG")) EXPECT_EQ(m.find("secret-1"), std::string::npos) << m;
}

}  // namespace
