// On-call schedules and overrides on the real daemon: a schedule is made,
// answered and resolved; bad schedules and overrides are refused with the
// problems at fault and nothing is stored; a responder acts only on their
// own overrides; a schedule a rule pages cannot be renamed or deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collection route for the web project's schedules; Path appends a schedule ID to it, and every
// test below works in this one project.
constexpr const char* kSchedules = "/v1/projects/web/oncall/schedules";
// 2023-11-14T22:13:20Z: the rotations start in the past, so someone is on
// call whenever a test asks.
constexpr std::int64_t kRotationStart = 1'700'000'000;

// Extends the IngestDaemon fixture with the IDs of three accounts (owner, responder, viewer) and
// an API key acting as the responder, so a test can send the same request as the owner through
// key_ or as the responder through responder_key_ and compare the answers.
class OnCallRoutes : public IngestDaemon {
 protected:
  // When the base setup skipped or failed there is no daemon to ask, so the rest of the setup is
  // not attempted.
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The owner's ID is read from /v1/me with the session; the pattern takes the 24-hex-digit id
    // inside the "account" object, not any other id in the reply.
    owner_id_ = CaptureInBody(Send("GET", "/v1/me", "", session_), R"re("account":\{"id":"([0-9a-f]{24})")re");
    ASSERT_FALSE(owner_id_.empty());
    // Join is given an email, a role and a pointer that receives the new account's ID, and its
    // result is used as the credential of the next request, so the key minted there acts as the
    // responder.
    const std::string responder = Join("responder@example.com", "responder", &responder_id_);
    // The pattern demands the whole token shape (vnk_, 16 hex digits, _, 48 hex digits), so a
    // reply with a malformed token leaves the key empty and the assertion below fails.
    responder_key_ = CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", responder),
                                   R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
    ASSERT_FALSE(responder_key_.empty());
    // The viewer is only ever named as a participant or override holder, so its credential is
    // dropped.
    Join("viewer@example.com", "viewer", &viewer_id_);
  }

  // A schedule of one layer with `who` on call around the clock; its ID.
  std::string MakeSchedule(const std::string& name, const std::string& who) {
    // One participant and 1440-minute (one-day) shifts starting in the past: the same account is
    // on call at every moment. The participant is quoted here because ScheduleBody splices
    // participants in raw.
    std::string created = Send("POST", kSchedules, ScheduleBody(name, "\"" + who + "\"", 1440), key_);
    EXPECT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
    // Schedule and override IDs are 32 hex digits, account IDs 24; the pattern keeps the two from
    // being confused.
    return CaptureInBody(created, R"re("id":"([0-9a-f]{32})")re");
  }
  // Builds the JSON by plain concatenation with no escaping, so name must hold no quote and
  // participants must already be a comma-separated list of quoted strings. For example,
  // ScheduleBody("s", "\"x\"", 60) gives
  // {"name":"s","layers":[{"participants":["x"],"rotation_start":1700000000,"shift_minutes":60}]}.
  static std::string ScheduleBody(const std::string& name, const std::string& participants, int shift_minutes) {
    return R"({"name":")" + name + R"(","layers":[{"participants":[)" + participants +
           R"(],"rotation_start":)" + std::to_string(kRotationStart) +
           R"(,"shift_minutes":)" + std::to_string(shift_minutes) + "}]}";
  }
  // Times are Unix seconds written as bare JSON numbers, in the form the daemon echoes back in the
  // override list.
  static std::string OverrideBody(const std::string& account, std::int64_t starts, std::int64_t ends) {
    return R"({"account_id":")" + account + R"(","starts_at":)" + std::to_string(starts) +
           R"(,"ends_at":)" + std::to_string(ends) + "}";
  }
  // Always lists with the owner's key, so the list shows every override whoever created it.
  std::string Overrides(const std::string& sid) { return Send("GET", Path(sid) + "/overrides", "", key_); }
  static std::string Path(const std::string& sid) { return std::string(kSchedules) + "/" + sid; }

  std::string owner_id_, responder_id_, viewer_id_, responder_key_;
};

