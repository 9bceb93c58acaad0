// Maintenance windows on the real daemon with an owner's API key: a weekly
// window is created with its year of occurrences stored, read, listed,
// edited and deleted; bad schedules, counts and IDs are refused with the
// field at fault; the 101st upcoming window meets the cap; a window in a
// zone with daylight saving keeps its wall-clock time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The UTC wall time `days` from now, as "YYYY-MM-DDTHH:MM".
std::string WallInDays(int days) {
  const auto t = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) +
                 std::chrono::days(days);
  // Flooring to days gives midnight of t's date, so t - day is the time of day, always under 24
  // hours, which hh_mm_ss then splits.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  char out[32];
  // The formatted text is 16 characters plus the terminator, well inside the 32-byte buffer.
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  return out;
}

// Builds a one-off window with no rrule and no duration. It runs in UTC from from_days to to_days
// ahead of now and covers the whole project. The name is pasted into the JSON as it stands.
std::string OneOffBody(const std::string& name, int from_days, int to_days) {
  return R"({"name":")" + name + R"(","timezone":"UTC","starts_at":")" + WallInDays(from_days) +
         R"(","ends_at":")" + WallInDays(to_days) + R"(","scope":{"project":true}})";
}

// Scans the raw text, not parsed JSON, so every "start": integer at any depth is taken, in the
// order it appears. The static regex is compiled once and reused by later calls.
std::vector<std::int64_t> Starts(const std::string& body) {
  std::vector<std::int64_t> out;
  static const std::regex start(R"re("start":(\d+))re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), start); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoll((*it)[1].str()));
  }
  return out;
}

// Each test gets a fresh daemon and data directory, an owner, a tenant, a tenant API key and a
// project named "web". The maintenance routes are then called with that key alone.
class MaintenanceRoutes : public DaemonTest<> {
 protected:
  void SetUp() override {
    // The data directory lies under tmp_, which is where StoreCount later finds the tenant's
    // store.
    StartDaemon({"--data-dir", tmp_.Str() + "/data"});
    // Signup needs no credential, hence the empty token.
    std::string signup = Send("POST", "/v1/signup", R"({"email":"owner@example.com","password":"correct-horse"})", "");
    ASSERT_THAT(signup, StartsWith("HTTP/1.1 201")) << signup;
    const std::string owner = CaptureInBody(signup, R"re("token":"(vns_[0-9a-f]{48})")re");
    // The 16-hex tenant ID also names the tenant's directory under data/tenants, which StoreCount
    // relies on.
    tid_ = CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Ops"})", owner), R"re("id":"([0-9a-f]{16})")re");
    ASSERT_FALSE(tid_.empty());
    // The key is minted with the owner's session. From here on, every request in the tests goes
    // through key_.
    key_ = CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", owner),
                         R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
    ASSERT_FALSE(key_.empty());
    // Every path in these tests names this project, "web".
    ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"web"})", key_), StartsWith("HTTP/1.1 201"));
  }
  using DaemonTest::Send;
  // The using-declaration above keeps the base class's overloads visible. This shorter form adds
  // the tenant key to each request.
  std::string Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return APIRequest(port_, method, path, body, key_);
  }
  // Reads the tenant's SQLite file directly, so a test can check stored rows that no route shows.
  std::int64_t StoreCount(const std::string& sql) {
    return SqliteScalar(tmp_.Str() + "/data/tenants/" + tid_ + "/vigilnest.db", sql);
  }

  testing::TempDir tmp_;
  std::string tid_, key_;
};

