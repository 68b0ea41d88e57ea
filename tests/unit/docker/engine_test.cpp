// The Docker client against the real Docker Engine and the password-protected
// registry of the test world (tests/world/). Containers get names unique to the test
// and the process, and are removed afterwards.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "docker/client.hpp"
#include "docker/world.hpp"

using namespace quillon;
using namespace quillon::docker;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What one pass over a log stream yielded. Items read before a failure are kept next to the error.
// No error means either the log ended or the item limit was reached; the two are not told apart.
struct Drained {
  std::vector<std::string> items;
  std::optional<DockerError> error;
};

// Reads a log stream to its end (or its error, or `max_items`).
Task<Drained> drain(LogStream& stream, std::size_t max_items = SIZE_MAX) {
  Drained d;
  // The limit is tested before the next read starts, so a drain limited to 2 leaves the stream
  // open after the second item and a later drain can carry on from there.
  while (d.items.size() < max_items) {
    // Two layers come back: a false outer result is a failure, while a good result holding an
    // empty optional is the normal end of the log.
    auto item = co_await stream.next();
    if (!item) {
      d.error = item.error();
      break;
    }
    if (!*item) break;
    d.items.push_back(std::move(**item));
  }
  co_return d;
}

// Joins the items so that a comparison depends only on the bytes and their order, not on where the
// log was cut into items.
std::string concat(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += i;
  return s;
}

// Drops the value and keeps only the error, which lets calls with different result types share the
// one signature of Operation. nullopt stands for success.
template <class T>
std::optional<DockerError> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The defaults select both output streams and the whole log. `since` is in Unix seconds, as the
// caller that adds 3600 to std::time shows.
LogsOptions log_options(bool follow, bool timestamps, bool out = true, bool err = true, std::int64_t since = 0) {
  LogsOptions o;
  o.follow = follow;
  o.timestamps = timestamps;
  o.stdout_ = out;
  o.stderr_ = err;
  o.since = since;
  return o;
}

// The space after the Z belongs to the match, so cutting m.length() characters removes stamp and
// separator together: "2024-01-02T03:04:05.123456789Z " is 31 characters. The fraction may have 1
// to 9 digits.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{1,9}Z )");

// Each test gets a new fixture, with its own event loop, client and list of names. Test bodies are
// plain functions: they hand each coroutine to run(), which blocks until it has a result.
class Engine : public ::testing::Test {
 protected:
  // ensure_world answers with an empty text when the world is ready and with the reason otherwise.
  // A failed assertion here makes gtest skip the test body, so no test runs with a null client_.
  void SetUp() override {
    const auto& world = corvane_test::ensure_world();
    ASSERT_TRUE(world.empty()) << world;
    client_ = Client::at_socket(corvane_test::docker_socket());
  }
  // gtest calls this after a failed assertion too. The list can hold names that were never created
  // or are already removed, so the helper has to accept those.
  void TearDown() override { corvane_test::remove_containers(names_); }

  // The name is recorded before the container exists, so cleanup covers it even if the test stops
  // halfway. Tag "mux" in LifecycleWithMultiplexedLogs under process 4242 gives
  // "cvn-ut-lifecyclewithmultiplexedlogs-mux-4242". Using a tag twice in one test gives the same
  // name twice.
  std::string unique_name(const std::string& tag) {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(test.begin(), test.end(), test.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string name = "cvn-ut-" + test + "-" + tag + "-" + std::to_string(getpid());
    names_.push_back(name);
    return name;
  }

  // A container specification like the agent's (privileged, host network).
  static nlohmann::json spec(std::vector<std::string> cmd, bool tty = false,
                             nlohmann::json labels = nlohmann::json::object()) {
    // Restart policy "no" keeps a container stopped once its command ends; the tests that wait for
    // the end of a log depend on that.
    return {{"Image", corvane_test::runner_image()},
            {"Cmd", cmd},
            {"Tty", tty},
            {"Labels", labels},
            {"HostConfig",
             {{"NetworkMode", "host"},
              {"Privileged", true},
              {"RestartPolicy", {{"Name", "no"}, {"MaximumRetryCount", 0}}}}}};
  }

  // All coroutines of a test run on the same io_, which is why a stream opened in one call can be
  // read in a later one.
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 90s) {
    return corvane_test::run(io_, std::move(task), limit);
  }