// Walks one schedule through create, read, who-is-on-call, duplicate name, list, replace and
// delete.
TEST_P(OnCallRoutes, ScheduleLifeAndWhoIsOnCall) {
  // A schedule with an empty name is refused as a whole with a list of every problem found, here
  // just one.
  std::string unnamed = Send("POST", kSchedules, ScheduleBody("", "\"" + owner_id_ + "\"", 1440), key_);
  EXPECT_THAT(unnamed, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(unnamed),
            "{\"error\":\"request could not be processed\",\"errors\":[\"every schedule needs a name\"]}\n");

  const std::string sid = MakeSchedule("primary", owner_id_);
  ASSERT_FALSE(sid.empty());
  std::string got = Send("GET", Path(sid), "", key_);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  // The reply keeps a fixed key order; the match stops at created_at because its value depends on
  // when the test runs.
  EXPECT_THAT(ReplyBody(got), StartsWith(R"({"id":")" + sid + R"(","name":"primary","layers":[{"participants":[")" +
                                         owner_id_ + R"("],"rotation_start":1700000000,"shift_minutes":1440}],)"
                                         R"("created_at":)"));

  // With the owner as the only participant and the rotation already started, /current names the
  // owner, reports the layer counted from 1 (validation errors count layers from 0) and adds the
  // account's email.
  std::string current = Send("GET", Path(sid) + "/current", "", key_);
  EXPECT_THAT(current, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(current), R"({"on_call":true,"account_id":")" + owner_id_ +
                                    R"(","via":"layer 1","email":"owner@example.com"})" "\n");

  // A second schedule with a name already taken is a conflict even though its shift differs.
  EXPECT_THAT(Send("POST", kSchedules, ScheduleBody("primary", "\"" + owner_id_ + "\"", 60), key_),
              StartsWith("HTTP/1.1 409"));
  // After the refused duplicate the list still starts with the first schedule.
  std::string listed = Send("GET", kSchedules, "", key_);
  EXPECT_THAT(ReplyBody(listed), StartsWith(R"({"schedules":[{"id":")" + sid + "\""));

  // PUT replaces the whole schedule: both the name and the shift length change in one request.
  std::string renamed = Send("PUT", Path(sid), ScheduleBody("first", "\"" + owner_id_ + "\"", 720), key_);
  EXPECT_THAT(renamed, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(renamed), HasSubstr(R"("name":"first","layers":[{"participants":[")"));
  EXPECT_THAT(ReplyBody(renamed), HasSubstr(R"("shift_minutes":720)"));

  EXPECT_EQ(ReplyBody(Send("DELETE", Path(sid), "", key_)), "{\"deleted\":true}\n");
  // Once deleted, the schedule's sub-routes answer 404 with the same error the override routes
  // use.
  std::string gone = Send("GET", Path(sid) + "/current", "", key_);
  EXPECT_THAT(gone, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(gone), "{\"error\":\"unknown schedule\"}\n");
  EXPECT_EQ(ReplyBody(Send("GET", kSchedules, "", key_)), "{\"schedules\":[]}\n");
}

// Every refusal leaves the store as it was: the final list is empty, and a refused edit keeps the
// old shift.
TEST_P(OnCallRoutes, BadSchedulesAreRefusedAndNothingIsStored) {
  std::string many;
  // 201 copies of the owner's quoted ID, comma-separated; the first has no leading comma. The same
  // ID repeated is enough because the refusal is about the count, one past the limit of 200.
  for (int i = 0; i < 201; ++i) many += (i ? ",\"" : "\"") + owner_id_ + "\"";
  struct Case {
    std::string name, body, error;
  };
  // Each case gives a label for the trace, the body and the exact errors array. A zero shift is
  // below the allowed range; in "not a member" the owner is listed too, and only the unknown
  // account is named.
  const std::vector<Case> cases = {
      {"zero-length shifts", ScheduleBody("s", "\"" + owner_id_ + "\"", 0),
       R"(["schedule \"s\": layer 0: shift_minutes must be between 1 and 5256000"])"},
      {"201 participants", ScheduleBody("s", many, 60),
       R"(["schedule \"s\": layer 0: at most 200 participants are allowed"])"},
      {"not a member", ScheduleBody("s", "\"" + owner_id_ + R"(","acc_ghost")", 60),
       R"(["account \"acc_ghost\" is not a member of this tenant"])"},
      {"a viewer", ScheduleBody("s", "\"" + viewer_id_ + "\"", 60),
       R"(["account \")" + viewer_id_ + R"(\" is a viewer, and viewers cannot be on call"])"},
  };
  // SCOPED_TRACE tags each failure with the case's label, since the loop body is the same for all
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Send("POST", kSchedules, c.body, key_);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 422"));
    EXPECT_EQ(ReplyBody(reply), R"({"error":"request could not be processed","errors":)" + c.error + "}\n");
  }
  // Truncated JSON is a parse failure (400), not a validation failure (422) with an errors list.
  EXPECT_THAT(Send("POST", kSchedules, "{\"name\":", key_), StartsWith("HTTP/1.1 400"));
  // None of the five refused creations left a schedule behind.
  EXPECT_EQ(ReplyBody(Send("GET", kSchedules, "", key_)), "{\"schedules\":[]}\n");

  // An edit is held to the same rules and leaves the schedule as it was.
  const std::string sid = MakeSchedule("primary", owner_id_);
  // Replacing the participants with a viewer breaks the same rule as in the creation cases.
  EXPECT_THAT(Send("PUT", Path(sid), ScheduleBody("primary", "\"" + viewer_id_ + "\"", 60), key_),
              StartsWith("HTTP/1.1 422"));
  // The refused edit kept the original one-day shift.
  EXPECT_THAT(ReplyBody(Send("GET", Path(sid), "", key_)), HasSubstr(R"("shift_minutes":1440)"));
}

