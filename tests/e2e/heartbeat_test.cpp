// Heartbeat pings and agent heartbeats on the real daemon: the token mints,
// run timing, what each ping stores, every way a token is refused (with
// nothing stored), a ping whose run cannot be closed, and the agent's
// version and add-ons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialect/database.h"
#include "e2e/ingest_daemon.h"
#include "store/store.h"
#include "testing/engines.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kHeartbeatTokenPattern[] = R"re("heartbeat_token":"(vnh_[0-9a-f]{16}_[0-9a-f]{48})")re";
constexpr char kAgentTokenPattern[] = R"re("agent_token":"(vnp_[0-9a-f]{16}_[0-9a-f]{48})")re";

// The ingest daemon with a second source, "cron".
class HeartbeatDaemon : public IngestDaemon {
 protected:
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(Send("POST", "/v1/projects/web/sources", R"({"name":"cron"})", key_), StartsWith("HTTP/1.1 201"));
  }

  // Posts an empty body to the source's heartbeat-token route with the API key and returns only
  // the captured token; callers assert that it is not empty before pinging with it.
  std::string MintHeartbeat(const std::string& source) {
    return CaptureInBody(Send("POST", "/v1/projects/web/sources/" + source + "/heartbeat-token", "", key_),
                         kHeartbeatTokenPattern);
  }
  // One ping: `path` follows "/v1/heartbeat/"; a POST carries `body`.
  std::string Ping(const std::string& method, const std::string& path, const std::string& body = "") {
    // The request is built by hand rather than through Send, so no API key or other credential is
    // attached; the token travels only in the path, and Host is the one header HTTP/1.1 requires.
    std::string req = method + " /v1/heartbeat/" + path + " HTTP/1.1\r\nHost: x\r\n";
    // Only a POST declares the length of its body.
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return HttpExchange(port_, req + "\r\n" + body);
  }
  // The agent token goes in as a Bearer credential; an empty user_agent leaves the User-Agent
  // header out entirely, which the agent test relies on to record an empty release.
  std::string AgentHeartbeat(const std::string& token, const std::string& body, const std::string& user_agent) {
    std::string req = "POST /v1/agent/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!user_agent.empty()) req += "User-Agent: " + user_agent + "\r\n";
    req += "Authorization: Bearer " + token + "\r\n";
    return HttpExchange(port_, req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // The tenant's SQLite file, read while the daemon runs.
  std::string TenantDB() const { return data_ + "/tenants/" + tid_ + "/vigilnest.db"; }
  // Reads the tenant's file directly while the daemon keeps running, so each test can check what a
  // ping stored as soon as its reply has arrived.
  std::int64_t Count(const std::string& sql) { return SqliteScalar(TenantDB(), sql); }
};

// A start then a finishing ping, on both engines: the finish stores the
// run's duration on its event and on the run row, and ends the run.
TEST_P(HeartbeatDaemon, AStartThenAFinishRecordsTheRunsDuration) {
  // The whole reply is kept so that both its status line and its exact body can be checked, not
  // just the captured token.
  std::string minted = Send("POST", "/v1/projects/web/sources/api/heartbeat-token", "", key_);
  ASSERT_THAT(minted, StartsWith("HTTP/1.1 201"));
  const std::string token = CaptureInBody(minted, kHeartbeatTokenPattern);
  // The tenant ID sits between the prefix and the secret; the refusal test later builds malformed
  // tokens from this same layout.
  ASSERT_THAT(token, StartsWith("vnh_" + tid_ + "_"));
  // The body holds exactly the token and the source's name, in that key order, with a trailing
  // newline.
  EXPECT_EQ(ReplyBody(minted), "{\"heartbeat_token\":\"" + token + "\",\"name\":\"api\"}\n");

  // A start ping opens a run, which shows in the source listing as heartbeat_started_at until a
  // finishing ping arrives.
  std::string start = Ping("GET", token + "/start");
  EXPECT_THAT(start, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(start), "{\"ok\":true}\n");
  std::string sources = Send("GET", "/v1/projects/web/sources", "", key_);
  EXPECT_THAT(ReplyBody(sources), HasSubstr("\"heartbeat_started_at\":"));

  // The bare token path is the ok ping; it closes the open run, so the listing swaps
  // heartbeat_started_at for heartbeat_last_duration_ms.
  std::string finish = Ping("GET", token);
  EXPECT_THAT(finish, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(finish), "{\"ok\":true}\n");
  sources = Send("GET", "/v1/projects/web/sources", "", key_);
  EXPECT_THAT(ReplyBody(sources), HasSubstr("\"heartbeat_last_duration_ms\":"));
  EXPECT_THAT(ReplyBody(sources), Not(HasSubstr("\"heartbeat_started_at\":")));

  // StoreCount runs with the daemon stopped; Start at the end brings the daemon back before the
  // test returns.
  Stop();
  // The start stored nothing; the finish stored one event whose
  // duration_ms is the run row's last duration.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM logs"), 1);
  // A NULL started_at_ms means the run is closed; ">= 0" still matches when start and finish fall
  // within the same millisecond and the duration is zero.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM source_heartbeat_runs WHERE name = 'api' AND started_at_ms IS NULL "
                       "AND last_duration_ms >= 0"),
            1);
  // The event is joined to its run by source name, and its duration_ms is compared as text built
  // with ||, so the event's duration must equal the run's last duration exactly.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM logs l JOIN source_heartbeat_runs r ON r.name = l.source "
                       "WHERE l.message = 'heartbeat' AND l.level = 200 AND l.tags_json = '[\"heartbeat:ok\"]' "
                       "AND l.keys_json = '{\"duration_ms\":\"' || r.last_duration_ms || '\"}'"),
            1);
  Start();
}