  // Creates and starts a container; returns its Id.
  std::string create_started(const std::string& name, nlohmann::json body) {
    // ASSERT macros cannot be used in a function that returns a value, so failures are recorded
    // with ADD_FAILURE and the test goes on. A failed create returns an empty Id; a failed start
    // still returns the real one.
    auto id = run(client_->create_container(name, std::move(body)));
    if (!id) {
      ADD_FAILURE() << "create " << name << ": " << id.error().debug();
      return {};
    }
    auto started = run(client_->start_container(name));
    if (!started) ADD_FAILURE() << "start " << name << ": " << started.error().debug();
    return *id;
  }

  // Follows the log until the container has stopped (bounded).
  void wait_for_exit(const std::string& name) {
    // With follow set, the engine closes the log when the container stops, so reaching the end of
    // the stream is the signal and no polling is needed. A failed ASSERT leaves only this helper,
    // not the calling test.
    auto stream = run(client_->logs(name, log_options(true, false)));
    ASSERT_TRUE(stream) << stream.error().debug();
    auto d = run(drain(**stream), 60s);
    ASSERT_FALSE(d.error) << d.error->debug();
  }

  // Declared first and therefore destroyed last, after the client.
  asio::io_context io_;
  std::shared_ptr<Client> client_;
  std::vector<std::string> names_;
};

TEST_F(Engine, ApiVersionIsTheLowerOf143AndTheEngines) {
  auto r = corvane_test::shell("docker version --format '{{.Server.APIVersion}}'");
  ASSERT_EQ(r.status, 0) << r.out;
  // Cuts the line end off the command's output; without one, find_first_of gives npos and the
  // whole text is kept.
  std::string engine = r.out.substr(0, r.out.find_first_of("\r\n"));
  auto version = run(client_->api_version());
  ASSERT_TRUE(version) << version.error().debug();
  // Minor versions are compared as numbers, because as text "9" would sort after "43". Only the
  // part after the first dot counts, so both versions are taken to share the same major number.
  auto minor = [](const std::string& v) { return std::stoi(v.substr(v.find('.') + 1)); };
  // An engine at 1.41 must give "1.41", one at 1.47 must give "1.43".
  EXPECT_EQ(*version, minor(engine) < 43 ? engine : "1.43");
}

// Create, start, read the log in its multiplexed form (no TTY), inspect, remove.
TEST_F(Engine, LifecycleWithMultiplexedLogs) {
  const auto name = unique_name("mux");
  const std::string long_line(100000, 'x');  // longer than an HTTP chunk and than the engine's 16 KiB log entries
  // head and tr write 100000 x without a line end; the bare echo after them supplies it. Output
  // goes to both stdout and stderr so that the client has two streams to separate.
  auto id = create_started(name, spec({"sh", "-c",
                                       "echo out-1; echo err-1 >&2; echo out-2; "
                                       "head -c 100000 /dev/zero | tr '\\0' x; echo; echo err-2 >&2"}));
  // A full Id has 64 characters. This also ends the test when create_started returned an empty Id.
  ASSERT_EQ(id.size(), 64u) << id;
  // The reads below do not follow the log, so the container has to be finished first or they could
  // miss its last lines.
  wait_for_exit(name);

  auto info = run(client_->inspect_container(name));
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_FALSE(info->running);
  EXPECT_FALSE(info->tty);

  struct Case {
    bool out, err;
    std::int64_t since;
    std::string expected;
  };
  // The last case asks for entries from an hour in the future: the answer must be an empty log
  // that ends normally, not an error.
  const std::vector<Case> cases = {
      {true, false, 0, "out-1\nout-2\n" + long_line + "\n"},
      {false, true, 0, "err-1\nerr-2\n"},
      {true, false, std::time(nullptr) + 3600, ""},
  };
  for (const auto& c : cases) {
    auto stream = run(client_->logs(name, log_options(false, false, c.out, c.err, c.since)));
    ASSERT_TRUE(stream) << stream.error().debug();
    auto d = run(drain(**stream));
    ASSERT_FALSE(d.error) << d.error->debug();
    // The items are joined because the long line may arrive in several pieces.
    EXPECT_EQ(concat(d.items), c.expected) << "stdout " << c.out << " stderr " << c.err << " since " << c.since;
  }

  // Both streams with time stamps: every item is one log entry, stamped.
  auto stream = run(client_->logs(name, LogsOptions{}));
  ASSERT_TRUE(stream) << stream.error().debug();
  auto d = run(drain(**stream));
  ASSERT_FALSE(d.error) << d.error->debug();
  // The long line is stored as several entries, each with its own stamp, so its pieces are
  // collected apart from the short lines. At 16 KiB an entry, its 100001 bytes make six full
  // pieces and one of 1697, which is 1696 x and the line end.
  std::vector<std::string> short_lines;
  std::string long_pieces;
  for (const auto& item : d.items) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(item, m, kStamp)) << item.substr(0, 80);
    std::string text = item.substr(m.length());
    // The short lines start with "o" or "e", so a leading x marks a piece of the long line.
    if (text.starts_with("x"))
      long_pieces += text;
    else
      short_lines.push_back(text);
  }
  // stdout and stderr reach the engine through separate pipes, so their relative order is not
  // fixed. Sorting takes it out of the comparison.
  std::sort(short_lines.begin(), short_lines.end());
  EXPECT_EQ(short_lines, (std::vector<std::string>{"err-1\n", "err-2\n", "out-1\n", "out-2\n"}));
  EXPECT_EQ(long_pieces, long_line + "\n");

  auto removed = run(client_->remove_container(name, false, true, false));
  ASSERT_TRUE(removed) << removed.error().debug();
  // The removal is checked twice: through the client, which must now get a 404, and through the
  // command line, which must know no state for the name.
  auto gone = run(client_->inspect_container(name));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(corvane_test::cli_container_state(name), "");
}

