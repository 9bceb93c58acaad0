// The caller's view of status pages on both engines: what a member limited
// to projects keeps of a page, of a component's phases, and which components
// it may name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/rule.h"
#include "control/project_access.h"
#include "http/request.h"
#include "httpx/context.h"
#include "server/status_view.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/status_pages.h"
#include "store/store.h"

namespace vn::server {
namespace {

// Each TEST_P of this fixture runs once per engine that VN_INSTANTIATE_ENGINES lists at the end of
// the file, against the team store the TeamKeyTest base provides.
class StatusViewTest : public TeamKeyTest {
 protected:
  // A request of a caller limited to `projects` (none: not limited).
  static http::Request Caller(const std::vector<std::string>& projects) {
    http::Request r;
    // An empty list sets no project access on the request at all, so the caller reads as not
    // limited; this helper cannot build a caller limited to zero projects.
    if (!projects.empty()) {
      control::ProjectAccess access{.Limited = true, .Grants = {}};
      // Every grant carries the same "viewer" role, so these tests turn only on which projects are
      // granted.
      for (const std::string& p : projects) access.Grants.push_back({p, control::Role("viewer")});
      httpx::SetProjectAccess(r, access);
    }
    return r;
  }
  // Only Project varies between bindings; the rule "errors" and impact "major" are fixed.
  static store::StatusBinding Bound(const std::string& project) {
    store::StatusBinding b;
    b.Project = project;
    b.Kind = "rule";
    b.Target = "errors";
    b.Impact = "major";
    return b;
  }
  // The origin and its reference are what tie a phase to a project: a "rule" phase points at an
  // alert_history id, other origins at no alert.
  static store::StatusPhase Phase(const std::string& id, const std::string& origin, const std::string& ref) {
    store::StatusPhase p;
    p.ID = id;
    p.State = "major";
    p.Origin = origin;
    p.OriginRef = ref;
    return p;
  }
  static std::vector<std::string> IDs(const std::vector<store::StatusPhase>& phases) {
    std::vector<std::string> out;
    for (const store::StatusPhase& p : phases) out.push_back(p.ID);
    return out;
  }
};

TEST_P(StatusViewTest, ALimitedCallerKeepsComponentsButOnlyItsBindings) {
  store::StatusPage page;
  store::StatusComponent both;
  both.Bindings = {Bound("web"), Bound("api")};
  store::StatusComponent other;
  other.Bindings = {Bound("api")};
  page.Components = {both, other};
  store::StatusPage full = internal::pageForCaller(Caller({}), page);
  // Unlimited, the page comes back unchanged with both bindings of the first component.
  EXPECT_EQ(full.Components[0].Bindings.size(), 2u);
  store::StatusPage seen = internal::pageForCaller(Caller({"web"}), page);
  ASSERT_EQ(seen.Components.size(), 2u);
  ASSERT_EQ(seen.Components[0].Bindings.size(), 1u);
  EXPECT_EQ(seen.Components[0].Bindings[0].Project, "web");
  // The second component keeps its place with no bindings rather than being dropped.
  EXPECT_TRUE(seen.Components[1].Bindings.empty());
}

TEST_P(StatusViewTest, PhasesFollowTheProjectBehindThem) {
  // Alert "al-web" belongs to project web and "al-api" to api; "al-gone" and "rep-gone" have no
  // row, so no project can be found behind p-gone or p-report.
  StoreExec("INSERT INTO alert_history (id, project, rule, first_seen, resolved_at) VALUES "
            "('al-web', 'web', 'errors', 1, 2), ('al-api', 'api', 'errors', 1, 2)");
  control::Lease lease = manager_->Acquire(tid_);
  store::Store& st = lease.Store();
  const std::vector<store::StatusPhase> phases = {
      Phase("p-web", "rule", "al-web"), Phase("p-api", "rule", "al-api"), Phase("p-manual", "manual", ""),
      Phase("p-gone", "rule", "al-gone"), Phase("p-report", "report", "rep-gone")};
  store::StatusComponent web_and_api;
  web_and_api.Bindings = {Bound("web"), Bound("api")};
  store::StatusComponent web_only;
  web_only.Bindings = {Bound("web")};
  // Traced expectations: limited to web on a web-and-api component, p-api goes (its alert is
  // api's) and so does p-gone (it could be api's); on a web-only component p-gone stays, since no
  // other project's binding could stand behind it. Manual and report phases stay throughout.
  struct Case {
    std::vector<std::string> grants;
    const store::StatusComponent* component;
    std::vector<std::string> kept;
  } cases[] = {
      {{}, &web_and_api, {"p-web", "p-api", "p-manual", "p-gone", "p-report"}},
      {{"web"}, &web_and_api, {"p-web", "p-manual", "p-report"}},
      {{"web"}, &web_only, {"p-web", "p-manual", "p-gone", "p-report"}},
  };
  for (const Case& c : cases) {
    // The two limited cases differ only in the component, so the trace names its binding count.
    SCOPED_TRACE(c.grants.empty() ? "not limited" : "limited, " + std::to_string(c.component->Bindings.size()));
    http::Request r = Caller(c.grants);
    EXPECT_EQ(IDs(internal::phasesForCaller(r, st, phases, *c.component)), c.kept);
  }
}

TEST_P(StatusViewTest, AComponentIsAllowedThroughOneOfItsProjects) {
  // Page and components are created through the routes, so componentAllowed reads bindings as the
  // create path stores them.
  vn::testing::Reply page = Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"Acme"})");
  ASSERT_EQ(page.status, 201) << page.body;
  const std::string pid(Parse(page).Find("id")->Text());
  {
    control::Lease lease = manager_->Acquire(tid_);
    config::Rule rule;
    rule.name = "errors";
    rule.match.min_level = 400;
    // The bindings below name rule "errors" in both web and api, so each project gets that rule
    // first; the block ends this lease before the HTTP calls.
    for (const char* project : {"web", "api"}) lease.Store().CreateRule(project, rule, Now());
  }
  auto create = [&](const std::string& body) {
    vn::testing::Reply c = Call("POST", "/v1/status-pages/" + pid + "/components", body);
    EXPECT_EQ(c.status, 201) << c.body;
    return std::string(Parse(c).Find("id")->Text());
  };
  const std::string both = create(R"({"name":"A","bindings":[{"project":"web","rule":"errors","impact":"major"},)"
                                  R"({"project":"api","rule":"errors","impact":"major"}]})");
  const std::string api = create(R"({"name":"B","bindings":[{"project":"api","rule":"errors","impact":"major"}]})");
  const std::string bare = create(R"({"name":"C"})");
  control::Lease lease = manager_->Acquire(tid_);
  store::Store& st = lease.Store();
  http::Request limited = Caller({"web"});
  http::Request open = Caller({});
  // Allowed through web even though the component is also bound to api.
  EXPECT_TRUE(internal::componentAllowed(limited, st, both, internal::inProject("web")));
  EXPECT_FALSE(internal::componentAllowed(limited, st, api, internal::inProject("web")));
  // A component with no bindings is refused to a limited caller whatever `accepts` says.
  EXPECT_FALSE(internal::componentAllowed(limited, st, bare, internal::inProject("web")));
  // The same bare component is allowed to a caller not limited to projects.
  EXPECT_TRUE(internal::componentAllowed(open, st, bare, internal::inProject("web")));
}

VN_INSTANTIATE_ENGINES(StatusViewTest);

}  // namespace
}  // namespace vn::server