// What does not depend on the engine runs on SQLite only.
class HeartbeatRoute : public HeartbeatDaemon {};

// Each case sends one ping and checks the single row it adds: message, level, tags and any output
// kept under keys_json.
TEST_P(HeartbeatRoute, EachPingStoresItsEvent) {
  const std::string token = MintHeartbeat("cron");
  ASSERT_FALSE(token.empty());
  // A two-byte UTF-8 character, placed so that it straddles the 4096-byte output cut in the last
  // case.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string message;
    int level;
    std::string tags_json;
    // An empty string here accepts either a NULL keys_json or an empty JSON object.
    std::string keys_json;  // "" for none
  };
  // Worked values: "  disk full\n" is trimmed to "disk full"; " \r\n" trims to nothing, so no
  // output key is stored; 10000 bytes of x keep 4096; 4095 y plus the two-byte character would end
  // at byte 4097, so the whole character is dropped and 4095 bytes remain.
  const std::vector<Case> cases = {
      {"plain ok", "GET", token, "", "heartbeat", 200, R"(["heartbeat:ok"])", ""},
      {"plain fail", "GET", token + "/fail", "", "heartbeat failed", 500, R"(["heartbeat:fail"])", ""},
      {"fail with output", "POST", token + "/fail", "  disk full\n", "heartbeat failed", 500,
       R"(["heartbeat:fail"])", R"({"output":"disk full"})"},
      {"ok with a blank body", "POST", token, " \r\n", "heartbeat", 200, R"(["heartbeat:ok"])", ""},
      {"ok with a long body", "POST", token, std::string(10000, 'x'), "heartbeat", 200, R"(["heartbeat:ok"])",
       R"({"output":")" + std::string(4096, 'x') + "\"}"},
      {"a character across the cut", "POST", token, std::string(4095, 'y') + e_acute + "zz", "heartbeat", 200,
       R"(["heartbeat:ok"])", R"({"output":")" + std::string(4095, 'y') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each ping so that every case checks for exactly one new row,
    // however many earlier cases stored.
    const std::int64_t before = Count("SELECT COUNT(*) FROM logs");
    std::string reply = Ping(c.method, c.path, c.body);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(ReplyBody(reply), "{\"ok\":true}\n");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), before + 1);
    const std::string keys = c.keys_json.empty() ? "keys_json IS NULL OR keys_json = '{}'"
                                                 : "keys_json = '" + c.keys_json + "'";
    // MAX(id) selects the newest row, so each case checks the event its own ping stored rather
    // than any earlier one.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE id = (SELECT MAX(id) FROM logs) AND source = 'cron' AND "
                    "message = '" + c.message + "' AND level = " + std::to_string(c.level) + " AND tags_json = '" +
                    c.tags_json + "' AND (" + keys + ")"),
              1);
  }
  // A start ping stores nothing, whatever its body.
  const std::int64_t before = Count("SELECT COUNT(*) FROM logs");
  // A start ping stores no event even when it carries a body, but it leaves exactly one open run
  // for "cron".
  EXPECT_THAT(Ping("POST", token + "/start", "ignored"), StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source_heartbeat_runs WHERE name = 'cron' AND started_at_ms IS NOT NULL"), 1);
  // A fail ping ends the run as an ok ping does.
  EXPECT_THAT(Ping("GET", token + "/fail"), StartsWith("HTTP/1.1 200"));
  // The fail ping closes the run that the start opened, just as an ok ping does.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source_heartbeat_runs WHERE name = 'cron' AND started_at_ms IS NULL "
                  "AND last_duration_ms IS NOT NULL"),
            1);
  // The % lets any duration value match; only the key's presence on the newest event is checked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE id = (SELECT MAX(id) FROM logs) AND keys_json LIKE "
                  "'{\"duration_ms\":\"%\"}'"),
            1);
}

