/*
 * Runs RouteGroup over a table of patterns and StatusClass over both ends of its range. It checks
 * the ingest and auth recorders against counters in a fresh registry, and it pins the exact
 * exposition text AppendSample writes, escaping included.
 */
#include "obs/server_metrics.h"

#include <gtest/gtest.h>


namespace vn::obs {
namespace {

TEST(RouteGroup, Table) {
  struct Case {
    const char *pattern, *want;
  } cases[] = {
      {"", "none"},
      {"POST /v1/ingest", "ingest"},
      {"GET /v1/pull", "pull"},
      {"GET /v1/projects/{id}/logtail", "pull"},
      {"POST /v1/fleet/results", "fleet"},
      {"GET /v1/agent/config", "fleet"},
      {"GET /v1/servers", "fleet"},
      {"PUT /v1/relay", "relay"},
      {"POST /v1/pair/codes", "relay"},
      {"POST /v1/login", "auth"},
      {"GET /v1/me", "auth"},
      {"GET /v1/mex", "control"},
      {"POST /v1/account/password/reset", "auth"},
      {"GET /public/status/{slug}", "public"},
      {"GET /healthz", "ops"},
      {"GET /metrics", "ops"},
      {"/healthz", "ops"},
      {"GET /v1/alerts", "control"},
  };
  for (const Case& c : cases) {
    // Names the failing pattern in the output, since one loop checks every case.
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(RouteGroup(c.pattern), c.want);
  }
}

TEST(StatusClass, Table) {
  // 99 and 600 are the first codes outside each end of the 100..599 range.
  EXPECT_EQ(StatusClass(99), "other");
  EXPECT_EQ(StatusClass(100), "1xx");
  EXPECT_EQ(StatusClass(204), "2xx");
  EXPECT_EQ(StatusClass(429), "4xx");
  EXPECT_EQ(StatusClass(599), "5xx");
  EXPECT_EQ(StatusClass(600), "other");
}

TEST(Recorders, IngestAndAuth) {
  Registry r;
  ServerMetrics m = DeclareServerMetrics(r);
  // A second declaration on the same registry resolves to the same family, so this increment and
  // the two 202s below make 3.
  DeclareServerMetrics(r).ingest_events.Inc({"result", "accepted", "reason", ""});
  recordIngest(m, 202, 120);
  // A 202 of size 0 still counts the event but adds no bytes, so the byte total stays 120.
  recordIngest(m, 202, 0);
  recordIngest(m, 429, 5);
  recordIngest(m, 401, 5);
  recordIngest(m, 400, 5);
  recordIngest(m, 503, 5);
  EXPECT_EQ(m.ingest_events.Value({"result", "accepted", "reason", ""}), 3u) << "one family, however often declared";
  EXPECT_EQ(m.ingest_bytes.Value(), 120u);
  EXPECT_EQ(m.ingest_events.Value({"result", "rate_limited", "reason", "limit_or_quota"}), 1u);
  EXPECT_EQ(m.ingest_events.Value({"result", "rejected", "reason", "auth"}), 1u);
  EXPECT_EQ(m.ingest_events.Value({"result", "rejected", "reason", "invalid"}), 1u);
  EXPECT_EQ(m.ingest_events.Value({"result", "rejected", "reason", "error"}), 1u);

  recordAuth(m, "POST /v1/login", 403);
  recordAuth(m, "POST /v1/login", 200);
  recordAuth(m, "POST /v1/login", 401);
  recordAuth(m, "POST /v1/login", 429);
  // This pattern differs from "POST /v1/login", and the sign-up below failed with 400, so neither
  // call changes any count.
  recordAuth(m, "POST /v1/web/login", 200);
  recordAuth(m, "POST /v1/signup/verify", 201);
  recordAuth(m, "POST /v1/signup", 400);
  EXPECT_EQ(m.auth_logins.Value({"result", "unverified"}), 1u);
  EXPECT_EQ(m.auth_logins.Value({"result", "ok"}), 1u);
  EXPECT_EQ(m.auth_logins.Value({"result", "invalid"}), 1u);
  EXPECT_EQ(m.auth_logins.Value({"result", "throttled"}), 1u);
  EXPECT_EQ(m.auth_signups.Value(), 1u);
  EXPECT_EQ(m.auth_verifications.Value(), 1u);
}


TEST(AppendSample, ExpositionLines) {
  std::string out;
  AppendSample(out, "vigilnest_tenants", "Registered tenants.", "gauge", "", "", 3);
  AppendSample(out, "vigilnest_build_info", "Build metadata.", "gauge", "version", "api-1.1.0 \"x\"\\\n", 1);
  EXPECT_EQ(out,
            "# HELP vigilnest_tenants Registered tenants.\n"
            "# TYPE vigilnest_tenants gauge\n"
            "vigilnest_tenants 3\n"
            "# HELP vigilnest_build_info Build metadata.\n"
            "# TYPE vigilnest_build_info gauge\n"
            "vigilnest_build_info{version=\"api-1.1.0 \\\"x\\\"\\\\\\n\"} 1\n");
}

}  // namespace
}  // namespace vn::obs