TEST_F(MaintenanceRoutes, WeeklyWindowLifecycle) {
  EXPECT_EQ(ReplyBody(Send("GET", "/v1/projects/web/maintenance-windows")), "{\"windows\":[]}\n");
  std::string created = Send("POST", "/v1/projects/web/maintenance-windows",
                             R"({"name":"patch day","timezone":"UTC","starts_at":")" + WallInDays(1) +
                                 R"(","duration_minutes":60,"rrule":"FREQ=WEEKLY","scope":{"project":true}})");
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  const std::string id = CaptureInBody(created, R"re("id":"(mw_[0-9a-f]{16})")re");
  ASSERT_FALSE(id.empty()) << created;
  EXPECT_THAT(ReplyBody(created), HasSubstr(R"("exdates":[],)"));
  EXPECT_THAT(ReplyBody(created), HasSubstr(R"("active":false,"current":null,"next_occurrences":[{"start":)"));
  // 57 weekly rows span 399 days and 58 span 406. The range allows one row either way, depending
  // on how the first start falls against the stored horizon.
  const std::int64_t rows =
      StoreCount("SELECT COUNT(*) FROM maintenance_occurrences WHERE window_id = '" + id + "'");
  EXPECT_GE(rows, 57);
  EXPECT_LE(rows, 58);

  // StartsWith fixes the field order of the answer: id first, then project, then name.
  std::string got = Send("GET", "/v1/projects/web/maintenance-windows/" + id);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(got), StartsWith(R"({"id":")" + id + R"(","project":"web","name":"patch day",)"));
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/projects/web/maintenance-windows")),
              StartsWith(R"({"windows":[{"id":")" + id));
  // Occurrence starts are epoch seconds. In UTC a weekly step is always 7 × 86400 = 604800
  // seconds, with no clock changes to shift it.
  std::vector<std::int64_t> next =
      Starts(ReplyBody(Send("GET", "/v1/projects/web/maintenance-windows/" + id + "/occurrences?count=3")));
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[1] - next[0], 7 * 86400);

  // The PUT sends a complete window and changes its name, start, duration and rule all at once.
  std::string edited = Send("PUT", "/v1/projects/web/maintenance-windows/" + id,
                            R"({"name":"patch night","timezone":"UTC","starts_at":")" + WallInDays(2) +
                                R"(","duration_minutes":30,"rrule":"FREQ=DAILY","scope":{"project":true}})");
  EXPECT_THAT(edited, StartsWith("HTTP/1.1 200")) << edited;
  EXPECT_THAT(ReplyBody(edited), HasSubstr(R"("name":"patch night")"));
  EXPECT_EQ(ReplyBody(Send("DELETE", "/v1/projects/web/maintenance-windows/" + id)), "{\"deleted\":true}\n");
  // After the delete, the same ID is unknown.
  EXPECT_THAT(Send("GET", "/v1/projects/web/maintenance-windows/" + id), StartsWith("HTTP/1.1 404"));
  // It never started: nothing of it is left.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM maintenance_windows"), 0);
  // The delete takes the stored occurrences along with the window row.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM maintenance_occurrences"), 0);
}