// A TTY container's log is raw bytes: items are cut after each "\n", also when one
// line came in many pieces.
TEST_F(Engine, TtyLogsAreCutAtNewlines) {
  const auto name = unique_name("tty");
  create_started(name, spec({"sh", "-c",
                             "echo one; echo two; head -c 100000 /dev/zero | tr '\\0' y; echo; "
                             "printf last-without-newline"},
                            true));
  wait_for_exit(name);
  auto info = run(client_->inspect_container(name));
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_TRUE(info->tty);

  auto stream = run(client_->logs(name, log_options(false, false)));
  ASSERT_TRUE(stream) << stream.error().debug();
  // Here the items are compared one by one rather than joined, since the cuts are what is tested.
  // The third item must be a single string of 100002 characters, and the rest without a line end
  // must still be delivered when the log ends.
  auto d = run(drain(**stream));
  ASSERT_FALSE(d.error) << d.error->debug();
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(d.items, (std::vector<std::string>{"one\r\n", "two\r\n", std::string(100000, 'y') + "\r\n",
                                               "last-without-newline"}));
}

// A followed stream outlives the client's time limit (which covers only the answer's
// headers) and ends when the container stops.
TEST_F(Engine, FollowedLogEndsWhenTheContainerStops) {
  const auto name = unique_name("follow");
  // The shell is process 1 in the container, where TERM has no effect without a handler, so the
  // trap lets a stop take effect quickly. A shell runs its trap only after the current command
  // ends, hence the short sleeps in the loop.
  create_started(name, spec({"sh", "-c",
                             "trap 'exit 0' TERM; echo start; sleep 3; echo after-quiet; "
                             "while :; do sleep 0.2; done"}));
  client_->set_timeout(1500ms);  // shorter than the quiet 3 s between the two lines
  auto stream = run(client_->logs(name, log_options(true, false)));
  ASSERT_TRUE(stream) << stream.error().debug();
  // Exactly two items are requested: the container then loops in silence, and a third read would
  // block until it stops.
  auto first = run(drain(**stream, 2), 30s);
  ASSERT_FALSE(first.error) << first.error->debug();
  EXPECT_EQ(first.items, (std::vector<std::string>{"start\n", "after-quiet\n"}));

  // Shows that both lines arrived while the container was alive, so the stream was really followed
  // and not read after the exit.
  auto info = run(client_->inspect_container(name));
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_TRUE(info->running);

  auto stopped = run(client_->stop_container(name), 60s);
  ASSERT_TRUE(stopped) << stopped.error().debug();
  // Continues on the same stream. The loop prints nothing, so what remains is only the end, and it
  // must come as a normal end rather than an error.
  auto rest = run(drain(**stream), 30s);
  EXPECT_FALSE(rest.error) << rest.error->debug();
  EXPECT_TRUE(rest.items.empty());

  // Stopping a stopped container and starting a started one are not failures (304).
  client_->set_timeout(std::nullopt);  // starting a privileged container can take longer than 1 s
  auto again = run(client_->stop_container(name), 60s);
  EXPECT_TRUE(again) << again.error().debug();
  auto restarted = run(client_->start_container(name));
  ASSERT_TRUE(restarted) << restarted.error().debug();
  auto twice = run(client_->start_container(name));
  EXPECT_TRUE(twice) << twice.error().debug();
}