TEST_P(OnCallRoutes, BadOverridesAreRefusedAndNothingIsStored) {
  const std::string sid = MakeSchedule("primary", owner_id_);
  // A start in the future, so these overrides do not change who is on call now.
  const std::int64_t start = 2'000'000'000;
  // 365 × 86,400 = 31,536,000 seconds, the longest span an override may cover.
  const std::int64_t year = 365 * 86400;

  // An override that ends when it starts is refused as a field error on ends_at (400), unlike the
  // 422 for a span that is too long.
  std::string empty_span = Send("POST", Path(sid) + "/overrides", OverrideBody(owner_id_, start, start), key_);
  EXPECT_THAT(empty_span, StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(ReplyBody(empty_span), StartsWith(R"({"error":"validation failed","fields":[{"field":"ends_at",)"));

  // One second over a year is refused.
  std::string too_long =
      Send("POST", Path(sid) + "/overrides", OverrideBody(owner_id_, start, start + year + 1), key_);
  EXPECT_THAT(too_long, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(too_long), "{\"error\":\"override cannot span more than 365 days\"}\n");

  std::string viewer = Send("POST", Path(sid) + "/overrides", OverrideBody(viewer_id_, start, start + 60), key_);
  EXPECT_THAT(viewer, StartsWith("HTTP/1.1 422"));
  EXPECT_THAT(ReplyBody(viewer), HasSubstr("is a viewer, and viewers cannot be on call"));

  // A schedule ID that matches nothing answers 404 before the override body is judged.
  std::string unknown = Send("POST", Path("0123") + "/overrides", OverrideBody(owner_id_, start, start + 60), key_);
  EXPECT_THAT(unknown, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(unknown), "{\"error\":\"unknown schedule\"}\n");
  // None of the four refused overrides was stored.
  EXPECT_EQ(ReplyBody(Overrides(sid)), "{\"overrides\":[]}\n");

  // Exactly a year is allowed.
  std::string year_long = Send("POST", Path(sid) + "/overrides", OverrideBody(owner_id_, start, start + year), key_);
  // start + year = 2,000,000,000 + 31,536,000 = 2,031,536,000, the ends_at expected in the listing
  // below.
  EXPECT_THAT(year_long, StartsWith("HTTP/1.1 201"));
  const std::string oid = CaptureInBody(year_long, R"re("id":"([0-9a-f]{32})")re");
  // The creation reply carries the new ID and nothing else.
  EXPECT_EQ(ReplyBody(year_long), R"({"id":")" + oid + "\"}\n");
  // created_by is the owner because the request went with key_.
  EXPECT_THAT(ReplyBody(Overrides(sid)),
              StartsWith(R"({"overrides":[{"id":")" + oid + R"(","account_id":")" + owner_id_ +
                         R"(","starts_at":2000000000,"ends_at":2031536000,"created_by":")" + owner_id_ + "\""));
}

