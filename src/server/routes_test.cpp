// The route table against the authorization table: one pattern text drives
// both, so every served route that is judged by a rule has exactly one, no
// other route has one, and a subsystem that serves any route serves every
// route its rules name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "authz/decision.h"
#include "authz/rule_table_internal.h"
#include "obs/server_metrics.h"
#include "server/server.h"
#include "server/server_test_fixture.h"

namespace vn::server {
namespace {

// The path half of a "METHOD /path" pattern. With no space, find returns npos and npos + 1 wraps
// to 0, so the whole pattern comes back.
std::string_view PathOf(std::string_view pattern) { return pattern.substr(pattern.find(' ') + 1); }

// Whether the route is judged by an authorization rule of its pattern: the
// tenant-plane routes, and the session routes of one tenant (whose handler
// applies the rule after its membership check). Every other route has none.
bool JudgedByRule(const Route& route) {
  // Every wrapper is listed and none falls to a default. Only kAPIKey, and kSession under a tenant
  // path, can answer true.
  switch (route.wrapper) {
    case Wrapper::kAPIKey:
      return true;
    case Wrapper::kSession:
      // The leading space anchors the match at the start of the path, and the trailing slash
      // demands a segment after the tenant id. So "GET /v1/tenants/{tid}/audit" and "GET
      // /v1/tenants/{tid}/plan" are judged, while "GET /v1/tenants" and "POST
      // /v1/invites/{token}/redeem" are not.
      return route.pattern.find(" /v1/tenants/{tid}/") != std::string_view::npos;
    case Wrapper::kPublic:
    case Wrapper::kOperator:
    case Wrapper::kIngest:
    case Wrapper::kAgent:
      return false;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// The subsystem that serves a pattern: the feature whose handlers answer
// it. The longest matching path prefix decides.
std::string SubsystemOf(std::string_view pattern) {
  // Keys are paths without a method, and many nest inside others. For example, "/v1/projects"
  // (projects) contains "/v1/projects/{id}/checks" (checks), which contains
  // ".../checks/{name}/history" (check history), so the longest match must decide. A pattern that
  // no key covers maps to the empty string, which the tests below refuse.
  static const std::map<std::string_view, std::string_view> kPrefixes = {
      {"/healthz", "ops"},
      {"/metrics", "ops"},
      {"/v1/roles", "roles"},
      {"/v1/pull", "alerts"},
      {"/v1/ingest", "ingest"},
      {"/v1/agent", "agents"},
      {"/v1/heartbeat", "heartbeats"},
      {"/v1/alerts", "alerts"},
      {"/v1/projects", "projects"},
      {"/v1/projects/{id}/sources", "sources"},
      {"/v1/projects/{id}/sources/{name}/agent-token", "agents"},
      {"/v1/projects/{id}/sources/{name}/heartbeat-token", "heartbeats"},
      {"/v1/sources", "team lists"},
      {"/v1/oncall/schedules", "team lists"},
      {"/v1/integrations", "team lists"},
      {"/v1/projects/{id}/rules", "rules"},
      {"/v1/projects/{id}/rules/{name}/mute", "mutes"},
      {"/v1/projects/{id}/mutes", "mutes"},
      {"/v1/projects/{id}/maintenance-windows", "maintenance"},
      {"/v1/projects/{id}/checks", "checks"},
      {"/v1/projects/{id}/checks/{name}/history", "check history"},
      {"/v1/projects/{id}/checks/{name}/status", "check history"},
      {"/v1/projects/{id}/checks/{name}/script", "browser runs"},
      {"/v1/projects/{id}/checks/{name}/runs", "browser runs"},
      {"/v1/projects/{id}/checks/{name}/run", "browser runs"},
      {"/v1/projects/{id}/logtail", "logs"},
      {"/v1/logtail", "logs"},
      {"/v1/logs", "logs"},
      {"/v1/projects/{id}/sources/{name}/logs", "logs"},
      {"/v1/projects/{id}/secret-findings", "secrets"},
      {"/v1/projects/{id}/secret-blocks", "secrets"},
      {"/v1/secret-findings", "secrets"},
      {"/v1/views", "logs"},
      {"/v1/incidents", "incidents"},
      {"/v1/incident-settings", "incidents"},
      {"/v1/incidents/{number}/issues", "issue trackers"},
      {"/v1/incidents/{number}/links", "issue trackers"},
      {"/v1/issue-trackers", "issue trackers"},
      {"/v1/issue-webhooks", "issue trackers"},
      {"/v1/status-pages", "status pages"},
      {"/status", "status pages"},
      {"/v1/web/status-pass", "status pages"},
      // The custom-domain facility, which this daemon does not install.
      {"/v1/status-pages/{pid}/domain", "custom domains"},
      {"/v1/internal/tls-ask", "custom domains"},
      {"/v1/sla", "status pages"},
      {"/v1/projects/{id}/webhooks", "notifications"},
      {"/v1/projects/{id}/integrations", "notifications"},
      {"/v1/projects/{id}/actions", "actions"},
      {"/v1/projects/{id}/oncall", "on-call"},
      {"/v1/projects/{id}/reports", "reports"},
      {"/public/reports", "reports"},
      {"/v1/pair", "pairing"},
      {"/v1/relay", "pairing"},
      {"/v1/tenants", "teams"},
      {"/v1/invites", "teams"},
      {"/v1/tenants/{tid}/members", "members"},
      {"/v1/tenants/{tid}/audit", "audit log"},
      {"/v1/signup", "accounts"},
      {"/v1/login", "accounts"},
      {"/v1/logout", "accounts"},
      {"/v1/me", "accounts"},
      {"/v1/account", "accounts"},
      {"/v1/web", "accounts"},
      // Rules of routes that only the hosted deployment serves.
      {"/v1/devices", "hosted"},
      {"/v1/regions", "hosted"},
      {"/mcp", "hosted"},
      {"/v1/tenants/{tid}/pairings", "hosted"},
      {"/v1/tenants/{tid}/relay-key", "hosted"},
      {"/v1/tenants/{tid}/grants", "hosted"},
      {"/v1/tenants/{tid}/ai-connectors", "hosted"},
      {"/v1/tenants/{tid}/ai-incident-writes", "hosted"},
      {"/v1/tenants/{tid}/ai-actions", "hosted"},
  };
  std::string_view path = PathOf(pattern);
  std::string_view best_prefix;
  std::string best;
  // Every key is tried because std::map orders keys alphabetically, not by length. A shorter match
  // found later never displaces a longer one.
  for (const auto& [prefix, subsystem] : kPrefixes) {
    // A key matches the whole path or stops at a segment boundary. For ".../checks/{name}/runs",
    // the key ".../checks/{name}/run" fails because the next character is 's', while ".../runs"
    // matches. Equality is tested first, so the index is only read when the path is strictly
    // longer than the key.
    bool match = path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
    // Longer matches replace shorter ones. For "GET /v1/projects/{id}/checks/{name}/history", the
    // 12-character "/v1/projects" gives way to the checks key, then to the history key, giving
    // "check history".
    if (match && prefix.size() >= best_prefix.size()) {
      best_prefix = prefix;
      best = subsystem;
    }
  }
  return best;
}

TEST(RouteTable, EveryJudgedRouteHasExactlyOneRule) {
  std::multiset<std::string_view> rule_patterns;
  // A multiset, so a pattern listed twice among the static rules counts 2 and fails the equality
  // below, just as one listed nowhere counts 0.
  for (const auto& r : authz::internal::StaticRules()) rule_patterns.insert(r.pattern);
  for (const Route& route : Server::RouteTable()) {
    SCOPED_TRACE(route.pattern);
    if (JudgedByRule(route)) {
      EXPECT_EQ(rule_patterns.count(route.pattern), 1u);
    } else {
      // A route that no rule judges must not be found by the authorization lookup either, so a
      // stray rule for such a route fails here.
      EXPECT_EQ(authz::Lookup(route.pattern), nullptr);
    }
  }
}

TEST(RouteTable, EveryPatternBelongsToASubsystem) {
  // Both directions: each rule pattern and each served pattern must resolve to a non-empty
  // subsystem. A new route or rule therefore needs a key in SubsystemOf.
  for (const auto& [pattern, rule] : authz::Table()) EXPECT_NE(SubsystemOf(pattern), "") << pattern;
  for (const Route& route : Server::RouteTable()) EXPECT_NE(SubsystemOf(route.pattern), "") << route.pattern;
}

TEST(RouteTable, ARegisteredSubsystemServesEveryPatternItsRulesName) {
  std::set<std::string_view> registered;
  std::set<std::string> subsystems;
  for (const Route& route : Server::RouteTable()) {
    registered.insert(route.pattern);
    // This collects only the subsystems that serve at least one route of this daemon's table.
    subsystems.insert(SubsystemOf(route.pattern));
  }
  for (const auto& [pattern, rule] : authz::Table()) {
    std::string subsystem = SubsystemOf(pattern);
    // A rule is skipped when its subsystem serves nothing here (the custom-domain rules, whose
    // facility is not installed) or when it is a hosted rule. Any other rule must name a
    // registered pattern, so a subsystem cannot serve some of its routes without the rest.
    if (subsystems.count(subsystem) == 0 || subsystem == "hosted") continue;
    EXPECT_EQ(registered.count(pattern), 1u) << pattern << " of the " << subsystem << " routes is not registered";
  }
}

TEST(RouteTable, PatternsAreUniqueAndWellFormed) {
  std::set<std::string_view> seen;
  for (const Route& route : Server::RouteTable()) {
    // insert reports false for a pattern already seen, which catches duplicate rows.
    EXPECT_TRUE(seen.insert(route.pattern).second) << route.pattern;
    // A space followed by a slash separates the method from the path. A bare path lacks it.
    EXPECT_NE(route.pattern.find(" /"), std::string_view::npos) << route.pattern << " names no method";
    EXPECT_NE(route.handler, nullptr) << route.pattern;
    // Each row must allow some body.
    EXPECT_GT(route.bodyLimit, 0u) << route.pattern;
  }
}

TEST(RouteTable, TheRolesRoute) {
  std::map<std::string_view, Wrapper> got;
  // at() throws for a pattern missing from the table, so an absent route fails the test as surely
  // as a wrong wrapper does.
  for (const Route& route : Server::RouteTable()) got[route.pattern] = route.wrapper;
  EXPECT_EQ(got.at("GET /v1/roles"), Wrapper::kAPIKey);
}

TEST(RouteTable, TheAccountRoutes) {
  std::map<std::string_view, Wrapper> got;
  for (const Route& route : Server::RouteTable()) got[route.pattern] = route.wrapper;
  for (const char* p : {"POST /v1/signup", "POST /v1/signup/verify", "POST /v1/login",
                        "POST /v1/account/password/reset-request", "POST /v1/account/password/reset",
                        "POST /v1/account/delete"}) {
    // These account routes are reached without a session, deletion and the password reset steps
    // included.
    EXPECT_EQ(got.at(p), Wrapper::kPublic) << p;
  }
  for (const char* p : {"POST /v1/logout", "GET /v1/me", "PUT /v1/account/profile", "POST /v1/account/email",
                        "POST /v1/account/email/verify", "POST /v1/account/password"}) {
    // These account routes act on the caller's own session.
    EXPECT_EQ(got.at(p), Wrapper::kSession) << p;
  }
}

TEST(RouteTable, ThePortalAccountRoutes) {
  std::map<std::string_view, Wrapper> got;
  for (const Route& route : Server::RouteTable()) got[route.pattern] = route.wrapper;
  for (const char* p : {"POST /v1/web/login", "POST /v1/web/signup", "POST /v1/web/signup/verify"}) {
    EXPECT_EQ(got.at(p), Wrapper::kPublic) << p;
  }
  // The portal mirrors the account split: logging in and signing up are public, while logging out
  // and reading the session need one.
  for (const char* p : {"POST /v1/web/logout", "GET /v1/web/session"}) EXPECT_EQ(got.at(p), Wrapper::kSession) << p;
}

TEST(RouteTable, TheTeamRoutes) {
  std::map<std::string_view, Wrapper> got;
  for (const Route& route : Server::RouteTable()) got[route.pattern] = route.wrapper;
  // Changing a tenant's plan is an operator route, while reading it stays a session route like the
  // other team routes.
  EXPECT_EQ(got.at("POST /v1/tenants/{tid}/plan"), Wrapper::kOperator);
  for (const char* p : {"POST /v1/tenants", "GET /v1/tenants", "POST /v1/invites/{token}/redeem",
                        "GET /v1/tenants/{tid}/plan", "DELETE /v1/tenants/{tid}/keys/{kid}"}) {
    EXPECT_EQ(got.at(p), Wrapper::kSession) << p;
  }
}

TEST(RouteTable, TheAuditAndTeamListRoutes) {
  std::map<std::string_view, Wrapper> got;
  for (const Route& route : Server::RouteTable()) got[route.pattern] = route.wrapper;
  // The audit log is read with a session, while the team list routes take an API key.
  EXPECT_EQ(got.at("GET /v1/tenants/{tid}/audit"), Wrapper::kSession);
  for (const char* p : {"GET /v1/sources", "GET /v1/oncall/schedules", "GET /v1/integrations"}) {
    EXPECT_EQ(got.at(p), Wrapper::kAPIKey) << p;
  }
}

TEST(RouteTable, TheRuleRoutes) {
  std::map<std::string_view, Wrapper> got;
  for (const Route& route : Server::RouteTable()) got[route.pattern] = route.wrapper;
  for (const char* p : {"GET /v1/projects/{id}/rules", "POST /v1/projects/{id}/rules", "GET /v1/projects/{id}/rules/{name}",
                        "PUT /v1/projects/{id}/rules/{name}", "DELETE /v1/projects/{id}/rules/{name}"}) {
    EXPECT_EQ(got.at(p), Wrapper::kAPIKey) << p;
  }
}

TEST(RouteTable, TheCheckRoutes) {
  std::map<std::string_view, const Route*> got;
  for (const Route& route : Server::RouteTable()) got[route.pattern] = &route;
  for (const char* p : {"GET /v1/projects/{id}/checks", "POST /v1/projects/{id}/checks",
                        "GET /v1/projects/{id}/checks/{name}", "PUT /v1/projects/{id}/checks/{name}",
                        "DELETE /v1/projects/{id}/checks/{name}"}) {
    SCOPED_TRACE(p);
    // The ASSERT stops the test before at() could throw on a missing pattern, giving a clearer
    // failure.
    ASSERT_EQ(got.count(p), 1u);
    EXPECT_EQ(got.at(p)->wrapper, Wrapper::kAPIKey);
    // Only the body-carrying methods get kRaisedBodyLimit. GET and DELETE of checks keep the
    // default.
    const bool body = std::string_view(p).starts_with("POST") || std::string_view(p).starts_with("PUT");
    EXPECT_EQ(got.at(p)->bodyLimit, body ? kRaisedBodyLimit : http::kDefaultBodyLimit);
  }
}

TEST(RouteTable, TheOperationsRoutes) {
  std::map<std::string_view, Wrapper> got;
  for (const Route& route : Server::RouteTable()) got[route.pattern] = route.wrapper;
  EXPECT_EQ(got.at("GET /healthz"), Wrapper::kPublic);
  EXPECT_EQ(got.at("GET /metrics"), Wrapper::kOperator);
  // The metrics grouping must file both routes under "ops", the same name SubsystemOf gives them.
  EXPECT_EQ(obs::RouteGroup("GET /healthz"), "ops");
  EXPECT_EQ(obs::RouteGroup("GET /metrics"), "ops");
}

class BodyLimitTest : public ServerFixture {};
VN_INSTANTIATE_SQLITE(BodyLimitTest);

TEST_P(BodyLimitTest, RoutesReadTheirOwnLimit) {
  // A handler registered straight on the mux, outside the route table, shows that such a route
  // gets the default limit.
  Build({[](http::Mux& mux) { mux.Handle("POST /v1/test/echo", [](http::ResponseWriter&, http::Request&) {}); }});
  // These are a POST to a route the table serves only for GET, a mux-only route, and an unrouted
  // path. All three fall back to the default.
  for (const char* target : {"/healthz", "/v1/test/echo", "/no/route"}) {
    http::Request r;
    r.SetMethod("POST");
    ASSERT_TRUE(r.SetTarget(target));
    EXPECT_EQ(server_->BodyLimit(r), http::kDefaultBodyLimit) << target;
  }
  for (const Route& route : Server::RouteTable()) {
    // The table's rows set the limit the front reads bodies with.
    http::Request r;
    // The method is the text before the first space. The path keeps its placeholders, so "{id}" is
    // sent literally as a segment.
    std::string_view method = route.pattern.substr(0, route.pattern.find(' '));
    r.SetMethod(std::string(method));
    ASSERT_TRUE(r.SetTarget(std::string(PathOf(route.pattern))));
    EXPECT_EQ(server_->BodyLimit(r), route.bodyLimit) << route.pattern;
  }
}

// Uploads streamed under /v1/fleet/artifacts/ are left unread by the front;
// everything else keeps its route's limit.
TEST_P(BodyLimitTest, StreamedUploadsAreNotReadByTheFront) {
  Build();
  struct Case {
    const char* target;
    const char* content_type;  // nullptr: none
    std::size_t want;
  };
  // Only the exact lowercase type, optionally followed by parameters after ';', on a path below
  // "/v1/fleet/artifacts/" is left unread. That includes a path with nothing after the slash.
  // Other letter case, a missing header, the bare "/v1/fleet/artifacts" and "artifactsx" keep the
  // default. The checks POST keeps its raised limit despite the streaming type.
  const Case cases[] = {
      {"/v1/fleet/artifacts/r-1/video", "application/octet-stream", http::kBodyNotRead},
      {"/v1/fleet/artifacts/x", "application/octet-stream; charset=binary", http::kBodyNotRead},
      {"/v1/fleet/artifacts/", "application/octet-stream", http::kBodyNotRead},
      {"/v1/fleet/artifacts/r-1/video", "application/json", http::kDefaultBodyLimit},
      {"/v1/fleet/artifacts/r-1/video", "Application/Octet-Stream", http::kDefaultBodyLimit},
      {"/v1/fleet/artifacts/r-1/video", nullptr, http::kDefaultBodyLimit},
      {"/v1/fleet/artifacts", "application/octet-stream", http::kDefaultBodyLimit},
      {"/v1/fleet/artifactsx/r-1", "application/octet-stream", http::kDefaultBodyLimit},
      {"/v1/projects/web/checks", "application/octet-stream", kRaisedBodyLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.content_type ? c.content_type : "(none)"));
    http::Request r;
    r.SetMethod("POST");
    ASSERT_TRUE(r.SetTarget(c.target));
    // A null type leaves the header unset rather than empty.
    if (c.content_type != nullptr) r.MutableHeader().Set("Content-Type", c.content_type);
    EXPECT_EQ(server_->BodyLimit(r), c.want);
  }
}

}  // namespace
}  // namespace vn::server
