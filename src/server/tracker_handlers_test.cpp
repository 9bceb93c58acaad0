/*
 * Exercises the issue-tracker HTTP routes against each storage engine: creating, listing,
 * updating, rotating and deleting trackers, opening issues and links from incidents, and receiving
 * signed GitHub and GitLab webhook deliveries. The fixture builds on TeamKeyTest and installs a
 * FakeTransport as the server's issue HTTP client. That fake's canned answer plays the provider's
 * reply to the repository probe that creation and update send. Helpers create trackers through the
 * API, write incidents straight into the store and build signed webhook requests. Tests count the
 * fake's recorded requests to see whether and where a probe went, and query store tables with SQL
 * for what replies don't show.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "control/manager.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/incidents.h"
#include "store/issue_trackers.h"
#include "testing/engines.h"
#include "tracker/fake_transport.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds to TeamKeyTest a fake provider transport wired into the server, plus helpers for the
// tracker, incident and webhook routes; trackers are always made through the API so the probe and
// audit paths run.
class TrackerHandlersTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // When the base setup skipped the test, nothing else is installed.
    if (IsSkipped()) return;
    // The default probe answer is a private repository, so Create succeeds without the
    // public_repo_ok confirmation that CreateRefusals shows a public one needs.
    http_.Answer(200, R"({"private":true,"visibility":"private"})");
    server_->SetIssueHTTPClient(&http_);
  }

  // Builds the exact body written for one failed field, trailing newline included, so tests
  // compare whole replies. For example, Fields("token","required","token is required") gives
  // {"error":"validation failed","fields":[{"field":"token","rule":"required","message":"token is
  // required"}]} plus a newline. The message is pasted in raw, so any quotes in it must already be
  // escaped, as in the repo cases.
  static std::string Fields(const std::string& field, const std::string& rule, const std::string& message) {
    return R"({"error":"validation failed","fields":[{"field":")" + field + R"(","rule":")" + rule +
           R"(","message":")" + message + R"("}]})" + "\n";
  }
  // Creates a tracker; answers its ID and webhook secret.
  std::pair<std::string, std::string> Create(const std::string& body) {
    vn::testing::Reply r = Call("POST", "/v1/issue-trackers", body);
    // EXPECT rather than ASSERT, so a failed creation still lets the test go on and report its
    // later checks.
    EXPECT_EQ(r.status, 201) << r.body;
    const base::JsonValue doc = Parse(r);
    const base::JsonValue* id = doc.Find("id");
    const base::JsonValue* secret = doc.Find("webhook_secret");
    // A reply lacking either key yields two empty strings instead of dereferencing null, and the
    // test's later checks fail on their own.
    if (id == nullptr || secret == nullptr) return {};
    return {std::string(id->Text()), std::string(secret->Text())};
  }
  // Writes an incident directly through a store lease on the test tenant, bypassing HTTP; triage
  // sets OpenedByAI, which makes the issue route refuse it as a suggested incident.
  store::CreatedIncident Incident(bool triage = false) {
    control::Lease lease = manager_->Acquire(tid_);
    store::NewIncident in;
    in.Title = "Checkout errors";
    in.PublicUUID = store::NewPublicUUID();
    in.OpenedByAI = triage;
    return lease.Store().CreateIncident(in, Now());
  }
  // Posts a raw delivery to /v1/issue-webhooks/{tenant}/{tracker}; an empty tenant means the
  // test's own, so a test can aim at another tenant.
  vn::testing::Reply Hook(const std::string& tracker, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers, const std::string& tenant = "") {
    return SendWith("POST", "/v1/issue-webhooks/" + (tenant.empty() ? tid_ : tenant) + "/" + tracker, headers, body);
  }
  // Headers of a GitHub-style delivery. The signature is sha256= followed by the hex HMAC-SHA256
  // of the exact body under secret. The order is fixed, with Content-Type at index 0 and the
  // signature at index 2, because tests rewrite or pick those slots by index.
  static std::vector<std::pair<std::string, std::string>> GitHub(const std::string& secret, const std::string& body,
                                                                 const std::string& event,
                                                                 const std::string& delivery = "") {
    std::vector<std::pair<std::string, std::string>> h{
        {"Content-Type", "application/json"},
        {"X-GitHub-Event", event},
        {"X-Hub-Signature-256", "sha256=" + base::HexEncode(base::HmacSha256(secret, body))}};
    // The delivery identifier is sent only when given; the duplicate checks compare deliveries
    // sent with and without one.
    if (!delivery.empty()) h.emplace_back("X-GitHub-Delivery", delivery);
    return h;
  }

  // Records each outbound request and answers with what Answer last set; tests count Requests() to
  // see whether a probe went out.
  tracker::FakeTransport http_;
  // A valid GitHub tracker body; its repo with leading and trailing slashes is accepted, and the
  // probe URL and listing show it as team/api.
  static constexpr char kGitHub[] =
      R"({"provider":"github","repo":"/team/api/","token":"ghp_xxxxxxxx","trigger":"manual","labels":["inc"]})";
};

// Each malformed body is refused with 400; an empty reply in a case means only the status is
// checked.
TEST_P(TrackerHandlersTest, CreateRefusals) {
  struct Case {
    std::string name, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"github repo without owner", R"({"provider":"github","repo":"team","token":"xxxxxxxx","trigger":"manual"})",
       400, Fields("repo", "format", R"(a GitHub repo is \"owner/name\")")},
      {"github repo too deep",
       R"({"provider":"github","repo":"team/api/extra","token":"xxxxxxxx","trigger":"manual"})", 400,
       Fields("repo", "format", R"(a GitHub repo is \"owner/name\")")},
      {"plain http base",
       R"({"provider":"github","repo":"team/api","base_url":"http://gh.local","token":"xxxxxxxx","trigger":"manual"})",
       400, Fields("base_url", "format", "base_url is an https URL, e.g. https://gitlab.example.com")},
      {"base with a query",
       R"({"provider":"gitlab","repo":"g/a","base_url":"https://gl.example.test?x=1","token":"xxxxxxxx","trigger":"manual"})",
       400, Fields("base_url", "format", "base_url is an https URL, e.g. https://gitlab.example.com")},
      {"base with user information",
       R"({"provider":"gitlab","repo":"g/a","base_url":"https://u@gl.example.test","token":"xxxxxxxx","trigger":"manual"})",
       400, Fields("base_url", "format", "base_url is an https URL, e.g. https://gitlab.example.com")},
      {"no token", R"({"provider":"github","repo":"team/api","trigger":"manual"})", 400,
       Fields("token", "required", "token is required")},
      {"bad trigger", R"({"provider":"github","repo":"team/api","token":"xxxxxxxx","trigger":"always"})", 400, ""},
      {"short token", R"({"provider":"github","repo":"team/api","token":"short","trigger":"manual"})", 400, ""},
      {"empty label", R"({"provider":"github","repo":"team/api","token":"xxxxxxxx","trigger":"manual","labels":[""]})",
       400, ""},
      {"eleven labels",
       R"({"provider":"github","repo":"team/api","token":"xxxxxxxx","trigger":"manual",)"
       R"("labels":["a","b","c","d","e","f","g","h","i","j","k"]})",
       400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply r = Call("POST", "/v1/issue-trackers", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // All ten refusals above are decided before any provider request.
  EXPECT_TRUE(http_.Requests().empty()) << "nothing is probed before the body is sound";

  // A well-formed body is then probed; the provider's 401 becomes a field error on token, not a
  // server error.
  http_.Answer(401, "");
  EXPECT_EQ(Call("POST", "/v1/issue-trackers", kGitHub).body,
            Fields("token", "provider", "could not read the repository: the provider refused the token (401/403)"));
  // A repository the provider reports as public is refused until the body confirms public_repo_ok;
  // neither refusal writes a row, as the count shows.
  http_.Answer(200, R"({"private":false})");
  EXPECT_EQ(Call("POST", "/v1/issue-trackers", kGitHub).body,
            Fields("public_repo_ok", "public",
                   "the repository is public: confirm it with public_repo_ok, and its issues will carry only a "
                   "title and a link"));
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM issue_trackers"), 0);
  // With no issue HTTP client installed, the route answers 503 even for a valid body.
  server_->SetIssueHTTPClient(nullptr);
  vn::testing::Reply off = Call("POST", "/v1/issue-trackers", kGitHub);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body, Error("issue trackers are not available on this server"));
}

// One tracker's life: creation probes once and returns a 64-character webhook secret, and the
// audit records the new ID.
TEST_P(TrackerHandlersTest, CreateListUpdateDelete) {
  auto [id, secret] = Create(kGitHub);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(AuditDetail(tid_, "issue_tracker.create"), id);
  ASSERT_EQ(http_.Requests().size(), 1u);
  // The probe goes to the default API base with the owner/name left after the slashes were
  // trimmed.
  EXPECT_EQ(http_.Requests()[0].url, "https://api.github.com/repos/team/api");

  vn::testing::Reply list = Call("GET", "/v1/issue-trackers");
  ASSERT_EQ(list.status, 200);
  // The listing never echoes the token or the webhook secret, only the path a provider should post
  // deliveries to.
  EXPECT_THAT(list.body, Not(HasSubstr("token")));
  EXPECT_THAT(list.body, Not(HasSubstr("\"webhook_secret\"")));
  EXPECT_THAT(list.body, HasSubstr(R"("repo":"team/api")"));
  EXPECT_THAT(list.body, HasSubstr(R"("webhook_path":"/v1/issue-webhooks/)" + tid_ + "/" + id + "\""));

  // Without a token the stored one is kept on the same API base...
  vn::testing::Reply same = Call("PUT", "/v1/issue-trackers/" + id,
                                 R"({"provider":"github","repo":"team/web","trigger":"on_open",)"
                                 R"("base_url":"https://api.github.com/"})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(http_.Requests().back().headers.Get("Authorization"), "Bearer ghp_xxxxxxxx");
  // ...and must be given again for another one.
  vn::testing::Reply moved = Call("PUT", "/v1/issue-trackers/" + id,
                                  R"({"provider":"gitlab","repo":"team/web","trigger":"on_open"})");
  EXPECT_EQ(moved.body, Fields("token", "required_on_redirect",
                               "token must be re-supplied when the provider or the base_url changes; the stored "
                               "value is sealed and is not sent to a new destination"));
  // Updating an unknown ID is refused as an unknown tracker.
  EXPECT_EQ(Call("PUT", "/v1/issue-trackers/nope", kGitHub).body, Error("unknown issue tracker"));

  // Rotating the secret leaves the webhook path as it was.
  vn::testing::Reply rotated = Call("POST", "/v1/issue-trackers/" + id + "/webhook-secret");
  EXPECT_EQ(rotated.status, 200);
  EXPECT_THAT(rotated.body, HasSubstr(R"("webhook_path":"/v1/issue-webhooks/)" + tid_ + "/" + id + "\""));
  EXPECT_EQ(Call("POST", "/v1/issue-trackers/nope/webhook-secret").body, Error("unknown issue tracker"));

  EXPECT_EQ(Call("DELETE", "/v1/issue-trackers/" + id).status, 204);
  // A second delete of the same ID reports the tracker as unknown.
  EXPECT_EQ(Call("DELETE", "/v1/issue-trackers/" + id).body, Error("unknown issue tracker"));
}

// The limit is checked after the probe: with ten trackers present, the eleventh creation still
// sends one request before its 429.
TEST_P(TrackerHandlersTest, TheEleventhTrackerIsRefusedAfterItsProbe) {
  // The plan is set before creating so that all ten creations below succeed.
  control_->SetTenantPlan(tid_, "enterprise");
  for (int i = 0; i < 10; ++i) Create(kGitHub);
  const std::size_t probes = http_.Requests().size();
  vn::testing::Reply r = Call("POST", "/v1/issue-trackers", kGitHub);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, Error("max_issue_trackers: a team may hold at most 10 issue trackers and 10 exist"));
  EXPECT_EQ(http_.Requests().size(), probes + 1);
}

TEST_P(TrackerHandlersTest, IncidentIssueAndLinkRoutes) {
  auto [tracker, secret] = Create(kGitHub);
  // The address is judged before the incident.
  vn::testing::Reply bad = Call("POST", "/v1/incidents/999999/links", R"({"url":"http://github.com/team/api/issues/1"})");
  EXPECT_EQ(bad.body, Fields("url", "format", "url is a GitHub or GitLab issue, pull request or merge request URL"));
  // Once the URL is well-formed, the missing incident is what gets reported.
  EXPECT_EQ(Call("POST", "/v1/incidents/999999/links", R"({"url":"https://github.com/team/api/issues/1"})").body,
            Error("unknown incident"));

  // An AI-opened incident refuses issues with 409 until it is accepted.
  store::CreatedIncident triage = Incident(true);
  vn::testing::Reply refused =
      Call("POST", "/v1/incidents/" + std::to_string(triage.Number) + "/issues", R"({"tracker_id":")" + tracker + "\"}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, Error("accept the incident first: a suggested incident opens no issues"));

  store::CreatedIncident inc = Incident();
  const std::string n = std::to_string(inc.Number);
  // An unknown tracker ID is a field error on tracker_id, not a 404.
  EXPECT_EQ(Call("POST", "/v1/incidents/" + n + "/issues", R"({"tracker_id":"nope"})").body,
            Fields("tracker_id", "exists", "unknown issue tracker"));
  // Opening an issue only queues a job and answers 202; the audit detail names the incident as
  // INC- followed by its number.
  vn::testing::Reply queued = Call("POST", "/v1/incidents/" + n + "/issues", R"({"tracker_id":")" + tracker + "\"}");
  EXPECT_EQ(queued.status, 202);
  EXPECT_EQ(queued.body, "{\"queued\":true}\n");
  EXPECT_EQ(AuditDetail(tid_, "incident.issue.create"), "INC-" + n);

  // Marking every job failed lets the first retry requeue exactly one; the second finds none
  // failed and answers 0.
  StoreExec("UPDATE issue_jobs SET status = 'failed'");
  EXPECT_EQ(Call("POST", "/v1/incidents/" + n + "/issues/retry").body, "{\"retried\":1}\n");
  EXPECT_EQ(Call("POST", "/v1/incidents/" + n + "/issues/retry").body, "{\"retried\":0}\n");

  // Surrounding spaces in the URL are trimmed, and a GitLab merge request is stored with kind
  // pull, repo g/app and number 7.
  vn::testing::Reply linked =
      Call("POST", "/v1/incidents/" + n + "/links", R"({"url":" https://gitlab.com/g/app/-/merge_requests/7 "})");
  ASSERT_EQ(linked.status, 201) << linked.body;
  EXPECT_THAT(linked.body, HasSubstr(R"("provider":"gitlab","repo":"g/app","kind":"pull","number":7,)"
                                     R"("url":"https://gitlab.com/g/app/-/merge_requests/7")"));
  const std::string lid(Parse(linked).Find("id")->Text());
  // Posting the same link again still answers, but with an empty id and a created_at of 0 instead
  // of a new link.
  vn::testing::Reply again =
      Call("POST", "/v1/incidents/" + n + "/links", R"({"url":"https://gitlab.com/g/app/-/merge_requests/7"})");
  EXPECT_THAT(again.body, HasSubstr(R"("id":"")"));
  EXPECT_THAT(again.body, HasSubstr(R"("created_at":0)"));

  vn::testing::Reply view = Call("GET", "/v1/incidents/" + n);
  EXPECT_THAT(view.body, HasSubstr(R"("links":[{"id":")" + lid));
  EXPECT_THAT(view.body, HasSubstr(R"("issue_jobs":[{"id":")"));

  // A link with a tracker_id is refused by the delete route as if unknown, while the hand-made
  // link from above deletes with 204.
  StoreExec("INSERT INTO incident_links (id, incident_id, tracker_id, provider, repo, kind, number, url, created_by, "
            "actor_type, created_at) VALUES ('bytracker', '" + inc.ID +
            "', 't', 'github', 'team/api', 'issue', 3, 'u', '', 'system', 1)");
  EXPECT_EQ(Call("DELETE", "/v1/incidents/" + n + "/links/bytracker").body,
            Error("unknown link, or one a tracker opened"));
  EXPECT_EQ(Call("DELETE", "/v1/incidents/" + n + "/links/" + lid).status, 204);
}

TEST_P(TrackerHandlersTest, WebhookRefusalsAndDeliveries) {
  auto [tracker, secret] = Create(kGitHub);
  // A ping naming another repository is accepted, records no delivery row and produces no events.
  const std::string ping = R"({"zen":"z","repository":{"full_name":"other/repo"}})";
  vn::testing::Reply ok = Hook(tracker, ping, GitHub(secret, ping, "ping"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true,\"events\":0}\n");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM issue_webhook_deliveries"), 0) << "a ping claims nothing";

  vn::testing::Reply bad = Hook(tracker, ping, GitHub("wrong", ping, "ping"));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, Error("invalid signature"));
  // A valid signature header alone, with no event or content type, is still refused with 401.
  vn::testing::Reply no_event = Hook(tracker, ping, {{"X-Hub-Signature-256", GitHub(secret, ping, "x")[2].second}});
  EXPECT_EQ(no_event.status, 401);

  // The content type is judged only after the signature passes, and a correctly signed body that
  // isn't JSON is reported as such.
  auto headers = GitHub(secret, ping, "ping");
  headers[0].second = "text/plain";
  EXPECT_EQ(Hook(tracker, ping, headers).body, Error("set the webhook's content type to application/json"));
  EXPECT_EQ(Hook(tracker, "nope", GitHub(secret, "nope", "issues")).body, Error("the delivery is not JSON"));

  store::CreatedIncident inc = Incident();
  // A hand-made link to issue 12 of team/api, the target of the deliveries below.
  StoreExec("INSERT INTO incident_links (id, incident_id, tracker_id, provider, repo, kind, number, url, created_by, "
            "actor_type, created_at) VALUES ('l1', '" + inc.ID +
            "', '', 'github', 'team/api', 'issue', 12, 'https://github.com/team/api/issues/12', 'a', 'human', 1)");
  // The repository name arrives as Team/API, differently cased from the link, and still matches
  // it.
  const std::string closed =
      R"({"action":"closed","repository":{"full_name":"Team/API"},"issue":{"number":12,"state_reason":"completed"}})";
  // The first delivery with identifier d-1 records one event; resending d-1 is flagged as a
  // duplicate.
  vn::testing::Reply rec = Hook(tracker, closed, GitHub(secret, closed, "issues", "d-1"));
  EXPECT_EQ(rec.body, "{\"ok\":true,\"events\":1}\n");
  EXPECT_EQ(Hook(tracker, closed, GitHub(secret, closed, "issues", "d-1")).body,
            "{\"ok\":true,\"events\":0,\"duplicate\":true}\n");
  EXPECT_EQ(Hook(tracker, closed, GitHub(secret, closed, "issues", "d-2")).body,
            "{\"ok\":true,\"events\":0,\"duplicate\":true}\n")
      << "the same body under a new identifier";
  // Three deliveries of the same close produce one issue_closed event.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM incident_events WHERE kind = 'issue_closed'"), 1);

  // A merged pull request whose body says Closes #12 records one pull_merged event carrying the
  // pull request's URL; no delivery identifier is sent here.
  const std::string merged =
      R"({"action":"closed","repository":{"full_name":"team/api"},)"
      R"("pull_request":{"number":40,"merged":true,"title":"Fix checkout","body":"Closes #12"}})";
  EXPECT_EQ(Hook(tracker, merged, GitHub(secret, merged, "pull_request")).body, "{\"ok\":true,\"events\":1}\n");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM incident_events WHERE kind = 'pull_merged' AND data_json LIKE "
                        "'%https://github.com/team/api/pull/40%'"),
            1);
}

// The tracker's repo is the numeric project ID 77; a delivery is matched by project.id, and
// path_with_namespace group/app then finds the link.
TEST_P(TrackerHandlersTest, AGitLabDeliveryMatchesTheProjectID) {
  auto [tracker, secret] = Create(R"({"provider":"gitlab","repo":"77","token":"glpat_xxxxxxxx","trigger":"manual"})");
  store::CreatedIncident inc = Incident();
  StoreExec("INSERT INTO incident_links (id, incident_id, tracker_id, provider, repo, kind, number, url, created_by, "
            "actor_type, created_at) VALUES ('l1', '" + inc.ID +
            "', '', 'gitlab', 'group/app', 'issue', 4, 'https://gitlab.com/group/app/-/issues/4', 'a', 'human', 1)");
  const std::string body =
      R"({"project":{"id":77,"path_with_namespace":"group/app"},"object_attributes":{"iid":4,"action":"reopen"}})";
  // X-Gitlab-Token is compared with the webhook secret itself rather than checked as a body
  // signature; a wrong value gets 401.
  vn::testing::Reply wrong = Hook(tracker, body, {{"Content-Type", "application/json"}, {"X-Gitlab-Event", "Issue Hook"},
                                                  {"X-Gitlab-Token", "nope"}});
  EXPECT_EQ(wrong.status, 401);
  // A charset parameter after application/json is accepted.
  vn::testing::Reply r = Hook(tracker, body, {{"Content-Type", "application/json; charset=utf-8"},
                                              {"X-Gitlab-Event", "Issue Hook"}, {"X-Gitlab-Token", secret},
                                              {"X-Gitlab-Event-UUID", "u-1"}});
  EXPECT_EQ(r.body, "{\"ok\":true,\"events\":1}\n");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM incident_events WHERE kind = 'issue_reopened'"), 1);
}

TEST_P(TrackerHandlersTest, FailedDeliveriesAreThrottledPerTrackerAndSignedOnesNeverAre) {
  auto [tracker, secret] = Create(kGitHub);
  auto [other, other_secret] = Create(kGitHub);
  const std::string body = "{}";
  // Bad signatures to made-up trackers and to a real one, all from one
  // address (as every sender looks behind a same-host proxy).
  for (int i = 0; i < 25; ++i) {
    // Twenty-five failures against made-up tracker IDs don't spend the real tracker's budget: the
    // next loop still gets twenty plain 401s.
    vn::testing::Reply r = Hook("made-up-" + std::to_string(i), body, GitHub("wrong", body, "ping"));
    ASSERT_EQ(r.status, 401) << i;
  }
  for (int i = 0; i < 20; ++i) {
    vn::testing::Reply r = Hook(tracker, body, GitHub("wrong", body, "ping"));
    ASSERT_EQ(r.status, 401) << i;
  }
  // The twenty-first failure for one tracker is throttled with 429 and a Retry-After header.
  vn::testing::Reply limited = Hook(tracker, body, GitHub("wrong", body, "ping"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, Error("rate limit exceeded"));
  EXPECT_TRUE(limited.header.Get("Retry-After"));
  // Correctly signed deliveries still go through, to the tracker whose
  // budget is spent and to the others; another tracker's failures are
  // charged to its own budget.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Hook(tracker, body, GitHub(secret, body, "ping")).status, 200) << i;
    EXPECT_EQ(Hook(other, body, GitHub(other_secret, body, "ping")).status, 200) << i;
  }
  EXPECT_EQ(Hook(other, body, GitHub("wrong", body, "ping")).status, 401);
  EXPECT_EQ(Hook(tracker, body, GitHub("wrong", body, "ping")).status, 429) << "a good delivery refunds nothing";
  // A signed delivery of the wrong type gets the type's answer, not the
  // spent budget's.
  auto text = GitHub(secret, body, "ping");
  // The signature is still valid here; only the content type is wrong.
  text[0].second = "text/plain";
  vn::testing::Reply typed = Hook(tracker, body, text);
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(typed.body, Error("set the webhook's content type to application/json"));
  // An unknown tenant is refused like a bad signature.
  EXPECT_EQ(Hook(tracker, body, GitHub("wrong", body, "ping"), "0000000000000000").status, 401);
}

// Runs each TEST_P above once for every engine this macro instantiates.
VN_INSTANTIATE_ENGINES(TrackerHandlersTest);

}  // namespace
}  // namespace vn::server