// The next log item raced against a timer: 0 when the item came first, 1 when the timer did.
Task<std::size_t> next_or_timeout(LogStream& stream, std::chrono::milliseconds window) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, window);
  // The || operator cancels the loser and waits for it to finish, so this returns only if next()
  // reacts to cancellation; the caller's 30 s limit catches a hang. Index 0 means that next()
  // returned, even with an error or the end of the log.
  auto winner = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
  co_return winner.index();
}

// A task that stops waiting for a quiet log (cancellation) is not held up by it, and
// the stream then fails instead of hanging.
TEST_F(Engine, CancelledLogReadEndsAtOnce) {
  const auto name = unique_name("quiet");
  create_started(name, spec({"sh", "-c", "trap 'exit 0' TERM; echo hello; while :; do sleep 0.2; done"}));
  auto stream = run(client_->logs(name, log_options(true, false)));
  ASSERT_TRUE(stream) << stream.error().debug();
  EXPECT_EQ(run(next_or_timeout(**stream, 20s), 30s), 0u) << "the first line must come";
  EXPECT_EQ(run(next_or_timeout(**stream, 300ms), 30s), 1u) << "nothing more is logged";
  // The result itself must be false, which is an error. A normal end of the log would be a true
  // result with an empty optional and would fail this check.
  auto after = run((*stream)->next(), 30s);
  EXPECT_FALSE(after) << "a cancelled stream is done";
}

TEST_F(Engine, ListsAllOrRunningContainersWithLabels) {
  const auto running = unique_name("running");
  const auto created = unique_name("created");
  // The values hold characters with a meaning in URLs, spaces and UTF-8 bytes, all of which must
  // come back unchanged.
  const std::map<std::string, std::string> labels = {
      {"cvn.app.appUrl", "http://127.0.0.1:8080/?a=1&b=2"},
      {"cvn.app.isVisible", "true"},
      {"cvn.app.appName", "Name with spaces & \xc3\xbcnicode"},
  };
  auto running_id =
      create_started(running, spec({"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.2; done"}, false, labels));
  auto created_id = run(client_->create_container(created, spec({"true"})));
  ASSERT_TRUE(created_id) << created_id.error().debug();

  // The engine lists names with a leading "/". Looking up by full name ignores other containers on
  // the same engine, so the test makes no claim about the list's length. The pointer refers into
  // the list and is valid only while that list lives.
  auto find = [](const std::vector<ContainerSummary>& list, const std::string& name) -> const ContainerSummary* {
    for (const auto& c : list)
      if (std::find(c.names.begin(), c.names.end(), "/" + name) != c.names.end()) return &c;
    return nullptr;
  };

  auto all = run(client_->list_containers(true));
  ASSERT_TRUE(all) << all.error().debug();
  const auto* r = find(*all, running);
  const auto* c = find(*all, created);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(r->id, running_id);
  EXPECT_EQ(c->id, *created_id);
  EXPECT_EQ(r->state, "running");
  EXPECT_EQ(c->state, "created");
  EXPECT_EQ(r->labels, labels);
  EXPECT_EQ(c->labels, (std::map<std::string, std::string>{}));
  ASSERT_TRUE(r->created.has_value());
  // `created` is in Unix seconds; ten minutes of tolerance absorb slow starts and clock
  // differences.
  EXPECT_NEAR(static_cast<double>(*r->created), static_cast<double>(std::time(nullptr)), 600.0);

  auto only_running = run(client_->list_containers(false));
  ASSERT_TRUE(only_running) << only_running.error().debug();
  ASSERT_NE(find(*only_running, running), nullptr);
  EXPECT_EQ(find(*only_running, running)->labels, labels);
  EXPECT_EQ(find(*only_running, created), nullptr);

  // Forced removal of a running container.
  auto removed = run(client_->remove_container(running, false, true, false));
  EXPECT_TRUE(removed) << removed.error().debug();
  EXPECT_EQ(corvane_test::cli_container_state(running), "");
}