TEST_P(HeartbeatRoute, BodiesThatAreHugeOrNotUTF8AreStoredCleaned) {
  const std::string token = MintHeartbeat("cron");
  ASSERT_FALSE(token.empty());
  // Ten megabytes: the front reads its limit, the ping its first 64 KiB,
  // and the output keeps 4096 bytes. The rest is never read, so the sender
  // may find the connection closed under it.
  const std::string huge(10 << 20, 'h');
  // A raw socket is used because the ten-megabyte body has to be written from a separate thread
  // while this thread reads the reply.
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /v1/heartbeat/" + token + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(huge.size()) + "\r\n\r\n";
  // Writes the head, then the body in 64 KiB chunks; MSG_NOSIGNAL turns a peer that has closed
  // into an error return instead of a SIGPIPE that would end the test process.
  std::thread sender([fd, &head, &huge] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (std::size_t at = 0; at < huge.size();) {
      ssize_t n = ::send(fd, huge.data() + at, std::min<std::size_t>(huge.size() - at, 1 << 16), MSG_NOSIGNAL);
      // Zero or a negative result means the server stopped reading, which is the expected outcome
      // here, so the thread just returns.
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  // The server may reply before it has read all ten megabytes; reading at the same time as sending
  // keeps both sides from blocking on full buffers.
  std::string reply = ReadReply(fd);
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above wakes a sender blocked in send, so this join always returns; the descriptor
  // is closed only once the thread can no longer use it.
  sender.join();
  ::close(fd);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  // Exactly one row holds the first 4096 bytes of h; the rest of the body never reaches the
  // output.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE keys_json = '{\"output\":\"" + std::string(4096, 'h') + "\"}'"),
            1);

  // Bytes that are not UTF-8, and a body that ends inside a character, are
  // stored with U+FFFD in their place.
  EXPECT_THAT(Ping("POST", token, "bad \xFF byte"), StartsWith("HTTP/1.1 200"));
  // The single byte \xFF becomes the three-byte replacement sequence, while the text on either
  // side of it stays in place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE keys_json = '{\"output\":\"bad \xEF\xBF\xBD byte\"}'"), 1);
  // The body ends after two bytes of a three-byte sequence; the LIKE's % accepts whatever follows
  // the replacement character.
  EXPECT_THAT(Ping("POST", token + "/fail", "cut \xE2\x82"), StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'heartbeat failed' AND keys_json LIKE "
                  "'{\"output\":\"cut \xEF\xBF\xBD%'"),
            1);
}

