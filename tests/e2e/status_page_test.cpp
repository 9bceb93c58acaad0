// Status pages on the real daemon, on both engines, with an admin's API key:
// slugs refused by form and reservation, a page's defaults and a PUT that
// resets them, a slug held by another tenant, the page cap, the logo's
// bounds and kinds, a certificate check bound as degraded and a quiet check
// refused, the timeline's days, and the SLA period checks and CSV form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/engines.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPortal[] = "https://portal.test";
// Given to the daemon as its operator token, and used here only by Team to move each new tenant to
// the enterprise plan.
constexpr char kOperatorToken[] = "vno_0123456789abcdef0123456789abcdef";

// Answers a body of exactly `size` bytes: the eight-byte PNG signature, padded with 'x'. resize
// both pads and truncates, so a size below 8 would cut the signature; png(131073) is one byte over
// 128 KiB (131072).
std::string png(std::size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

// Builds the whole validation-failure body, trailing newline included, for a single field error,
// so replies can be compared with EXPECT_EQ; the three parts go in unescaped and so must hold no
// quote or backslash.
std::string field(const std::string& f, const std::string& rule, const std::string& message) {
  return R"({"error":"validation failed","fields":[{"field":")" + f + R"(","rule":")" + rule +
         R"(","message":")" + message + "\"}]}\n";
}

// Each run gets its own data directory and two tenants: key_ is the owner's API key, used for
// nearly every call, and other_ is a second team's, used for the cross-tenant slug conflict and an
// SLA report with no projects.
class StatusPages : public DaemonTest<vn::testing::EngineTest> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skipped engine returns before anything is created, so no temporary directory is made and
    // no daemon is started.
    if (IsSkipped()) return;
    const std::string data = Temp().Str() + "/data";
    ::mkdir(data.c_str(), 0700);
    // Only the Postgres instantiation needs a database config in the data directory, and it is
    // written before the daemon starts.
    if (IsPostgres()) WriteDatabaseConfig(data, PostgresURL());
    StartDaemon({"--data-dir", data, "--portal-origin", kPortal, "--operator-token", kOperatorToken});
    // key_ must be set before the tests run, since the one-argument Send always authenticates with
    // it.
    key_ = Team("owner@example.com");
    other_ = Team("other@example.com");
  }
  // A new account with its own tenant; answers the owner's API key.
  std::string Team(const std::string& email) {
    // Signup is sent with no credential; its reply carries the session token, which creates the
    // tenant and mints the key below.
    std::string signup = APIRequest(port_, "POST", "/v1/signup",
                                    R"({"email":")" + email + R"(","password":"correct-horse"})", "");
    EXPECT_THAT(signup, StartsWith("HTTP/1.1 201")) << signup;
    const std::string session = CaptureInBody(signup, R"re("token":"(vns_[0-9a-f]{48})")re");
    // The tenant id is captured as 16 hex digits and goes into the plan and key paths.
    const std::string tid = CaptureInBody(APIRequest(port_, "POST", "/v1/tenants", R"({"name":"Ops"})", session),
                                          R"re("id":"([0-9a-f]{16})")re");
    // The enterprise plan's request budget covers every call of the test.
    EXPECT_THAT(APIRequest(port_, "POST", "/v1/tenants/" + tid + "/plan", R"({"plan":"enterprise"})", kOperatorToken),
                StartsWith("HTTP/1.1 200"));
    // Answers the captured key, or an empty string when the reply has no match, in which case
    // later calls are sent with no valid key.
    return CaptureInBody(APIRequest(port_, "POST", "/v1/tenants/" + tid + "/keys", "", session),
                         R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  }
  using DaemonTest::Send;
  // Overload that always authenticates as the owner; calls as the other tenant go through
  // APIRequest with other_ directly.
  std::string Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return APIRequest(port_, method, path, body, key_);
  }
  const testing::TempDir& Temp() {
    // Created on first use, which SetUp reaches only for an engine that is not skipped.
    if (!tmp_) tmp_ = std::make_unique<testing::TempDir>();
    return *tmp_;
  }

  std::unique_ptr<testing::TempDir> tmp_;
  std::string key_, other_;
};

