// The acknowledge and resolve routes through the whole chain, on both
// engines, with alerts written straight into the tenant's store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "server/alert_handlers_test_fixture.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds two readers on top of the alert routes fixture so tests can check what was really stored,
// not only what the reply says.
class AlertTransitionRoutesTest : public AlertRoutesTest {
 protected:
  // Reads the state column straight from the tenant's store; StoreText takes and drops a lease for
  // that one query.
  std::string State(const std::string& id) { return StoreText("SELECT state FROM alerts WHERE id = '" + id + "'"); }
  // A missing key gives the marker "<absent>", so a failed check prints a readable value instead
  // of dereferencing null.
  static std::string Text(const base::JsonValue& doc, std::string_view key) {
    const base::JsonValue* v = doc.Find(key);
    return v == nullptr ? "<absent>" : std::string(v->Text());
  }
};

// The alert starts at seq 4. The first ack moves it to acked at 5. A second ack changes nothing.
// Resolve moves it to 6, and after that neither an ack nor another resolve changes the state or
// the seq.
TEST_P(AlertTransitionRoutesTest, EachTransitionAnswersTheAlertAndIsAuditedEvenWhenNothingChanged) {
  InsertAlert({.id = "a1", .seq = 4, .page_accounts = std::string(R"(["acc1"])")});
  struct Step {
    const char* action;
    const char* want_state;
    std::int64_t want_seq;
  };
  const Step steps[] = {
      {"ack", "acked", 5},  {"ack", "acked", 5},  // an acknowledged alert answers unchanged
      {"resolve", "resolved", 6}, {"ack", "resolved", 6}, {"resolve", "resolved", 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.action) + " to " + s.want_state);
    vn::testing::Reply reply = Call("POST", std::string("/v1/alerts/a1/") + s.action);
    // ASSERT stops this step before Parse when the reply is an error body.
    ASSERT_EQ(reply.status, 200) << reply.body;
    base::JsonValue doc = Parse(reply);
    EXPECT_EQ(Text(doc, "id"), "a1");
    EXPECT_EQ(Text(doc, "state"), s.want_state);
    EXPECT_EQ(Text(doc, "updated_seq"), std::to_string(s.want_seq));
    // The row was inserted with page_accounts ["acc1"], yet no reply carries the field, not even
    // the first.
    EXPECT_EQ(doc.Find("page_accounts"), nullptr) << "emptied by the first transition";
    EXPECT_EQ(doc.Find("incident"), nullptr);
  }
  // Every call is audited, including the ones that changed nothing: acks at steps 1, 2 and 4 make
  // 3, and resolves at steps 3 and 5 make 2.
  EXPECT_EQ(Audits(tid_, "alert.ack"), 3);
  EXPECT_EQ(Audits(tid_, "alert.resolve"), 2);
  // The audit detail is the alert ID.
  EXPECT_EQ(AuditDetail(tid_, "alert.ack"), "a1");
}

TEST_P(AlertTransitionRoutesTest, UnknownAlertIs404WithoutAudit) {
  for (const char* action : {"ack", "resolve"}) {
    vn::testing::Reply reply = Call("POST", std::string("/v1/alerts/nope/") + action);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, Error("unknown alert"));
  }
  // A 404 writes no audit entry for either action.
  EXPECT_EQ(Audits(tid_, "alert.ack") + Audits(tid_, "alert.resolve"), 0);
}

TEST_P(AlertTransitionRoutesTest, ResolveBodyIsBoundedAndRefusedBeforeAnyChange) {
  InsertAlert({.id = "a1"});
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the start of the answer
  };
  const std::vector<Case> cases = {
      {"cause too long", R"({"cause":")" + std::string(2001, 'c') + R"("})",
       R"({"error":"validation failed","fields":[{"field":"cause","rule":"valuesize")"},
      {"fix too long in bytes", R"({"fix":")" + std::string(1001, 'x') + std::string(500, 'y') + "\\u00e9\\u00e9" +
                                    std::string(496, 'z') + R"("})",
       R"({"error":"validation failed","fields":[{"field":"fix","rule":"valuesize")"},
      {"malformed", R"({"cause":)", R"({"error":"malformed JSON body"})"},
      {"trailing data", R"({"cause":"x"} {})", R"({"error":"unexpected data after JSON body"})"},
      {"cause not a text", R"({"cause":3})", R"({"error":"malformed JSON body"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Call("POST", "/v1/alerts/a1/resolve", c.body);
    EXPECT_EQ(reply.status, 400);
    // Only the start is compared, because a validation answer goes on with more of the field's
    // details.
    EXPECT_THAT(reply.body, StartsWith(c.want));
    // Each refusal comes before any change, so the alert stays firing.
    EXPECT_EQ(State("a1"), "firing");
  }
  EXPECT_EQ(Audits(tid_, "alert.resolve"), 0);
  // 2000 bytes exactly, counted in bytes: 1000 two-byte characters.
  std::string cause;
  // 1000 escapes are 6000 bytes of JSON text but exactly 2000 decoded bytes, so this shows the
  // limit counts decoded bytes and lets the limit itself through.
  for (int i = 0; i < 1000; ++i) cause += "\\u00e9";
  vn::testing::Reply resolved = Call("POST", "/v1/alerts/a1/resolve", R"({"cause":")" + cause + R"(","fix":"f"})");
  EXPECT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(State("a1"), "resolved");
}

