/*
 * Tests the audit filter in two layers. Plain tests pin the whole-word name match and the set of
 * word bytes. Engine-parameterized tests then run the filter against a real tenant store, for a
 * member limited to "web" while "api" is hidden. The fixture holds a store lease for the whole
 * test and points the filter at it. Its helpers create incidents and shared views directly in the
 * store, and Shows wraps an action and a detail into one entry.
 */
#include "server/audit_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/manager.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/incidents.h"
#include "store/logs.h"
#include "store/store.h"
#include "testing/alert_rows.h"

namespace vn::server {
namespace {

TEST(AuditNames, WholeWordsOnly) {
  struct Case {
    std::string detail;
    std::vector<std::string> hidden;
    bool named;
  };
  // In "apiapi/api" the hits at 0 and 3 touch letters, and only the last one, after '/', is whole.
  // In "api-gateway/errors" the name "gateway" follows a '-', so it fails.
  const Case cases[] = {
      {"api", {"api"}, true},
      {"api/errors", {"api"}, true},
      {"api: webhook", {"api"}, true},
      {"web -> api", {"api"}, true},
      {"api-gateway", {"api"}, false},
      {"api.eu", {"api"}, false},
      {"api_v2/errors", {"api"}, false},
      {"rapid", {"api"}, false},
      {"api2", {"api"}, false},
      // A first occurrence inside a word does not end the search.
      {"xapi api", {"api"}, true},
      {"apiapi/api", {"api"}, true},
      {"api-gateway/errors", {"api-gateway"}, true},
      {"api-gateway/errors", {"gateway"}, false},
      {"old -> new", {"zzz", "new"}, true},
      {"", {"api"}, false},
      {"anything", {""}, false},
      {"anything", {}, false},
      // Bytes outside ASCII separate words.
      {"\xc3\xa9" "api" "\xc3\xa9", {"api"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(auditNamesAny(c.detail, c.hidden), c.named);
  }
}

TEST(AuditNames, WordBytes) {
  // Each byte of the string is tested, the trailing NUL excluded.
  for (unsigned char c : std::string("azAZ09-_.")) EXPECT_TRUE(auditWordByte(c)) << c;
  // Bytes at or above 0x80 count as separators, like punctuation.
  for (unsigned char c : std::string("/: \t,;@+\x80\xff")) EXPECT_FALSE(auditWordByte(c)) << int(c);
}

// A member granted "web" of a tenant whose store also holds "api".
class AuditFilterTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    if (IsSkipped()) return;
    lease_ = manager_->Acquire(tid_);
    // Limited access with one grant, on "web"; "api" is the one hidden name.
    filter_.access = {true, {{"web", control::Role("member")}}};
    filter_.hidden = {"api"};
    // The lease is kept until TearDown, so the store pointer stays valid for the whole test.
    filter_.st = &lease_.Store();
  }
  void TearDown() override {
    // The lease is released before the base teardown.
    lease_.Release();
    TeamKeyTest::TearDown();
  }
  store::Store& St() { return lease_.Store(); }
  // Returns the incident's number, which the "INC-" details are built from.
  std::int64_t Incident(const std::string& project) {
    store::NewIncident in;
    in.Project = project;
    in.Title = "t";
    in.PublicUUID = store::NewPublicUUID();
    in.CreatedBy = owner_.id;
    return St().CreateIncident(in, Now()).Number;
  }
  std::string View(const std::string& q, const std::vector<std::string>& projects) {
    store::View v;
    v.Name = "v" + std::to_string(++views_);
    v.Q = q;
    // A view gets a project filter only when projects are given, so query-only views can be
    // tested.
    if (!projects.empty()) v.Filters["project"] = projects;
    v.CreatedBy = owner_.id;
    v.Shared = true;
    return St().CreateView(Now(), v).ID;
  }
  bool Shows(const std::string& action, const std::string& detail) {
    // Only the action and the detail vary; the entry's ID and actor are fixed.
    return filter_.shows(control::AuditEntry{"e1", owner_.id, action, detail, 1});
  }

  control::Lease lease_;
  AuditFilter filter_;
  int views_ = 0;
};

TEST_P(AuditFilterTest, AlertsDecideByTheirProjectWhileKept) {
  vn::testing::InsertAlert(St().DB(), {.id = "a0000000000000000000web", .project = "web"});
  vn::testing::InsertAlert(St().DB(), {.id = "a0000000000000000000api", .project = "api", .seq = 2});
  EXPECT_TRUE(Shows("alert.ack", "a0000000000000000000web"));
  EXPECT_FALSE(Shows("alert.ack", "a0000000000000000000api"));
  St().DB().Exec("DELETE FROM alerts WHERE id = 'a0000000000000000000api'");
  // The ID ends in "api" but follows the word byte '0', so the name check never hides it; once the
  // row is gone, nothing else does.
  EXPECT_TRUE(Shows("alert.ack", "a0000000000000000000api")) << "a pruned alert decides nothing";
}

TEST_P(AuditFilterTest, IncidentsShowWhenAGrantCoversOneOfTheirProjects) {
  const std::int64_t web = Incident("web");
  const std::int64_t api = Incident("api");
  vn::testing::InsertAlert(St().DB(), {.id = "a0000000000000000000api", .project = "api"});
  const std::string n_web = "INC-" + std::to_string(web);
  const std::string n_api = "INC-" + std::to_string(api);
  struct Case {
    std::string action;
    std::string detail;
    bool shown;
  };
  // Trailing " resolved", "/e1" and a single space are cut off before the number is parsed.
  // Unknown numbers and non-numbers stay shown.
  const Case cases[] = {
      {"incident.open", n_web, true},
      {"incident.resolve", n_web + " resolved", true},
      {"incident.entry.create", n_web + "/e1", true},
      {"incident.open", n_api, false},
      {"incident.edit", n_api + " ", false},
      {"incident.open", "INC-" + std::to_string(api + 50), true},  // no such incident
      {"incident.open", "INC-x", true},                            // not a number
      {"incident.settings.update", "grouping", true},              // names no incident
      // A detach is hidden by its alert even on a visible incident.
      {"incident.alerts.detach", n_web + "/a0000000000000000000api", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.detail);
    EXPECT_EQ(Shows(c.action, c.detail), c.shown);
  }
  // Relating an alert of "web" to the "api" incident lets the member see it.
  vn::testing::InsertAlert(St().DB(), {.id = "a0000000000000000000web", .project = "web", .seq = 2});
  // Attaching a "web" alert adds "web" to the projects the "api" incident touches, and the grant
  // on "web" covers it.
  St().AttachIncidentAlerts(St().IncidentByNumber(api).ID, {"a0000000000000000000web"}, false, owner_.id, "human",
                            Now());
  EXPECT_TRUE(Shows("incident.open", n_api));
}

TEST_P(AuditFilterTest, ViewsShowOnlyWhenEveryNamedProjectIsSeen) {
  const std::string both = View("", {"web", "api"});
  const std::string in_query = View("project:api error", {});
  const std::string web = View("project:web", {"web"});
  const std::string none = View("timeout", {});
  // One unseen project among those named hides the view, whether it is named in the filters or in
  // the query.
  EXPECT_FALSE(Shows("view.create", both));
  EXPECT_FALSE(Shows("view.update", in_query));
  EXPECT_TRUE(Shows("view.update", web));
  EXPECT_TRUE(Shows("view.create", none));
  // An ID that matches no view leaves the entry shown.
  EXPECT_TRUE(Shows("view.delete", "000000000000000000000000")) << "a deleted view";
}

TEST_P(AuditFilterTest, WithoutAStoreOnlyNamesDecide) {
  vn::testing::InsertAlert(St().DB(), {.id = "a0000000000000000000api", .project = "api"});
  const std::int64_t api = Incident("api");
  filter_.st = nullptr;
  EXPECT_TRUE(Shows("alert.ack", "a0000000000000000000api"));
  EXPECT_TRUE(Shows("incident.open", "INC-" + std::to_string(api)));
  // With no store only names decide: a bare "api" is hidden, while "api-gateway" is a different
  // word.
  EXPECT_FALSE(Shows("project.create", "api"));
  EXPECT_TRUE(Shows("project.create", "api-gateway"));
}

VN_INSTANTIATE_ENGINES(AuditFilterTest);

}  // namespace
}  // namespace vn::server