using Operation = std::function<Task<std::optional<DockerError>>(std::shared_ptr<Client>, std::string)>;

// The table is built on first use and shared by the tests for missing and for hostile names.
// Client and name are taken by value because a coroutine copies such parameters into its frame,
// where they outlive the caller's arguments. The lambdas capture nothing, so a suspended task does
// not depend on the lambda object.
const std::vector<std::pair<std::string, Operation>>& name_operations() {
  static const std::vector<std::pair<std::string, Operation>> ops = {
      {"inspect",
       [](std::shared_ptr<Client> c, std::string n) -> Task<std::optional<DockerError>> {
         co_return error_of(co_await c->inspect_container(n));
       }},
      {"start",
       [](std::shared_ptr<Client> c, std::string n) -> Task<std::optional<DockerError>> {
         co_return error_of(co_await c->start_container(n));
       }},
      {"stop",
       [](std::shared_ptr<Client> c, std::string n) -> Task<std::optional<DockerError>> {
         co_return error_of(co_await c->stop_container(n));
       }},
      {"remove",
       [](std::shared_ptr<Client> c, std::string n) -> Task<std::optional<DockerError>> {
         co_return error_of(co_await c->remove_container(n, false, true, false));
       }},
      {"logs",
       [](std::shared_ptr<Client> c, std::string n) -> Task<std::optional<DockerError>> {
         co_return error_of(co_await c->logs(n, LogsOptions{}));
       }},
  };
  return ops;
}

TEST_F(Engine, ErrorAnswersCarryStatusAndMessage) {
  const auto missing = unique_name("missing");
  // The name was only reserved, not created, so all five operations must fail alike. For logs this
  // means that the error comes when the stream is opened, before any item is read.
  for (const auto& [op, call] : name_operations()) {
    auto e = run(call(client_, missing));
    ASSERT_TRUE(e) << op << " succeeded";
    EXPECT_EQ(e->status, 404) << op;
    EXPECT_EQ(e->message, "No such container: " + missing) << op;
    EXPECT_EQ(e->debug(),
              "DockerResponseServerError { status_code: 404, message: \"No such container: " + missing + "\" }")
        << op;
  }

  const auto name = unique_name("dup");
  // The first create must succeed for the second, with the same name, to meet a conflict.
  ASSERT_TRUE(run(client_->create_container(name, spec({"true"}))));
  auto dup = run(client_->create_container(name, spec({"true"})));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().status, 409);
  EXPECT_THAT(dup.error().message, HasSubstr("is already in use"));

  // Creating does not pull: an image the engine lacks is reported as a 404, whose message tells it
  // apart from a missing container.
  const std::string absent_image = corvane_test::registry_address() + "/corvane/absent:latest";
  auto body = spec({"true"});
  body["Image"] = absent_image;
  auto no_image = run(client_->create_container(unique_name("noimage"), body));
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error().status, 404);
  EXPECT_EQ(no_image.error().message, "No such image: " + absent_image);
}

