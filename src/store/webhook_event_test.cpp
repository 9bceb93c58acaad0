/*
 * Pins the exact bytes EncodeWebhookEvent writes and checks that DecodeWebhookEvent reads them
 * back and rejects wrongly typed members. It also tables the two endpoint filter rules and the
 * reserved relay name check. The payload tests compare whole strings, so any change to key order,
 * omission or escaping fails them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/endpoints.h"

namespace vn::store {
namespace {

// Every member is non-empty and non-zero, so every optional key is written.
WebhookEvent fullEvent() {
  WebhookEvent ev;
  ev.Event = "alert.opened";
  ev.AlertID = "a1";
  ev.Project = "web";
  ev.Rule = "errors";
  ev.TemplateSHA256 = "h";
  ev.State = "firing";
  ev.Level = 3;
  ev.Count = 2;
  ev.EscalationLevel = 1;
  ev.Message = "db 1 down";
  ev.At = 1700000000;
  ev.Identity = "id";
  ev.Identifiers = {{"region", "eu"}, {"host", "db1"}};
  ev.PageAccounts = {"acc2", "acc1"};
  ev.Kind = "source_health";
  ev.Source = "db";
  ev.Incident = 7;
  ev.IncidentID = "inc1";
  return ev;
}

// Identifiers come out sorted by key, host before region, while page accounts keep the order they
// were given in.
TEST(WebhookEventTest, EveryKeyInOrder) {
  EXPECT_EQ(EncodeWebhookEvent(fullEvent()),
            R"({"event":"alert.opened","alert_id":"a1","project":"web","rule":"errors","template_sha256":"h",)"
            R"("state":"firing","level":3,"count":2,"escalation_level":1,"message":"db 1 down","at":1700000000,)"
            R"("identity":"id","identifiers":{"host":"db1","region":"eu"},"page_accounts":["acc2","acc1"],)"
            R"("kind":"source_health","source":"db","incident":7,"incident_id":"inc1"})");
}

TEST(WebhookEventTest, EmptyOptionalKeysAreLeftOut) {
  WebhookEvent ev;
  ev.Event = "alert.acked";
  ev.Kind = "event";
  // Zero integers and empty texts of the keys that are always written stay.
  EXPECT_EQ(EncodeWebhookEvent(ev),
            R"({"event":"alert.acked","alert_id":"","project":"","rule":"","template_sha256":"","state":"",)"
            R"("level":0,"count":0,"escalation_level":0,"message":"","at":0,"identity":"","kind":"event"})");
}

TEST(WebhookEventTest, HTMLAndLineSeparatorsAreEscaped) {
  WebhookEvent ev;
  ev.Message = "<b>a & b</b>\u2028x\u2029\n";
  ev.Identifiers = {{"<k>", "&"}};
  const std::string out = EncodeWebhookEvent(ev);
  EXPECT_NE(out.find(R"("message":"\u003cb\u003ea \u0026 b\u003c/b\u003e\u2028x\u2029\n")"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("identifiers":{"\u003ck\u003e":"\u0026"})"), std::string::npos) << out;
  // The encoded payload ends at the closing brace, with no newline after it.
  EXPECT_NE(out.back(), '\n');
}

TEST(WebhookEventTest, DecodeReadsWhatEncodeWrote) {
  const WebhookEvent full = fullEvent();
  EXPECT_EQ(DecodeWebhookEvent(EncodeWebhookEvent(full)), full);
  // Keys left out for empty or zero values decode back to those values, so the sparse event
  // compares equal too.
  WebhookEvent sparse;
  sparse.Event = "rule.muted";
  sparse.Message = "<&>";
  EXPECT_EQ(DecodeWebhookEvent(EncodeWebhookEvent(sparse)), sparse);
}

TEST(WebhookEventTest, DecodeTable) {
  struct Case {
    std::string payload;
    bool ok;
  };
  // Unknown keys are ignored and null members keep their zero value. Any of these rejects the
  // whole payload: a string where a number belongs, a fraction, a non-string map value, a
  // non-array list, a top-level non-object, or text after the document.
  const Case cases[] = {
      {R"({"event":"rule.muted","muted_by":"ann","muted_until":5})", true},  // extended keys ignored
      {R"({})", true},
      {R"({"level":null,"identifiers":null})", true},
      {R"([])", false},
      {R"("x")", false},
      {R"({"event":1})", false},
      {R"({"level":"3"})", false},
      {R"({"level":1.5})", false},
      {R"({"identifiers":{"a":1}})", false},
      {R"({"page_accounts":"a"})", false},
      {R"({"page_accounts":[1]})", false},
      {R"({"event":"a"} x)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(DecodeWebhookEvent(c.payload).has_value(), c.ok);
  }
  // A known key next to unknown ones is still read.
  EXPECT_EQ(DecodeWebhookEvent(R"({"event":"rule.muted","at":9,"muted_by":"ann"})")->At, 9);
}

TEST(FilterRulesTest, Table) {
  struct Case {
    std::string filter;
    std::string event;
    bool alert_rule;   // alertEventAdmitted
    bool notice_rule;  // ruleNoticeAdmitted
  };
  // An empty filter admits everything. Otherwise the alert rule needs an exact, case-sensitive
  // piece, while the notice rule also admits any event once one piece starts with alert. So alert.
  // and alert.* admit notices but no alert event, and the empty pieces from a stray comma match
  // nothing.
  const Case cases[] = {
      {"", "alert.acked", true, true},
      {"", "rule.muted", true, true},
      {"alert.opened,alert.resolved", "alert.resolved", true, true},
      {"alert.opened,alert.resolved", "alert.acked", false, true},
      // A blank after the comma is part of the name.
      {"alert.opened, alert.resolved", "alert.resolved", false, true},
      {"Alert.Resolved", "alert.resolved", false, false},
      {"alert.opened", "rule.muted", false, true},
      {"alert.opened", "maintenance.scheduled", false, true},
      {"rule.unmuted", "rule.muted", false, false},
      {"rule.unmuted", "rule.unmuted", true, true},
      {"rule.muted,", "rule.unmuted", false, false},
      {",", "alert.opened", false, false},
      {"alert.", "incident.alerts_resolved", false, true},
      {"alert.*", "alert.opened", false, true},
      {"incident.alerts_resolved", "incident.alerts_resolved", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.filter + "] " + c.event);
    EXPECT_EQ(alertEventAdmitted(c.filter, c.event), c.alert_rule);
    EXPECT_EQ(ruleNoticeAdmitted(c.filter, c.event), c.notice_rule);
  }
}

TEST(RelayNameTest, LooseRecognition) {
  EXPECT_EQ(kReservedRelayName.size(), 19u);
  struct Case {
    std::string name;
    bool reserved;
  };
  // Recognition ignores case, including Unicode case folding, and blanks around the name, tabs and
  // Unicode spaces included. It does not ignore inner changes: a doubled blank, a trailing period
  // or suffix, or a look-alike letter that does not fold to r.
  const Case cases[] = {
      {std::string(kReservedRelayName), true},
      {"VIGILNEST.COM RELAY", true},
      {"  Vigilnest.com Relay\t", true},
      {"\u00a0vigilnest.com relay\u3000", true},
      {"vigilnest.com \u0280elay", false},
      {"vigilnest.com relay.", false},
      {"vigilnest.com  relay", false},
      {"vigilnest.com relay2", false},
      {"", false},
      // Case folding beyond ASCII: the long s folds to "s", so a look-alike
      // built from it is refused too.
      {"vigilne\u017Ft.com relay", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsReservedRelayName(c.name), c.reserved);
  }
}

TEST(RelayNameTest, ErrorTexts) {
  // The messages carry the store: prefix and are compared exactly.
  EXPECT_STREQ(ErrRelayManaged.what(), "store: managed by /v1/relay");
  EXPECT_STREQ(ErrRelayNameReserved.what(), "store: name is reserved for the relay");
}

}  // namespace
}  // namespace vn::store