// The request is built by hand because Call would declare a body length; without one the server
// must not read the body at all.
TEST_P(AlertTransitionRoutesTest, ResolveWithoutADeclaredBodyReadsNone) {
  InsertAlert({.id = "a1"});
  // Handler() builds handler_, which this test then calls directly.
  Handler();
  http::Request r;
  r.SetMethod("POST");
  ASSERT_TRUE(r.SetTarget("/v1/alerts/a1/resolve"));
  r.SetHost("localhost");
  r.MutableHeader().Add("Authorization", "Bearer " + key_);
  r.SetBody("not json at all");  // no declared length: never looked at
  vn::testing::Recorder w;
  handler_(w, r);
  vn::testing::Reply reply = w.Take();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(State("a1"), "resolved");
}

TEST_P(AlertTransitionRoutesTest, RolesAndProjectGrantsDecideWhoMayAct) {
  InsertAlert({.id = "w1", .project = "web"});
  InsertAlert({.id = "p1", .project = "api"});
  // The second key belongs to a member whose access is limited to the project "web".
  const std::string viewer = MemberKey("viewer", "viewer");
  const std::string web_responder = MemberKey("limited", "admin", {"web"}, "responder");
  struct Case {
    const char* name;
    std::string key, target;
    int status;
    const char* error;  // null: the alert's answer
  };
  // The viewer is refused on role before any lookup. The limited member gets the same 404 for
  // another project's alert as for one that does not exist, so other projects' alerts cannot be
  // probed.
  const std::vector<Case> cases = {
      {"viewer acks", viewer, "/v1/alerts/w1/ack", 403, "responder role or above required"},
      {"viewer resolves", viewer, "/v1/alerts/w1/resolve", 403, "responder role or above required"},
      {"limited, other project", web_responder, "/v1/alerts/p1/ack", 404, "unknown alert"},
      {"limited, no such alert", web_responder, "/v1/alerts/zz/resolve", 404, "unknown alert"},
      {"limited, granted project", web_responder, "/v1/alerts/w1/ack", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Call("POST", c.target, "", c.key);
    EXPECT_EQ(reply.status, c.status);
    if (c.error != nullptr) {
      EXPECT_EQ(reply.body, Error(c.error));
    }
  }
  // Of all the cases, only the granted ack changed anything.
  EXPECT_EQ(State("w1"), "acked");
  EXPECT_EQ(State("p1"), "firing");
}

TEST_P(AlertTransitionRoutesTest, StorageFailureIs500AndChangesNothing) {
  InsertAlert({.id = "a1"});
  {
    // The lease lives only inside this block, so it is released before the request acquires the
    // store again.
    control::Lease lease = manager_->Acquire(tid_);
    // From here on the store refuses the update that would set state to 'acked', so the handler's
    // write fails.
    vn::testing::RefuseUpdate(lease.Store().DB(), IsPostgres(), "alerts", "state", "'acked'");
  }
  vn::testing::LogCapture logs;
  vn::testing::Reply reply = Call("POST", "/v1/alerts/a1/ack");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Error("storage failure"));
  // The failure is logged with the action name, even though the client only sees the generic
  // "storage failure".
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("alert.ack")));
  EXPECT_EQ(State("a1"), "firing");
  // A failed write leaves the state unchanged and writes no audit entry.
  EXPECT_EQ(Audits(tid_, "alert.ack"), 0);
}

// Runs every test above once per storage engine.
VN_INSTANTIATE_ENGINES(AlertTransitionRoutesTest);

}  // namespace
}  // namespace vn::server