TEST_P(HeartbeatRoute, EveryUnknownTokenIsTheSame401AndStoresNothing) {
  const std::string token = MintHeartbeat("api");
  ASSERT_FALSE(token.empty());
  // The secret is the last 48 characters, which the cases below combine with other tenants and
  // prefixes.
  const std::string secret = token.substr(token.size() - 48);
  // A second team with a token of its own.
  const std::string tid2 =
      CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Other"})", session_), R"re("id":"([0-9a-f]{16})")re");
  // The second tenant is created with the session and gets its own key, project "web" and source
  // "api", so its names match this tenant's.
  ASSERT_FALSE(tid2.empty());
  const std::string key2 = CaptureInBody(Send("POST", "/v1/tenants/" + tid2 + "/keys", "", session_),
                                         R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"web"})", key2), StartsWith("HTTP/1.1 201"));
  ASSERT_THAT(Send("POST", "/v1/projects/web/sources", R"({"name":"api"})", key2), StartsWith("HTTP/1.1 201"));
  const std::string other = CaptureInBody(Send("POST", "/v1/projects/web/sources/api/heartbeat-token", "", key2),
                                          kHeartbeatTokenPattern);
  ASSERT_FALSE(other.empty());
  // Creating a source answers with an ingest token of its own, with a "vni_" prefix, used below as
  // a credential of the wrong kind.
  const std::string ingest =
      CaptureInBody(Send("POST", "/v1/projects/web/sources", R"({"name":"ingest-only"})", key_),
                    R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re");
  const std::string agent = CaptureInBody(Send("POST", "/v1/projects/web/sources/api/agent-token", "", key_),
                                          kAgentTokenPattern);
  ASSERT_FALSE(ingest.empty());
  ASSERT_FALSE(agent.empty());

  // Each case is malformed, belongs to another tenant, or is a valid credential of another kind;
  // every one must be refused in the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no prefix", token.substr(4)},
      {"prefix only", "vnh_"},
      {"no _ after the tenant", "vnh_" + tid_},
      {"empty tenant", "vnh__" + secret},
      {"a tenant that does not exist", "vnh_0123456789abcdef_" + secret},
      {"this tenant, a wrong secret", "vnh_" + tid_ + "_" + std::string(48, 'a')},
      {"truncated", token.substr(0, token.size() - 1)},
      {"one character more", token + "0"},
      {"the other team's tenant with this secret", "vnh_" + tid2 + "_" + secret},
      {"the other team's secret with this tenant", "vnh_" + tid_ + "_" + other.substr(other.size() - 48)},
      {"an ingest token", ingest},
      {"an agent token", agent},
      {"an API key", key_},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    // Every suffix with both methods, six requests per case, must give the same 401 with the same
    // body.
    for (const std::string suffix : {"", "/fail", "/start"}) {
      for (const char* method : {"GET", "POST"}) {
        std::string reply = Ping(method, bad + suffix, "output");
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 401")) << method << " " << suffix;
        EXPECT_EQ(ReplyBody(reply), "{\"error\":\"unknown token\"}\n");
      }
    }
  }
  // None of the refused pings touched this tenant's events, runs or activity rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source_heartbeat_runs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source_activity"), 0);
  // The other team's token works for the other team only.
  EXPECT_THAT(Ping("GET", other), StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 0);
}

TEST_P(HeartbeatRoute, ARemintedOrDeletedSourcesTokenIsRefused) {
  const std::string first = MintHeartbeat("cron");
  const std::string second = MintHeartbeat("cron");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Minting again replaces the source's token, so the first one is refused from then on.
  EXPECT_THAT(Ping("GET", first), StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(Ping("GET", second), StartsWith("HTTP/1.1 200"));
  // The one row comes from the ping with the second token; the refused ping stored nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 1);

  // Once the source is deleted, even its current token is refused on every route; no start ever
  // succeeded, so no run row exists.
  ASSERT_THAT(Send("DELETE", "/v1/projects/web/sources/cron", "", key_), StartsWith("HTTP/1.1 200"));
  for (const std::string suffix : {"", "/fail", "/start"}) {
    std::string reply = Ping("POST", second + suffix, "late");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 401")) << suffix;
    EXPECT_EQ(ReplyBody(reply), "{\"error\":\"unknown token\"}\n");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source_heartbeat_runs"), 0);
}

TEST_P(HeartbeatRoute, MintingForAMissingSourceOrProjectWritesNothing) {
  // Reads the project's version column as a scalar, so a mint that writes anything would show up
  // as a change in it.
  auto version = [this] {
    return Count("SELECT version FROM projects WHERE name = 'web'");
  };
  const std::int64_t before = version();
  for (const char* kind : {"heartbeat-token", "agent-token"}) {
    SCOPED_TRACE(kind);
    std::string missing = Send("POST", std::string("/v1/projects/web/sources/nope/") + kind, "", key_);
    EXPECT_THAT(missing, StartsWith("HTTP/1.1 404"));
    EXPECT_EQ(ReplyBody(missing), "{\"error\":\"unknown source\"}\n");
    std::string no_project = Send("POST", std::string("/v1/projects/none/sources/api/") + kind, "", key_);
    EXPECT_THAT(no_project, StartsWith("HTTP/1.1 404"));
    EXPECT_EQ(ReplyBody(no_project), "{\"error\":\"unknown project\"}\n");
  }
  // Four refused mints, two of each kind, leave the version and both token tables exactly as they
  // were.
  EXPECT_EQ(version(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source_heartbeat_tokens"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source_agent_tokens"), 0);
  // A mint that succeeds raises the version.
  ASSERT_FALSE(MintHeartbeat("api").empty());
  // One successful mint raises the version by exactly one.
  EXPECT_EQ(version(), before + 1);
}

// A ping whose event is stored but whose run cannot be closed answers
// success, so the job does not send the event again; the run stays open.
TEST_P(HeartbeatRoute, AStoredEventIsAnsweredAsSuccessWhenClosingTheRunFails) {
  const std::string token = MintHeartbeat("cron");
  ASSERT_FALSE(token.empty());
  // The daemon is stopped while the trigger is added to its file and started again afterwards.
  Stop();
  // Closing a run sets started_at_ms to NULL; this makes exactly that fail.
  ASSERT_TRUE(SqliteExec(TenantDB(),
                         "CREATE TRIGGER refuse_finish BEFORE UPDATE ON source_heartbeat_runs "
                         "WHEN NEW.started_at_ms IS NULL BEGIN SELECT RAISE(ABORT, 'finish refused'); END;"));
  Start();
  ASSERT_THAT(Ping("GET", token + "/start"), StartsWith("HTTP/1.1 200"));
  // This finishing ping stores its event, then the trigger aborts the update that would close the
  // run; the reply is still 200 with ok true.
  std::string reply = Ping("POST", token, "done");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(reply), "{\"ok\":true}\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'heartbeat'"), 1);
  // The run is left open because its close was refused.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source_heartbeat_runs WHERE started_at_ms IS NOT NULL"), 1);
  // Waits until the daemon logs the failure, which includes the trigger's message; on failure, the
  // daemon's stderr is printed with the result.
  EXPECT_TRUE(daemon_->WaitForLog("finish run:")) << daemon_->Stderr();
  EXPECT_THAT(daemon_->Stderr(), HasSubstr("finish refused"));
}