// Names from outside (program ids come from the cloud) stay one path segment or one
// query value: a request never reaches another endpoint or another container.
TEST_F(Engine, HostileNamesNeverChangeTheEndpoint) {
  const auto victim = unique_name("victim");
  // The victim is created but not started. The state "created" at the end therefore proves that
  // none of the calls started or removed it.
  ASSERT_TRUE(run(client_->create_container(victim, spec({"sh", "-c", "echo must-not-run"}))));
  const std::vector<std::string> hostile = {
      "a/b",
      "x?y",
      "50%",
      "..",
      ".",
      "",
      "a b",
      "a+b",
      "%2e%2e",
      "x#y",
      "/" + victim,
      victim + "/json?",          // unencoded: GET /containers/VICTIM/json?/json inspects the victim
      victim + "?force=true&v=",  // unencoded: DELETE /containers/VICTIM?force=true... removes it
      victim + "/start?",         // unencoded: POST /containers/VICTIM/start?/stop starts it
      victim + "/../" + victim,
      "../containers/" + victim,
      victim + "/",
  };
  for (const auto& id : hostile) {
    // 17 names times 5 operations make 85 calls, with the same victim present throughout.
    for (const auto& [op, call] : name_operations()) {
      auto e = run(call(client_, id));
      ASSERT_TRUE(e) << op << " '" << id << "' succeeded";
      EXPECT_EQ(e->status, 404) << op << " '" << id << "'";
      // The engine repeats the name it understood, so an exact match proves that the name was
      // encoded exactly once: "%2e%2e" must not turn into "..", nor "a+b" into "a b".
      EXPECT_EQ(e->message, "No such container: " + id) << op << " '" << id << "'";
    }
  }
  EXPECT_EQ(corvane_test::cli_container_state(victim), "created") << "the victim was touched";

  // A name is one query value of the create request.
  const auto base = unique_name("q");
  const auto other = unique_name("q2");
  // Left unencoded, "&name=" would add a second name parameter and "#" would cut the query short,
  // and a container could appear under a valid name. Encoded, the whole text is one invalid name
  // and gets a 400. The state checks below cover both names that could have been created.
  for (const auto& name : {base + "&name=" + other, base + "/../" + other, other + "#", other + "?name=" + other}) {
    auto r = run(client_->create_container(name, spec({"true"})));
    ASSERT_FALSE(r) << "created '" << name << "'";
    EXPECT_EQ(r.error().status, 400) << name;
  }
  EXPECT_EQ(corvane_test::cli_container_state(base), "");
  EXPECT_EQ(corvane_test::cli_container_state(other), "");
}

TEST_F(Engine, PullsWithRegistryCredentials) {
  const auto registry = corvane_test::registry_address();
  const RegistryAuth good{corvane_test::registry_user(), corvane_test::registry_password(), registry + "/"};

  // The good pull comes first, so the image is already present when the cases below pull it again.
  // Wrong or absent credentials must fail all the same.
  auto ok = run(client_->pull_image(registry + "/corvane/runner:latest", good), 180s);
  EXPECT_TRUE(ok) << ok.error().debug();

  struct Case {
    std::string what;
    std::string image;
    RegistryAuth auth;
    int status;
    std::string message_part;
  };
  // A distinctive text with the process number, so that finding it in an error message below could
  // not be a coincidence.
  const std::string wrong = "Wrong-Pa55word-" + std::to_string(getpid());
  const std::vector<Case> cases = {
      {"wrong password",
       registry + "/corvane/runner:latest",
       {good.username, wrong, good.serveraddress},
       500,
       "unauthorized"},
      {"no credentials",
       registry + "/corvane/runner:latest",
       {"", "", good.serveraddress},
       500,
       "no basic auth credentials"},
      {"unknown image", registry + "/corvane/absent:latest", good, 404, "not found"},
  };
  for (const auto& c : cases) {
    auto r = run(client_->pull_image(c.image, c.auth), 180s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().status, c.status) << c.what << ": " << r.error().debug();
    // These failures arrive as the HTTP status of the answer, before any progress stream has
    // begun.
    EXPECT_FALSE(r.error().in_stream) << c.what;
    EXPECT_THAT(r.error().message, HasSubstr(c.message_part)) << c.what;
    // Errors may end up in logs, so neither of their text forms may contain the password that was
    // sent.
    EXPECT_THAT(r.error().debug(), Not(HasSubstr(wrong)));
    EXPECT_THAT(r.error().display(), Not(HasSubstr(wrong)));
    EXPECT_THAT(r.error().debug(), Not(HasSubstr(good.password)));
  }
}

// The engine answers 200 and then reports the failure inside the progress stream.
TEST_F(Engine, PullFailureInsideTheProgressStream) {
  // The script helper, like ensure_world, returns an empty text on success and the reason
  // otherwise.
  auto made = corvane_test::run_world_script("make_broken_image.sh", 240);
  ASSERT_TRUE(made.empty()) << made;
  const auto registry = corvane_test::registry_address();
  const RegistryAuth good{corvane_test::registry_user(), corvane_test::registry_password(), registry + "/"};
  auto r = run(client_->pull_image(registry + "/corvane/broken:latest", good), 180s);
  ASSERT_FALSE(r);
  // The HTTP answer was a success, so there is no error status to report: 0 stands in its place,
  // and in_stream tells this failure from a refused request. The debug text takes another form
  // too, without a status code.
  EXPECT_EQ(r.error().status, 0);
  EXPECT_TRUE(r.error().in_stream);
  EXPECT_EQ(r.error().debug(), "DockerStreamError { error: \"unknown blob\" }");
}

}  // namespace
