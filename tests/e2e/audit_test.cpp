// The audit log and the team-wide lists on the real daemon, on both
// engines: an operator's plan change is read back and the log pages by its
// cursor without a repeat or a gap; members limited to a project see only
// the entries about it, by whole project names; the team-wide lists answer
// across the caller's projects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Passed to the daemon on its command line and sent as the bearer credential of the plan route.
constexpr const char* kOperatorToken = "vno_0123456789abcdef0123456789abcdef";

class AuditAndTeamLists : public IngestDaemon {
 protected:
  // Set in the constructor, which gtest runs before SetUp, so the flag is present when the daemon
  // starts.
  AuditAndTeamLists() { extra_args_ = {"--operator-token", kOperatorToken}; }

  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // "web" comes from the base fixture. "api" is a prefix of "api-gateway", which is what the
    // whole-name test relies on.
    for (const char* project : {"api", "api-gateway"}) {
      ASSERT_THAT(Send("POST", "/v1/projects", std::string(R"({"name":")") + project + R"("})", key_),
                  StartsWith("HTTP/1.1 201"));
    }
    // Each of the three projects gets a source "edge", so the audit holds one source.create entry
    // per project.
    for (const char* project : {"api", "api-gateway", "web"}) {
      ASSERT_THAT(Send("POST", std::string("/v1/projects/") + project + "/sources", R"({"name":"edge"})", key_),
                  StartsWith("HTTP/1.1 201"));
    }
  }

  // A member with the member role limited to `project`; their session.
  std::string LimitedMember(const std::string& name, const std::string& project) {
    // Join fills id with the new member's account id, which the PUT below needs.
    std::string id;
    const std::string session = Join(name + "@example.com", "member", &id);
    // The owner's session replaces the member's project list with this single project.
    EXPECT_THAT(Send("PUT", "/v1/tenants/" + tid_ + "/members/" + id + "/projects",
                     R"({"projects":[{"project":")" + project + R"(","role":"member"}]})", session_),
                StartsWith("HTTP/1.1 200"));
    return session;
  }

  // The entries of one audit page as "action detail".
  std::vector<std::string> Entries(const std::string& query, const std::string& session,
                                   std::vector<std::string>* ids = nullptr) {
    // The query is appended as is, so it must be empty or start with "?".
    const std::string reply = Send("GET", "/v1/tenants/" + tid_ + "/audit" + query, "", session);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply;
    std::vector<std::string> out;
    const base::JsonValue doc = base::ParseJSONDocument(ReplyBody(reply));
    for (const base::JsonValue& e : doc.Find("entries")->Items()) {
      const base::JsonValue* detail = e.Find("detail");
      // An entry without a detail gives "action " with a trailing space.
      out.push_back(std::string(e.Find("action")->Text()) + " " + std::string(detail ? detail->Text() : ""));
      if (ids != nullptr) ids->emplace_back(e.Find("id")->Text());
    }
    return out;
  }
};

TEST_P(AuditAndTeamLists, ThePlanChangeIsReadBackAndTheCursorPagesEveryEntryOnce) {
  // The plan route is called with the operator token, not with a tenant session, and the entry
  // records the actor "operator".
  ASSERT_THAT(Send("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"pro"})", kOperatorToken),
              StartsWith("HTTP/1.1 200"));
  const std::string reply = Send("GET", "/v1/tenants/" + tid_ + "/audit", "", session_);
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply;
  EXPECT_THAT(ReplyBody(reply), HasSubstr(R"("actor":"operator","action":"plan.change","detail":"pro","created_at":)"));
  EXPECT_THAT(ReplyBody(reply), HasSubstr(R"("plan.change")"));

  std::vector<std::string> all;
  // A limit of 200 reads every entry in one page. This is the reference order for the paging loop.
  Entries("?limit=200", session_, &all);
  // At least seven entries means pages of two run to at least four requests. For example, seven
  // entries page as 2, 2, 2, 1.
  ASSERT_GE(all.size(), 7u);
  std::vector<std::string> paged;
  std::string before;
  for (;;) {
    std::vector<std::string> ids;
    // before is the last id of the previous page. The first request sends none.
    Entries("?limit=2" + (before.empty() ? "" : "&before=" + before), session_, &ids);
    paged.insert(paged.end(), ids.begin(), ids.end());
    // A page shorter than the limit is the last. With an even count, a final empty page ends the
    // loop.
    if (ids.size() < 2) break;
    before = ids.back();
  }
  // Same ids in the same order means no gap. The set size matching the list size below means no id
  // came twice.
  EXPECT_THAT(paged, ElementsAreArray(all));
  EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), paged.size());
}