TEST_P(HeartbeatRoute, AnAgentHeartbeatRecordsItsVersionAddonsAndEvent) {
  std::string minted = Send("POST", "/v1/projects/web/sources/api/agent-token", "", key_);
  ASSERT_THAT(minted, StartsWith("HTTP/1.1 201"));
  const std::string agent = CaptureInBody(minted, kAgentTokenPattern);
  ASSERT_THAT(agent, StartsWith("vnp_" + tid_ + "_"));
  EXPECT_EQ(ReplyBody(minted), "{\"agent_token\":\"" + agent + "\",\"name\":\"api\"}\n");

  // Worked values checked below: level 0 is stored as 200; tags with the status:, check: and
  // addon: prefixes give way to addon:agent and status:heartbeat; 1500000 is stored as "1.5e+06";
  // host h1 is stored as empty; the add-ons are deduplicated and sorted; and the release 0.5.1 is
  // taken from the User-Agent.
  std::string reply = AgentHeartbeat(
      agent,
      R"({"message":"agent alive","level":0,"tags":["status:x","keep","check:y","addon:z"],"keys":{"n":1500000},)"
      R"("host":"h1","addons":["tcp","http","tcp"]})",
      "vigilnest-addons/0.5.1 (linux; amd64)");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 202"));
  // The accepted reply names a template ID of 64 hex characters and reports that no alert was
  // raised.
  const std::string template_id = CaptureInBody(reply, R"re("template_id":"([0-9a-f]{64})")re");
  EXPECT_EQ(ReplyBody(reply), "{\"alerted\":false,\"template_id\":\"" + template_id + "\"}\n");
  std::string sources = ReplyBody(Send("GET", "/v1/projects/web/sources", "", key_));
  EXPECT_THAT(sources, HasSubstr(R"("name":"api")"));
  EXPECT_THAT(sources, HasSubstr(R"("agent_version":"0.5.1")"));
  EXPECT_THAT(sources, HasSubstr(R"("addons":["http","tcp"])"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE source = 'api' AND message = 'agent alive' AND level = 200 AND "
                  "tags_json = '[\"keep\",\"addon:agent\",\"status:heartbeat\"]' AND keys_json = "
                  "'{\"n\":\"1.5e+06\"}' AND host = ''"),
          1);

  // A later release is recorded at once; a heartbeat without add-ons keeps
  // the recorded list.
  ASSERT_THAT(AgentHeartbeat(agent, R"({"message":"agent alive"})", "vigilnest-addons/0.6.0"),
              StartsWith("HTTP/1.1 202"));
  // The newer release replaces 0.5.1, and the add-on list from the first heartbeat is kept as it
  // was.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources WHERE name = 'api' AND agent_version = '0.6.0' AND "
                  "addons_json = '[\"http\",\"tcp\"]'"),
            1);
  // An agent that names no release is recorded as such.
  ASSERT_THAT(AgentHeartbeat(agent, R"({"message":"agent alive"})", ""), StartsWith("HTTP/1.1 202"));
  // With no User-Agent header at all, the recorded release is an empty string.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources WHERE name = 'api' AND agent_version = ''"), 1);
}