// The responder may create and remove only overrides that name the responder; the owner may do
// both for anyone who may be paged.
TEST_P(OnCallRoutes, AResponderActsOnlyOnTheirOwnOverrides) {
  const std::string sid = MakeSchedule("primary", owner_id_);
  const std::int64_t start = 2'000'000'000;

  // A responder naming another account is refused with 403, not 422.
  std::string for_owner =
      Send("POST", Path(sid) + "/overrides", OverrideBody(owner_id_, start, start + 3600), responder_key_);
  EXPECT_THAT(for_owner, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(for_owner), "{\"error\":\"a responder may only take an override for themselves\"}\n");

  const std::string own = CaptureInBody(
      Send("POST", Path(sid) + "/overrides", OverrideBody(responder_id_, start, start + 3600), responder_key_),
      R"re("id":"([0-9a-f]{32})")re");
  ASSERT_FALSE(own.empty());
  // The owner may take one for anybody who may be paged.
  const std::string owners = CaptureInBody(
      Send("POST", Path(sid) + "/overrides", OverrideBody(owner_id_, start, start + 60), key_),
      R"re("id":"([0-9a-f]{32})")re");
  ASSERT_FALSE(owners.empty());

  // Deleting an override the responder did not take is forbidden even though it exists.
  std::string not_theirs = Send("DELETE", Path(sid) + "/overrides/" + owners, "", responder_key_);
  EXPECT_THAT(not_theirs, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(not_theirs), "{\"error\":\"a responder may only remove their own override\"}\n");
  // An override ID that matches nothing is answered as unknown rather than forbidden.
  std::string missing = Send("DELETE", Path(sid) + "/overrides/0123", "", responder_key_);
  EXPECT_EQ(ReplyBody(missing), "{\"error\":\"unknown override\"}\n");

  EXPECT_EQ(ReplyBody(Send("DELETE", Path(sid) + "/overrides/" + own, "", responder_key_)), "{\"deleted\":true}\n");
  EXPECT_EQ(ReplyBody(Send("DELETE", Path(sid) + "/overrides/" + owners, "", key_)), "{\"deleted\":true}\n");
  // Both removals took effect.
  EXPECT_EQ(ReplyBody(Overrides(sid)), "{\"overrides\":[]}\n");
}

// A rule's escalation names the schedule, so deletion and renaming are refused; an edit that keeps
// the name goes through.
TEST_P(OnCallRoutes, AScheduleARulePagesCannotBeRenamedOrDeleted) {
  const std::string sid = MakeSchedule("primary", owner_id_);
  // The escalation refers to the schedule by its name "primary", which is why a rename counts as
  // breaking the reference.
  ASSERT_THAT(Send("POST", "/v1/projects/web/rules",
                   R"({"name":"paging","match":{"min_level":1},"escalations":[{"after_minutes":1,)"
                   R"("schedules":["primary"]}]})",
                   key_),
              StartsWith("HTTP/1.1 201"));
  // Delete and rename get the same body, naming every rule that refers to the schedule both in the
  // message and as a list.
  const std::string refused =
      R"({"error":"store: oncall_schedule is referenced by rules: paging","rules":["paging"]})" "\n";

  std::string del = Send("DELETE", Path(sid), "", key_);
  EXPECT_THAT(del, StartsWith("HTTP/1.1 409"));
  EXPECT_EQ(ReplyBody(del), refused);
  std::string rename = Send("PUT", Path(sid), ScheduleBody("renamed", "\"" + owner_id_ + "\"", 1440), key_);
  EXPECT_THAT(rename, StartsWith("HTTP/1.1 409"));
  EXPECT_EQ(ReplyBody(rename), refused);
  // Same name, new participant and shift: the reference stays valid, so the edit is allowed.
  EXPECT_THAT(Send("PUT", Path(sid), ScheduleBody("primary", "\"" + responder_id_ + "\"", 60), key_),
              StartsWith("HTTP/1.1 200"));
  // The responder, now the only participant, is on call through the first layer.
  EXPECT_THAT(ReplyBody(Send("GET", Path(sid) + "/current", "", key_)),
              HasSubstr(R"("account_id":")" + responder_id_ + R"(","via":"layer 1","email":"responder@example.com")"));
}

// TEST_P cases run only through an instantiation, so without this line none of the tests above
// would run.
VN_INSTANTIATE_ENGINES(OnCallRoutes);

}  // namespace
}  // namespace vn::e2e