TEST_F(MaintenanceRoutes, Refusals) {
  // The prefix ends in a comma, so each case appends its own duration, rrule and scope to finish
  // the object.
  const std::string recurring_prefix = R"({"name":"w","timezone":"UTC","starts_at":")" + WallInDays(1) + R"(",)";
  struct Case {
    std::string name, method, path, body;
    std::string status;  // "HTTP/1.1 400"
    std::string body_has;
  };
  const std::string base = "/v1/projects/web/maintenance-windows";
  // The "count 0" case sends a body that is not JSON. Getting the count error rather than a JSON
  // error shows the query is checked first. The mw_0000… IDs are well formed but were never
  // created, so they reach the lookup and come back 404.
  const std::vector<Case> cases = {
      {"longer than 90 days", "POST", base, OneOffBody("w", 1, 92), "HTTP/1.1 400",
       R"({"field":"ends_at","rule":"invalid","message":"a window lasts at most 90 days"})"},
      {"minutely", "POST", base,
       recurring_prefix + R"("duration_minutes":5,"rrule":"freq=minutely","scope":{"project":true}})",
       "HTTP/1.1 400",
       R"({"field":"rrule","rule":"invalid","message":"FREQ=MINUTELY is not supported; the finest is HOURLY"})"},
      {"count 0, before the body is read", "POST", base + "/preview?count=0", "not json", "HTTP/1.1 400",
       R"("field":"count")"},
      {"count 101", "POST", base + "/preview?count=101", OneOffBody("w", 1, 2), "HTTP/1.1 400", R"("field":"count")"},
      {"count not a number", "GET", base + "/mw_0000000000000000/occurrences?count=x", "", "HTTP/1.1 400",
       R"({"field":"count","rule":"numeric","message":"count must be an integer"})"},
      {"unknown window", "GET", base + "/mw_0000000000000000", "", "HTTP/1.1 404",
       R"({"error":"unknown maintenance window"})"},
      {"unknown window edit", "PUT", base + "/mw_0000000000000000", OneOffBody("w", 1, 2), "HTTP/1.1 404",
       R"({"error":"unknown maintenance window"})"},
      {"unknown window delete", "DELETE", base + "/mw_0000000000000000", "", "HTTP/1.1 404",
       R"({"error":"unknown maintenance window"})"},
      {"unknown window occurrences", "GET", base + "/mw_0000000000000000/occurrences", "", "HTTP/1.1 404",
       R"({"error":"unknown maintenance window"})"},
      {"unknown project", "GET", "/v1/projects/nope/maintenance-windows", "", "HTTP/1.1 404",
       R"({"error":"unknown project"})"},
      {"COUNT and UNTIL", "POST", base + "/preview",
       recurring_prefix +
           R"("duration_minutes":5,"rrule":"FREQ=DAILY;COUNT=3;UNTIL=20300101T000000Z","scope":{"project":true}})",
       "HTTP/1.1 400", R"("field":"rrule","rule":"invalid")"},
      {"BYSETPOS out of range", "POST", base + "/preview",
       recurring_prefix +
           R"("duration_minutes":5,"rrule":"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=367","scope":{"project":true}})",
       "HTTP/1.1 400", R"("field":"rrule","rule":"invalid")"},
      {"201 exdates", "POST", base,
       recurring_prefix + R"("duration_minutes":5,"rrule":"FREQ=DAILY","exdates":[)" + [] {
         // Builds 201 identical entries. The comma goes before every entry except the first.
         std::string list;
         for (int i = 0; i < 201; ++i) list += std::string(i ? "," : "") + "\"2030-01-01T00:00\"";
         return list;
       }() + R"(],"scope":{"project":true}})",
       "HTTP/1.1 400", R"("field":"exdates")"},
      {"exdate of no occurrence", "POST", base,
       recurring_prefix +
           R"("duration_minutes":5,"rrule":"FREQ=DAILY","exdates":["2020-01-01T00:01"],"scope":{"project":true}})",
       "HTTP/1.1 400", R"("field":"exdates[0]","rule":"invalid")"},
      {"zone with a path", "POST", base,
       R"({"name":"w","timezone":"../../etc/passwd","starts_at":")" + WallInDays(1) + R"(","ends_at":")" +
           WallInDays(2) + R"(","scope":{"project":true}})",
       "HTTP/1.1 400", R"("field":"timezone","rule":"invalid")"},
      {"nothing covered", "POST", base,
       R"({"name":"w","timezone":"UTC","starts_at":")" + WallInDays(1) + R"(","ends_at":")" + WallInDays(2) +
           R"("})",
       "HTTP/1.1 400",
       R"({"field":"scope","rule":"invalid","message":"cover the whole project or name at least one check, source or rule"})"},
      {"malformed body", "POST", base, "{", "HTTP/1.1 400", R"("error":"malformed JSON body")"},
  };
  // SCOPED_TRACE names the failing case in any assertion message inside this loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Send(c.method, c.path, c.body);
    EXPECT_THAT(reply, StartsWith(c.status)) << reply;
    // A substring match lets some cases check the full field/rule/message object and others only
    // the field.
    EXPECT_THAT(ReplyBody(reply), HasSubstr(c.body_has)) << reply;
  }
  // No refused request, previews included, left a window row behind.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM maintenance_windows"), 0);
}