TEST_P(HeartbeatRoute, BadAgentHeartbeatsAreRefusedAndRecordNothing) {
  const std::string agent = CaptureInBody(Send("POST", "/v1/projects/web/sources/api/agent-token", "", key_),
                                          kAgentTokenPattern);
  ASSERT_FALSE(agent.empty());
  // Builds a JSON array of 65 distinct names, a0 through a64.
  std::string many = "[";
  for (int i = 0; i < 65; ++i) many += std::string(i > 0 ? "," : "") + "\"a" + std::to_string(i) + "\"";
  many += "]";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"65 add-ons", R"({"message":"m","addons":)" + many + "}", "HTTP/1.1 400"},
      {"an empty add-on", R"({"message":"m","addons":["tcp",""]})", "HTTP/1.1 400"},
      {"a 65-character add-on", R"({"message":"m","addons":[")" + std::string(65, 'a') + "\"]}", "HTTP/1.1 400"},
      {"add-ons of the wrong type", R"({"message":"m","addons":"tcp"})", "HTTP/1.1 400"},
      {"no message", R"({"addons":["tcp"]})", "HTTP/1.1 400"},
      {"not JSON", "{", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(AgentHeartbeat(agent, c.body, "vigilnest-addons/0.5.1"), StartsWith(c.want));
  }
  // With both fields invalid, the error body names each failing field, including the add-on's
  // index.
  std::string both = AgentHeartbeat(agent, R"({"addons":[""]})", "vigilnest-addons/0.5.1");
  EXPECT_THAT(ReplyBody(both), HasSubstr(R"("field":"message")"));
  EXPECT_THAT(ReplyBody(both), HasSubstr(R"("field":"addons[0]")"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 0);
  // None of the refused bodies stored an event or an add-on list.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources WHERE addons_json IS NOT NULL"), 0);
  // The wrapper noted the agent's release before the body was read.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources WHERE agent_version = '0.5.1'"), 1);

  // Credentials that are not this source's current agent token.
  const std::string remint = CaptureInBody(Send("POST", "/v1/projects/web/sources/api/agent-token", "", key_),
                                           kAgentTokenPattern);
  ASSERT_FALSE(remint.empty());
  // The old token that the remint replaced, an API key, the bare prefix, an empty tenant, and the
  // current token missing its last character.
  for (const std::string& bad : {agent, key_, std::string("vnp_"), "vnp__" + std::string(48, 'a'),
                                 remint.substr(0, remint.size() - 1)}) {
    std::string reply = AgentHeartbeat(bad, R"({"message":"m"})", "vigilnest-addons/0.9.9");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 401")) << bad;
    EXPECT_EQ(ReplyBody(reply), "{\"error\":\"unknown token\"}\n");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 0);
  // Release 0.9.9, sent with every refused credential, is never recorded.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources WHERE agent_version IS NOT NULL AND agent_version <> '0.5.1'"), 0);
  // An agent token is no API key.
  EXPECT_THAT(Send("GET", "/v1/projects/web/sources", "", remint), StartsWith("HTTP/1.1 401"));
}

// The route tests do not depend on the engine, so this suite is instantiated for SQLite only;
// EngineName gives the instance its name.
INSTANTIATE_TEST_SUITE_P(Sqlite, HeartbeatRoute, ::testing::Values(vn::testing::Engine::kSqlite),
                         vn::testing::EngineName);
// Instantiates HeartbeatDaemon once for each engine, so the timing test above runs on every
// engine.
VN_INSTANTIATE_ENGINES(HeartbeatDaemon);

}  // namespace
}  // namespace vn::e2e