// Steps share state in order: pid from the first page feeds the PUTs, logo and components, and the
// page-cap count relies on "acme" being the owner's only page so far.
TEST_P(StatusPages, AdminAPIAndSLAOnTheRealDaemon) {
  // Slugs refused by form and by reservation.
  EXPECT_EQ(ReplyBody(Send("POST", "/v1/status-pages", R"({"slug":"a--b","title":"T"})")),
            field("slug", "format",
                  "slug is 3-32 lower-case letters, digits and single hyphens, starting and ending with a letter or "
                  "digit"));
  // "team-vnst" passes the format rule, so the refusal must come from the reservation check.
  EXPECT_EQ(ReplyBody(Send("POST", "/v1/status-pages", R"({"slug":"team-vnst","title":"T"})")),
            field("slug", "reserved", "that slug is reserved"));

  // A page with its defaults and its address on the portal.
  std::string created = Send("POST", "/v1/status-pages", R"({"slug":"acme","title":"Acme"})");
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  const std::string pid = CaptureInBody(created, R"re("id":"([^"]+)")re");
  EXPECT_THAT(ReplyBody(created),
              HasSubstr(R"("visibility":"public","timezone":"UTC","ack_gate":true,"ack_fallback_minutes":15,)"));
  EXPECT_THAT(ReplyBody(created), HasSubstr(R"("has_logo":false,)"));
  EXPECT_THAT(ReplyBody(created), HasSubstr(R"("components":[],"url":"https://portal.test/status/acme",)"
                                            R"("custom_domain_available":false,"custom_domain":null})"));
  // The PUT turns the gate off, and the next PUT, which leaves ack_gate out, shows that a PUT
  // replaces the page: omitted fields go back to their defaults (true and 15).
  std::string off = Send("PUT", "/v1/status-pages/" + pid, R"({"slug":"acme","title":"Acme","ack_gate":false})");
  EXPECT_THAT(ReplyBody(off), HasSubstr(R"("ack_gate":false)"));
  std::string reset = Send("PUT", "/v1/status-pages/" + pid, R"({"slug":"acme","title":"Acme"})");
  EXPECT_THAT(reset, StartsWith("HTTP/1.1 200")) << reset;
  EXPECT_THAT(ReplyBody(reset), HasSubstr(R"("ack_gate":true,"ack_fallback_minutes":15)"));

  // The slug is the other tenant's to see taken; the 21st page meets the cap.
  std::string taken = APIRequest(port_, "POST", "/v1/status-pages", R"({"slug":"acme","title":"T"})", other_);
  // The other tenant's create fails, so it adds no page to either tenant's count.
  EXPECT_THAT(taken, StartsWith("HTTP/1.1 409"));
  EXPECT_EQ(ReplyBody(taken), "{\"error\":\"that slug is taken\"}\n");
  // Creates page-1 to page-19: with "acme" that makes 20 pages, so page-20 is the 21st and must be
  // refused with 429.
  for (int i = 1; i < 20; ++i) {
    ASSERT_THAT(Send("POST", "/v1/status-pages", R"({"slug":"page-)" + std::to_string(i) + R"(","title":"T"})"),
                StartsWith("HTTP/1.1 201"));
  }
  std::string over = Send("POST", "/v1/status-pages", R"({"slug":"page-20","title":"T"})");
  EXPECT_THAT(over, StartsWith("HTTP/1.1 429"));
  // Only the error's prefix is fixed; the rest of the message is not checked.
  EXPECT_THAT(ReplyBody(over), StartsWith(R"({"error":"max_status_pages: )"));

  // The logo.
  const std::string logo = "/v1/status-pages/" + pid + "/logo";
  // 131073 bytes is 128 KiB plus one, the smallest size that must be refused with 413.
  std::string big = Send("PUT", logo, png(131073));
  EXPECT_THAT(big, StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(ReplyBody(big), "{\"error\":\"a logo is at most 128 KiB\"}\n");
  // A GIF header with 64 more bytes is non-empty and small, so the 415 can only come from its
  // kind.
  EXPECT_THAT(Send("PUT", logo, "GIF89a" + std::string(64, 'x')), StartsWith("HTTP/1.1 415"));
  std::string empty = Send("PUT", logo, "");
  EXPECT_THAT(empty, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(empty), "{\"error\":\"the logo is empty\"}\n");
  // A 4096-byte PNG is accepted, and the page then reports has_logo true.
  std::string set = Send("PUT", logo, png(4096));
  EXPECT_THAT(set, StartsWith("HTTP/1.1 200")) << set;
  EXPECT_THAT(ReplyBody(set), HasSubstr(R"("has_logo":true)"));

  // Components: a certificate check is bound as degraded, a quiet check is
  // refused at its binding.
  ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"web"})"), StartsWith("HTTP/1.1 201"));
  // The project and source must exist before the checks that name them are created.
  ASSERT_THAT(Send("POST", "/v1/projects/web/sources", R"({"name":"s"})"), StartsWith("HTTP/1.1 201"));
  // alert_if makes this check an alerting one; its binding below asks for impact "major" and is
  // expected back as "degraded", with a warning.
  std::string cert = Send("POST", "/v1/projects/web/checks",
                          R"({"name":"cert","addon":"tlscert","with":{"address":"93.184.216.34:443"},)"
                          R"("interval_seconds":300,"sources":["s"],"alert_if":{"down_from":1}})");
  ASSERT_THAT(cert, StartsWith("HTTP/1.1 201")) << cert;
  // No alert_if here, so binding this check must be refused by the "alerting" rule.
  std::string quiet = Send("POST", "/v1/projects/web/checks",
                           R"({"name":"home","addon":"httpcheck","with":{"url":"http://93.184.216.34/"},)"
                           R"("interval_seconds":300,"sources":["s"]})");
  ASSERT_THAT(quiet, StartsWith("HTTP/1.1 201")) << quiet;
  const std::string components = "/v1/status-pages/" + pid + "/components";
  std::string bound = Send("POST", components,
                           R"({"name":"TLS","bindings":[{"project":"web","check":"cert","impact":"major"}]})");
  ASSERT_THAT(bound, StartsWith("HTTP/1.1 201")) << bound;
  EXPECT_THAT(ReplyBody(bound), HasSubstr(R"("impact":"degraded")"));
  EXPECT_THAT(ReplyBody(bound),
              HasSubstr(R"("warnings":["A certificate check is a notice, never downtime: cert is bound as degraded."])"));
  // The ^ anchor takes an id only where it opens the body, so an id nested inside the bindings is
  // not captured instead.
  const std::string cid = CaptureInBody(bound, R"re(^\{"id":"([^"]+)")re");
  ASSERT_FALSE(cid.empty()) << bound;
  EXPECT_EQ(ReplyBody(Send("POST", components,
                           R"({"name":"Web","bindings":[{"project":"web","check":"home","impact":"major"}]})")),
            field("bindings[0].check", "alerting",
                  "this check does not alert; turn on its alert_if first, so the page and the pager share one "
                  "definition of down"));

  // The timeline.
  std::string bad_days = Send("GET", components + "/" + cid + "/timeline?days=91");
  // days=91 is one past the 1-90 range.
  EXPECT_THAT(bad_days, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(bad_days), field("days", "range", "days is 1-90"));
  // Without days the timeline is expected to hold 90 entries, counted as occurrences of "date": in
  // the body.
  std::string timeline = ReplyBody(Send("GET", components + "/" + cid + "/timeline"));
  std::size_t entries = 0;
  for (std::size_t at = timeline.find("\"date\":"); at != std::string::npos; at = timeline.find("\"date\":", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 90u) << timeline;

  // SLA: the period checks and the CSV form of a tenant without projects.
  std::string both = Send("GET", "/v1/sla/checks?period=7d&from=1");
  // Giving both period and from is refused by the excluded_with rule on period.
  EXPECT_THAT(both, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(both), HasSubstr(R"("field":"period","rule":"excluded_with")"));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 31622401 seconds is 366 days (31622400) plus one, so the window from now-31622461 to now-60 is
  // one second longer than 366 days and must be refused with 422.
  std::string wide = Send("GET", "/v1/sla/response-times?from=" + std::to_string(now - 31622401 - 60) +
                                     "&to=" + std::to_string(now - 60));
  EXPECT_THAT(wide, StartsWith("HTTP/1.1 422")) << wide;
  std::string csv =
      APIRequest(port_, "GET", "/v1/sla/response-times?period=30d&format=csv", "", other_);
  ASSERT_THAT(csv, StartsWith("HTTP/1.1 200")) << csv;
  EXPECT_THAT(csv, HasSubstr("Content-Type: text/csv; charset=utf-8\r\n"));
  EXPECT_THAT(csv, HasSubstr("Content-Disposition: attachment; filename=\"sla-response-times-"));
  EXPECT_EQ(ReplyBody(csv),
            "scope,project,alerts,acknowledged,resolved,mtta_seconds,mttr_seconds\nteam,,0,0,0,,\n");
}

VN_INSTANTIATE_ENGINES(StatusPages);

}  // namespace
}  // namespace vn::e2e