TEST_P(AuditAndTeamLists, ALimitedMemberSeesEntriesOfTheirProjectByWholeName) {
  const std::string api = LimitedMember("ann", "api");
  const std::string gateway = LimitedMember("gus", "api-gateway");

  const std::vector<std::string> ann = Entries("", api);
  EXPECT_THAT(ann, ::testing::Contains("project.create api"));
  EXPECT_THAT(ann, ::testing::Contains("source.create api/edge"));
  // "source.create web/api" is the base fixture's source "api" in project "web". A source named
  // like the member's project must not make the entry visible.
  for (const char* hidden : {"project.create api-gateway", "source.create api-gateway/edge", "project.create web",
                             "source.create web/edge", "source.create web/api"}) {
    EXPECT_THAT(ann, Not(::testing::Contains(std::string(hidden)))) << hidden;
  }
  // "api" inside "api-gateway" is no whole word: the gateway member sees
  // their project's entries, and none of "api".
  const std::vector<std::string> gus = Entries("", gateway);
  EXPECT_THAT(gus, ::testing::Contains("project.create api-gateway"));
  EXPECT_THAT(gus, ::testing::Contains("source.create api-gateway/edge"));
  for (const char* hidden : {"project.create api", "source.create api/edge", "source.create web/edge"}) {
    EXPECT_THAT(gus, Not(::testing::Contains(std::string(hidden)))) << hidden;
  }
  // The owner sees them all.
  const std::vector<std::string> owner = Entries("", session_);
  for (const char* shown : {"project.create api", "project.create api-gateway", "source.create web/edge"}) {
    EXPECT_THAT(owner, ::testing::Contains(std::string(shown))) << shown;
  }
}

TEST_P(AuditAndTeamLists, TeamWideListsAnswerAcrossTheCallersProjects) {
  // A rota that starts in 2100: nobody is on call now.
  const std::string owner_id =
      CaptureInBody(Send("GET", "/v1/me", "", session_), R"re("account":\{"id":"([0-9a-f]{24})")re");
  // shift_minutes 1440 is one-day shifts. With the rotation not yet started, on_call_now reports
  // no one.
  ASSERT_THAT(Send("POST", "/v1/projects/web/oncall/schedules",
                   R"({"name":"later","layers":[{"participants":[")" + owner_id +
                       R"("],"rotation_start":4102444800,"shift_minutes":1440}]})",
                   key_),
              StartsWith("HTTP/1.1 201"));
  // The team-wide list is read with key_ and reports the project of each schedule.
  const std::string schedules = Send("GET", "/v1/oncall/schedules", "", key_);
  ASSERT_THAT(schedules, StartsWith("HTTP/1.1 200")) << schedules;
  EXPECT_THAT(ReplyBody(schedules), StartsWith(R"({"schedules":[{"project":"web","id":")"));
  EXPECT_THAT(ReplyBody(schedules), HasSubstr(R"("on_call_now":{"on_call":false}}]})"));

  const std::string sources = Send("GET", "/v1/sources", "", key_);
  ASSERT_THAT(sources, StartsWith("HTTP/1.1 200")) << sources;
  std::vector<std::string> rows;
  const base::JsonValue doc = base::ParseJSONDocument(ReplyBody(sources));
  for (const base::JsonValue& s : doc.Find("sources")->Items()) {
    rows.push_back(std::string(s.Find("project")->Text()) + "/" + std::string(s.Find("name")->Text()));
  }
  // Sources from every project come back ordered by project, then name. "web/api" is the base
  // fixture's source.
  EXPECT_THAT(rows, ElementsAreArray({"api/edge", "api-gateway/edge", "web/api", "web/edge"}));
  // One unknown project among the named ones fails the whole request with 404, even alongside a
  // known one.
  const std::string named = Send("GET", "/v1/sources?project=web&project=nope", "", key_);
  EXPECT_THAT(named, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(named), "{\"error\":\"unknown project\"}\n");
}

// Every test in this suite runs once per storage engine.
VN_INSTANTIATE_ENGINES(AuditAndTeamLists);

}  // namespace
}  // namespace vn::e2e