TEST_F(MaintenanceRoutes, HundredAndFirstUpcomingWindowIsRefused) {
  // The key's request rate is limited: back off whenever it says so.
  auto send = [this](const std::string& path, const std::string& body) {
    std::string reply;
    // At most 120 tries with a 500 ms wait between them, so one call backs off for up to about a
    // minute.
    for (int attempt = 0; attempt < 120; ++attempt) {
      reply = Send("POST", path, body);
      // Only the exact rate-limit body causes a retry. Any other reply, refusals included, goes
      // back to the caller to assert on.
      if (ReplyBody(reply) != "{\"error\":\"rate limit exceeded\"}\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return reply;
  };
  // Every one of these windows starts tomorrow, so all 100 count as upcoming.
  for (int i = 0; i < 100; ++i) {
    std::string reply = send("/v1/projects/web/maintenance-windows", OneOffBody("w" + std::to_string(i), 1, 2));
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << i << ": " << reply;
  }
  // The 101st is refused with 429, not 400.
  std::string refused = send("/v1/projects/web/maintenance-windows", OneOffBody("one more", 1, 2));
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 429"));
  EXPECT_EQ(ReplyBody(refused),
            "{\"error\":\"max_maintenance_windows_per_project: a project may hold at most 100 upcoming maintenance "
            "windows and 100 exist\"}\n");
  // A preview is not a window and is not capped.
  EXPECT_THAT(send("/v1/projects/web/maintenance-windows/preview", OneOffBody("one more", 1, 2)),
              StartsWith("HTTP/1.1 200"));
}

// A weekly Sunday 04:00 window in Berlin over more than a year meets both
// clock changes and stays at 04:00 local: 03:00 UTC in winter, 02:00 in
// summer.
TEST_F(MaintenanceRoutes, BerlinWindowKeepsItsWallClockTime) {
  // Sixty weekly Sundays from 2024-01-07 run into early 2025. That covers the March and October
  // clock changes.
  std::string preview =
      Send("POST", "/v1/projects/web/maintenance-windows/preview?count=60",
           R"({"name":"w","timezone":"Europe/Berlin","starts_at":"2024-01-07T04:00","duration_minutes":30,)"
           R"("rrule":"FREQ=WEEKLY;BYDAY=SU","scope":{"project":true}})");
  ASSERT_THAT(preview, StartsWith("HTTP/1.1 200")) << preview;
  std::vector<std::int64_t> starts = Starts(ReplyBody(preview));
  ASSERT_EQ(starts.size(), 60u);
  std::set<std::int64_t> utc_times;
  // Unix time has no leap seconds, so s % 86400 is the time since UTC midnight. 04:00 CET gives
  // 10800 and 04:00 CEST gives 7200. Equality with the set shows both offsets appear and no third
  // one does.
  for (std::int64_t s : starts) utc_times.insert(s % 86400);
  EXPECT_EQ(utc_times, (std::set<std::int64_t>{2 * 3600, 3 * 3600}));
}

// A start the clocks skip moves later by the gap instead of failing.
TEST_F(MaintenanceRoutes, StartInADaylightSavingGap) {
  // Berlin springs forward from 02:00 to 03:00 on 2031-03-30, so 02:30 local time does not exist
  // that day.
  std::string preview = Send("POST", "/v1/projects/web/maintenance-windows/preview?count=1",
                             R"({"name":"w","timezone":"Europe/Berlin","starts_at":"2031-03-30T02:30",)"
                             R"("ends_at":"2031-03-30T05:00","scope":{"project":true}})");
  // 2031-03-30 is day 22368 since the epoch. 22368 × 86400 = 1,932,595,200, and adding 5,400 for
  // 01:30 gives 1,932,600,600.
  ASSERT_THAT(preview, StartsWith("HTTP/1.1 200")) << preview;
  // 03:30 CEST is 01:30 UTC.
  EXPECT_EQ(Starts(ReplyBody(preview)), (std::vector<std::int64_t>{1'932'600'600}));
}

// The escalation loop refills windows near their horizon; a window whose
// stored schedule no longer reads is logged and passed over, and the one
// after it is still refilled.
TEST_F(MaintenanceRoutes, RefillLoopPassesOverABrokenWindow) {
  // Starting yesterday, the window has already begun and keeps producing hourly occurrences.
  const std::string hourly =
      R"({"name":"h","timezone":"UTC","starts_at":")" + WallInDays(-1) +
      R"(","duration_minutes":30,"rrule":"FREQ=HOURLY","scope":{"project":true}})";
  std::vector<std::string> ids;
  // Both windows are the same apart from their IDs, so they need the same refill.
  for (int i = 0; i < 2; ++i) {
    std::string reply = Send("POST", "/v1/projects/web/maintenance-windows", hourly);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
    ids.push_back(CaptureInBody(reply, R"re("id":"(mw_[0-9a-f]{16})")re"));
  }
  std::sort(ids.begin(), ids.end());  // the pass goes in ID order
  // Reads filled_until straight from the store.
  auto filled = [&](const std::string& id) {
    return StoreCount("SELECT filled_until FROM maintenance_windows WHERE id = '" + id + "'");
  };
  // The good window's fill before the restart, so the test can show it moved.
  const std::int64_t before = filled(ids[1]);
  // The daemon must exit cleanly before its store is edited behind its back.
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  const std::string db = tmp_.Str() + "/data/tenants/" + tid_ + "/vigilnest.db";
  // No zone has this name, so the first window in ID order can no longer be read. It is met before
  // the good one.
  ASSERT_TRUE(SqliteExec(db, "UPDATE maintenance_windows SET timezone = 'Mars/Olympus' WHERE id = '" + ids[0] + "'"));

  // Sixty days on, the 2,000 hourly rows (about 83 days) end within 30 days.
  StartDaemonOn(port_, {"--data-dir", tmp_.Str() + "/data", "--tick-interval", "200ms", "--clock-offset", "1440h"});
  // Waits for the loop to report the broken window before checking anything else.
  ASSERT_TRUE(daemon_->WaitForLog("passed over")) << daemon_->Stderr();
  EXPECT_THAT(daemon_->Stderr(), HasSubstr("refill maintenance window " + ids[0]));
  (void)vn::testing::Eventually([&] { return filled(ids[1]) > before; });
  EXPECT_GT(filled(ids[1]), before);
  // The broken window's fill never advanced, so it stays the lowest of all.
  EXPECT_EQ(filled(ids[0]), StoreCount("SELECT MIN(filled_until) FROM maintenance_windows"));
}

}  // namespace
}  // namespace vn::e2e
