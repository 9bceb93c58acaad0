/*
 * Tests the store's webhook delivery queue, once for each storage engine that
 * VN_INSTANTIATE_ENGINES supplies. Alert events and notices become one pending row per endpoint
 * that admits them. DueDeliveries hands rows out oldest first, keeping each alert's order per
 * endpoint and attaching the endpoint's decoded config. Settlements, single or batched, move rows
 * to delivered, pending or dropped while counting each endpoint's failure streak and switching it
 * off at a threshold. Each test writes rows through store calls or raw SQL and then reads the
 * tables back, so column values, order and counts are pinned, not only return values.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "credential/sealing.h"
#include "store/maintenance.h"
#include "store/mutes.h"
#include "store/outbound_test_fixture.h"
#include "store/sealing.h"
#include "store/store_test_peer.h"
#include "testing/alert_rows.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::store {
namespace deliveries_test {

// Every time in the file is an offset from kNow, so "due", "backing off" and "not yet due" are
// relative to it. It is the fixture's own clock, so rows the fixture builds share it.
constexpr std::int64_t kNow = kOutNow;

// Adds small helpers over the shared outbound fixture: queue events, read single columns of an
// endpoint or delivery row back, and claim then settle whatever is due.
class DeliveriesTest : public OutboundStoreTest {
 protected:
  // Calls the store's internal enqueue through the test peer inside its own transaction and
  // commits it, so later queries see the rows. Each row is stamped with kNow as its creation and
  // due time.
  void Enqueue(const std::vector<std::string>& ids, const std::string& event) {
    dialect::Tx tx = store_->DB().Begin();
    StoreTestPeer::enqueueForAlerts(*store_, tx, ids, event, kNow);
    tx.Commit();
  }
  // Mutes rule 'errors' of project 'web' for an hour past kNow. Alerts made by InsertAlert with
  // default fields carry that project and rule, as the payload bytes in AlertPayloadBytes show, so
  // they fall under the mute.
  void MuteErrors() {
    Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES ('web', 'errors', ?, '', 1)",
         {kNow + 3600});
  }
  // consecutive_failures is the endpoint's streak: failed and slow settlements raise it, and a
  // plain delivery or a partial retry clears it.
  std::int64_t Streak(const std::string& endpoint) {
    return Int("SELECT consecutive_failures FROM webhook_endpoints WHERE id = ?", {endpoint});
  }
  // The column is stored as an integer, so only exactly 1 counts as switched on.
  bool Enabled(const std::string& endpoint) {
    return Int("SELECT enabled FROM webhook_endpoints WHERE id = ?", {endpoint}) == 1;
  }
  std::string Status(const std::string& delivery) {
    return Text("SELECT status FROM deliveries WHERE id = ?", {delivery});
  }
  // A lease of 0 holds nothing, so asking twice answers the same rows again; the ordering test
  // relies on this when it probes due times without settling.
  std::vector<std::string> DueIDs(std::int64_t now, std::int64_t limit = 100) {
    std::vector<std::string> out;
    for (const DueDelivery& d : store_->DueDeliveries(now, limit, /*lease=*/0)) out.push_back(d.ID);
    return out;
  }
  // Claims the rows due at `now` and settles them delivered; answers their
  // IDs in the order claimed.
  std::vector<std::string> DeliverDue(std::int64_t now) {
    std::vector<std::string> out;
    std::vector<Settlement> settled;
    for (const DueDelivery& d : store_->DueDeliveries(now, 100, /*lease=*/0)) {
      out.push_back(d.ID);
      // Each settlement passes back the Claim that the same DueDeliveries call answered for that
      // row.
      settled.push_back({.kind = Settle::kDelivered, .delivery_id = d.ID, .endpoint_id = d.EndpointID,
                         .claim = d.Claim});
    }
    // All claimed rows are settled in one batch, so the next call sees every one of them
    // delivered, and rows that were waiting behind them become due.
    store_->SettleDeliveries(settled);
    return out;
  }
  // `ids` in the order DueIDs answers rows due at one time: by ID.
  static std::vector<std::string> sortedIDs(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Pins the exact payload bytes. The keys follow a fixed order, and the identifiers object is
// written with its keys sorted: "host" comes before "region" although it was stored second. An
// empty identifiers column and an empty page-accounts array leave their keys out entirely. An
// alert with no extra fields (a3) gets the same head as the others.
TEST_P(DeliveriesTest, AlertPayloadBytes) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  vn::testing::InsertAlert(store_->DB(), {.id = "a1",
                                          .identifiers = R"({"region":"eu","host":"db1"})",
                                          .page_accounts = R"(["acc1","acc2"])"});
  vn::testing::InsertAlert(store_->DB(), {.id = "a2", .identifiers = "", .page_accounts = "[]"});
  vn::testing::InsertAlert(store_->DB(), {.id = "a3"});
  // An origin row of kind 'source_health' for a3 replaces the tail "kind":"event" with that kind
  // plus the source name.
  Exec("INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES ('a3', 'web', 'errors', 'db', "
       "'source_health')");
  Enqueue({"a1", "a2", "a3"}, "alert.opened");
  const std::string head =
      R"({"event":"alert.opened","alert_id":"%s","project":"web","rule":"errors","template_sha256":"h",)"
      R"("state":"firing","level":3,"count":2,"escalation_level":0,"message":"db 1 down","at":1700000000,)"
      R"("identity":"h",)";
  // Puts the alert ID into the head's %s placeholder and appends the keys that differ per alert,
  // so the three expected strings share one head.
  auto with = [&](const std::string& id, const std::string& tail) {
    std::string h = head;
    h.replace(h.find("%s"), 2, id);
    return h + tail;
  };
  EXPECT_EQ(Payloads(e, "alert.opened"),
            (std::vector<std::string>{
                with("a1", R"("identifiers":{"host":"db1","region":"eu"},"page_accounts":["acc1","acc2"],)"
                           R"("kind":"event"})"),
                with("a2", R"("kind":"event"})"),
                with("a3", R"("kind":"source_health","source":"db"})"),
            }));
  // Every freshly queued row starts pending with zero attempts and no error, and it is due at
  // once: next_attempt_at equals created_at equals kNow.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE endpoint_id = ? AND status = 'pending' AND attempts = 0 "
                "AND next_attempt_at = ? AND created_at = ? AND last_error IS NULL",
                {e, kNow, kNow}),
            3);
  // Only a3's payload carries the origin kind, so exactly one row matches the pattern.
  EXPECT_EQ(Text("SELECT alert_id FROM deliveries WHERE payload LIKE '%source_health%'"), "a3");
}

// One resolved and one acked event meet seven endpoints. Picky's event list names resolved but not
// acked. Spaced's list has a blank after the comma, and its entries are not trimmed, so "
// alert.resolved" does not match. Off is disabled and other belongs to project 'api'.
TEST_P(DeliveriesTest, EveryAdmittingEndpointGetsTheSameBytes) {
  const std::string plain = InsertEndpoint("web", "webhook", "");
  const std::string slack = InsertEndpoint("web", "slack", "chat");
  const std::string relay = InsertRelayRow("web");
  const std::string picky = InsertEndpoint("web", "webhook", "", "alert.opened,alert.resolved");
  const std::string spaced = InsertEndpoint("web", "webhook", "", "alert.opened, alert.resolved");
  const std::string off = InsertEndpoint("web", "webhook", "", "", 1, false);
  const std::string other = InsertEndpoint("api", "webhook", "");
  vn::testing::InsertAlert(store_->DB(), {.id = "a1"});
  Enqueue({"a1"}, "alert.resolved");
  Enqueue({"a1"}, "alert.acked");
  // The plain endpoint's single payload is the reference that every other admitting endpoint must
  // match byte for byte.
  const std::vector<std::string> resolved = Payloads(plain, "alert.resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(Payloads(slack, "alert.resolved"), resolved);
  EXPECT_EQ(Payloads(relay, "alert.resolved"), resolved);
  EXPECT_EQ(Payloads(picky, "alert.resolved"), resolved);
  EXPECT_TRUE(Payloads(picky, "alert.acked").empty());
  EXPECT_TRUE(Payloads(spaced, "alert.resolved").empty());
  EXPECT_TRUE(Payloads(off, "alert.resolved").empty());
  EXPECT_TRUE(Payloads(other, "alert.resolved").empty());
  // Resolved reaches plain, slack, relay and picky, which makes 4 rows. Acked reaches plain, slack
  // and relay, but not picky, which makes 3 rows. That gives 7 in all.
  EXPECT_EQ(DeliveryCount(), 4 + 3);
}

// An unknown alert ID among the queued ones writes no row and does not stop the others. Rows
// follow each alert's project: 'web' gets w1 and w2, and 'api' gets x1.
TEST_P(DeliveriesTest, ManyAlertsOfTwoProjects) {
  const std::string web = InsertEndpoint("web", "webhook", "");
  const std::string api = InsertEndpoint("api", "webhook", "");
  vn::testing::InsertAlert(store_->DB(), {.id = "w1"});
  vn::testing::InsertAlert(store_->DB(), {.id = "x1", .project = "api"});
  vn::testing::InsertAlert(store_->DB(), {.id = "w2"});
  Enqueue({"w1", "x1", "no-such-alert", "w2"}, "alert.escalated");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE endpoint_id = ?", {web}), 2);
  EXPECT_EQ(Text("SELECT alert_id FROM deliveries WHERE endpoint_id = ?", {api}), "x1");
}

TEST_P(DeliveriesTest, MutedAlertsWriteNothingButTheGateStillRuns) {
  // A project without endpoints: the hold is still recorded.
  MuteErrors();
  vn::testing::InsertAlert(store_->DB(), {.id = "a1"});
  Enqueue({"a1"}, "alert.opened");
  // The muted_alerts row shows that the mute check ran and recorded the hold, even though there
  // was no endpoint to write to.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM muted_alerts WHERE alert_id = 'a1'"), 1);
  // With an endpoint: the held alert's events write nothing.
  InsertEndpoint("web", "webhook", "");
  Enqueue({"a1"}, "alert.bumped");
  EXPECT_EQ(DeliveryCount(), 0);
}

// A page-accounts column that is not JSON makes the enqueue throw out of the peer call rather than
// skipping the alert. The transaction is never committed.
TEST_P(DeliveriesTest, AStoredColumnThatDoesNotDecodeFailsTheChange) {
  InsertEndpoint("web", "webhook", "");
  vn::testing::InsertAlert(store_->DB(), {.id = "a1", .page_accounts = "not json"});
  dialect::Tx tx = store_->DB().Begin();
  EXPECT_ANY_THROW(StoreTestPeer::enqueueForAlerts(*store_, tx, {"a1"}, "alert.opened", kNow));
}

// Ingest opens the alert, and Ack and Resolve follow one second apart each. Every step queues its
// own event for the endpoint, all tied to the same alert ID.
TEST_P(DeliveriesTest, AlertsThroughTheIngestPath) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  const SourceIdentity db{"web", "db", false};
  store_->Ingest(db, "disk full", 500, {}, {}, kNow);
  const std::string id = Text("SELECT id FROM alerts");
  ASSERT_TRUE(store_->Ack(id, kNow + 1).has_value());
  ASSERT_TRUE(store_->Resolve(id, kNow + 2).has_value());
  std::vector<std::string> events;
  for (const dialect::Row& r :
       store_->DB().Query("SELECT event, alert_id FROM deliveries WHERE endpoint_id = ? ORDER BY created_at", {e})) {
    events.push_back(r.Text(0));
    EXPECT_EQ(r.Text(1), id);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"alert.opened", "alert.acked", "alert.resolved"}));
  // The decoded resolved event reports the alert's state after the step, and the time of the
  // Resolve call (kNow + 2), not the time the alert opened.
  const std::optional<WebhookEvent> resolved = DecodeWebhookEvent(Payloads(e, "alert.resolved").at(0));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->State, "resolved");
  EXPECT_EQ(resolved->At, kNow + 2);
}

// Row IDs must sort in queue order even when many rows share a second. The IDs are 32 lowercase
// hex characters, they strictly rise when the rows are read in ID order, and queue_seq rises with
// them.
TEST_P(DeliveriesTest, RowIDsRiseInTheOrderTheRowsAreQueued) {
  // Forty announcements of one alert over two seconds: the opening and its
  // bumps, whose counts give the order they were queued in.
  const std::string e = InsertEndpoint("web", "webhook", "");
  const SourceIdentity db{"web", "db", false};
  // Integer division makes i from 0 to 19 ingest at kNow and i from 20 to 39 at kNow + 1. Twenty
  // rows share each creation time, and only the ID and queue_seq keep their order.
  for (int i = 0; i < 40; ++i) store_->Ingest(db, "disk full", 500, {}, {}, kNow + i / 20);
  std::vector<std::int64_t> counts;
  std::string last;
  std::int64_t last_seq = 0;
  for (const dialect::Row& r : store_->DB().Query(
           "SELECT id, payload, queue_seq FROM deliveries WHERE endpoint_id = ? ORDER BY id", {e})) {
    const std::string id = r.Text(0);
    // Exactly 32 characters, all of them lowercase hex digits.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_LT(last, id);
    last = id;
    // The alert's place in the order of its events rises with them.
    EXPECT_LT(last_seq, r.Int(2));
    last_seq = r.Int(2);
    const std::optional<WebhookEvent> ev = DecodeWebhookEvent(r.Text(1));
    ASSERT_TRUE(ev.has_value());
    counts.push_back(ev->Count);
  }
  // The first ingest opens the alert with count 1 and each repeat bumps it, so the expected counts
  // are 1 through 40 in queue order.
  std::vector<std::int64_t> queued(40);
  for (int i = 0; i < 40; ++i) queued[i] = i + 1;
  EXPECT_EQ(counts, queued);
}

// A rule-mute notice goes to plain and slack. Slack's list names only alert.opened and still
// admits it. Telegram's list names rule.unmuted, and that keeps rule.muted out. Push (apns), the
// relay row and the disabled endpoint get nothing.
TEST_P(DeliveriesTest, NoticesSkipPushAndRelayAndUseRuleB) {
  const std::string plain = InsertEndpoint("web", "webhook", "");
  const std::string slack = InsertEndpoint("web", "slack", "chat", "alert.opened");
  const std::string unmutes = InsertEndpoint("web", "telegram", "t", "rule.unmuted");
  const std::string apns = InsertEndpoint("web", "apns", "phones");
  const std::string relay = InsertRelayRow("web");
  const std::string off = InsertEndpoint("web", "webhook", "", "", 1, false);
  // Mutes rule 'errors' until kNow + 60, on behalf of account acc_1, under the name "ann". The
  // call queues the rule.muted notice as it goes.
  ASSERT_TRUE(store_->SetRuleMute("web", "errors", kNow + 60, "acc_1", "ann", kNow).has_value());
  const std::vector<std::string> muted = Payloads(plain, "rule.muted");
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_EQ(Payloads(slack, "rule.muted"), muted);
  EXPECT_TRUE(Payloads(unmutes, "rule.muted").empty());
  EXPECT_TRUE(Payloads(apns, "rule.muted").empty());
  EXPECT_TRUE(Payloads(relay, "rule.muted").empty());
  EXPECT_TRUE(Payloads(off, "rule.muted").empty());
  // A notice belongs to no alert, so its row's alert_id is the empty string.
  EXPECT_EQ(Text("SELECT alert_id FROM deliveries WHERE endpoint_id = ?", {plain}), "");
  // The notice reads as an alert event with its own keys after.
  const std::optional<WebhookEvent> ev = DecodeWebhookEvent(muted[0]);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Kind, "rule");
  EXPECT_EQ(ev->Rule, "errors");
  // The notice's own keys (who muted it and until when) follow "kind":"rule" after the shared
  // alert-shaped head.
  EXPECT_NE(muted[0].find(R"("kind":"rule","muted_by":"ann","muted_until":)"), std::string::npos) << muted[0];
}

// A maintenance notice reaches only the endpoint whose list names it. The discord endpoint names
// another notice and gets nothing, and the relay row gets no notice at all.
TEST_P(DeliveriesTest, MaintenanceNoticesReachTheTeamsChannels) {
  const std::string plain = InsertEndpoint("web", "webhook", "", "maintenance.scheduled");
  InsertEndpoint("web", "discord", "d", "maintenance.cancelled");  // another notice only
  InsertRelayRow("web");                                            // never a notice
  MaintenanceWindow w;
  w.name = "upgrade";
  w.timezone = "UTC";
  w.starts_at = "2023-11-15T01:00";
  w.ends_at = "2023-11-15T03:00";
  // The window is announced at kNow; that time, not the window's start, becomes the payload's
  // "at".
  store_->AnnounceMaintenance("web", kMaintenanceScheduled, w, "ann", kNow);
  const std::vector<std::string> sent = Payloads(plain, "maintenance.scheduled");
  ASSERT_EQ(sent.size(), 1u);
  // Like a rule notice, a maintenance notice keeps the alert-shaped head with an empty alert_id
  // and rule.
  EXPECT_TRUE(sent[0].starts_with(R"({"event":"maintenance.scheduled","alert_id":"","project":"web","rule":"",)"))
      << sent[0];
  EXPECT_NE(sent[0].find(R"("kind":"maintenance","window":"upgrade","by":"ann","starts_at":)"), std::string::npos)
      << sent[0];
  EXPECT_EQ(DecodeWebhookEvent(sent[0])->At, kNow);
  EXPECT_EQ(DeliveryCount(), 1);
}

// Due rows come back oldest first across endpoints: relay at -30, upper at -20, chat at -10, then
// plain at -1. A row due at +1 is left out, and so are settled rows even when they are older.
TEST_P(DeliveriesTest, DueRowsAndTheirEndpoints) {
  const std::string plain = InsertEndpoint("web", "webhook", "");
  const std::string relay = InsertRelayRow("web");
  // A look-alike name is not the relay row.
  const std::string upper = InsertEndpoint("web", "webhook", "VIGILNEST.COM RELAY");
  const std::string slack = InsertEndpoint("web", "slack", "chat");
  Exec("UPDATE webhook_endpoints SET config_json = '{\"webhook_url\":\"https://hooks.slack.com/x\"}' WHERE id = ?",
       {slack});
  const std::string late = InsertDelivery(plain, kNow - 1);
  const std::string early = InsertDelivery(relay, kNow - 30);
  const std::string mid = InsertDelivery(upper, kNow - 20);
  const std::string chat = InsertDelivery(slack, kNow - 10);
  InsertDelivery(plain, kNow + 1);                     // not yet due
  InsertDelivery(plain, kNow - 50, "delivered", 1);    // settled
  InsertDelivery(plain, kNow - 50, "dropped", 3);      // settled
  const std::vector<DueDelivery> due = store_->DueDeliveries(kNow, 100, /*lease=*/0);
  ASSERT_EQ(due.size(), 4u);
  EXPECT_EQ(due[0].ID, early);
  EXPECT_TRUE(due[0].Relay);
  EXPECT_EQ(due[1].ID, mid);
  EXPECT_FALSE(due[1].Relay);
  EXPECT_EQ(due[2].ID, chat);
  EXPECT_EQ(due[2].Type, "slack");
  // Slack's config_json carries only webhook_url, so it lands in the config's last field and
  // leaves the others empty.
  EXPECT_EQ(due[2].Config, (IntegrationConfig{"", "", "", "", "https://hooks.slack.com/x"}));
  EXPECT_EQ(due[3].ID, late);
  EXPECT_EQ(due[3].Type, "webhook");
  // The fixture gives each plain webhook a URL ending in its own endpoint ID.
  EXPECT_EQ(due[3].Config.URL, "https://hooks.example.com/" + plain);
  EXPECT_EQ(due[3].Event, "alert.opened");
  EXPECT_EQ(due[3].Payload, "{}");
  EXPECT_FALSE(due[3].ConfigErr.has_value());
  // With a limit of 2, the answer stops after the two oldest due rows, in the same order.
  EXPECT_EQ(DueIDs(kNow, 2), (std::vector<std::string>{early, mid}));
}

// Disabling an endpoint stops new rows for it (the count stays at 1 after the bump) and hides its
// pending row from DueDeliveries. Switching it on again makes that row due again.
TEST_P(DeliveriesTest, ADisabledEndpointsRowsWaitUntilItIsEnabled) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  vn::testing::InsertAlert(store_->DB(), {.id = "a1"});
  Enqueue({"a1"}, "alert.opened");
  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, false));
  Enqueue({"a1"}, "alert.bumped");
  EXPECT_EQ(DeliveryCount(), 1);
  EXPECT_TRUE(DueIDs(kNow).empty());
  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, true));
  EXPECT_EQ(DueIDs(kNow).size(), 1u);
}

// With a secret key set, CreateWebhookEndpoint stores each signing secret sealed. DueDeliveries
// still answers rows whose config cannot be opened, with the error in ConfigErr and an empty
// config, rather than skipping them.
TEST_P(DeliveriesTest, UnopenableCredentialsTravelAsConfigErr) {
  store_->SetSecretKey(kOutKey);
  const std::string a = store_->CreateWebhookEndpoint("web", "https://a.example.com", "whsec_a", "", kNow);
  const std::string b = store_->CreateWebhookEndpoint("web", "https://b.example.com", "whsec_b", "", kNow);
  const std::string chat = InsertEndpoint("web", "telegram", "t");
  // A number where the token text is expected fails to decode, so the telegram row carries a
  // ConfigErr too.
  Exec("UPDATE webhook_endpoints SET config_json = '{\"token\":1}' WHERE id = ?", {chat});
  // A secret copied to another row does not open there.
  Exec("UPDATE webhook_endpoints SET secret = (SELECT secret FROM webhook_endpoints WHERE id = ?) WHERE id = ?",
       {a, b});
  InsertDelivery(a, kNow - 3);
  InsertDelivery(b, kNow - 2);
  InsertDelivery(chat, kNow - 1);
  const std::vector<DueDelivery> due = store_->DueDeliveries(kNow, 100, /*lease=*/0);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_FALSE(due[0].ConfigErr.has_value());
  // Hook builds the expected config for a plain webhook from its URL and secret.
  EXPECT_EQ(due[0].Config, Hook("https://a.example.com", "whsec_a"));
  ASSERT_TRUE(due[1].ConfigErr.has_value());
  EXPECT_TRUE(due[1].ConfigErr->Is(credential::errSealedAuth)) << due[1].ConfigErr->what();
  EXPECT_EQ(due[1].Config, IntegrationConfig{});
  EXPECT_TRUE(due[2].ConfigErr.has_value());
  EXPECT_EQ(due[2].Config, IntegrationConfig{});
}

// The MarkFailed arguments are: the row, its endpoint, the error, the break threshold, the next
// attempt time, now, and the attempt bound. It answers true only for the failure that switches the
// endpoint off. Nine failures leave the streak at 9 and the endpoint on; the tenth reaches the
// threshold of 10.
TEST_P(DeliveriesTest, FailuresBreakTheEndpointAtTheThreshold) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  const std::string d = InsertDelivery(e, kNow);
  for (int i = 1; i <= 9; ++i) {
    EXPECT_FALSE(store_->MarkFailed(d, e, "webhook: status 500", 10, kNow + i, kNow, 0)) << i;
  }
  EXPECT_EQ(Streak(e), 9);
  EXPECT_TRUE(Enabled(e));
  // The breaking failure also records its error and the now it was given (kNow + 5) on the
  // endpoint.
  EXPECT_TRUE(store_->MarkFailed(d, e, "webhook: status 502", 10, kNow + 60, kNow + 5, 0));
  EXPECT_FALSE(Enabled(e));
  EXPECT_EQ(Text("SELECT last_error FROM webhook_endpoints WHERE id = ?", {e}), "webhook: status 502");
  EXPECT_EQ(Int("SELECT last_error_at FROM webhook_endpoints WHERE id = ?", {e}), kNow + 5);
  // The row stays pending without a bound.
  EXPECT_EQ(Status(d), "pending");
  // An attempt bound of 0 means no bound, so ten failures leave the row pending with 10 attempts,
  // due at the last next-attempt time.
  EXPECT_EQ(Int("SELECT attempts FROM deliveries WHERE id = ?", {d}), 10);
  EXPECT_EQ(Int("SELECT next_attempt_at FROM deliveries WHERE id = ?", {d}), kNow + 60);
  EXPECT_EQ(Text("SELECT last_error FROM deliveries WHERE id = ?", {d}), "webhook: status 502");
  // Enabling by hand clears the streak; disabling keeps it.
  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, true));
  EXPECT_EQ(Streak(e), 0);
  EXPECT_TRUE(Int("SELECT COUNT(*) FROM webhook_endpoints WHERE id = ? AND last_error IS NULL AND "
                  "last_error_at IS NULL",
                  {e}) == 1);
  // A failure after re-enabling starts a new streak at 1, and disabling by hand afterwards keeps
  // that count.
  store_->MarkFailed(d, e, "x", 10, kNow, kNow, 0);
  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, false));
  EXPECT_EQ(Streak(e), 1);
}

// A failure drops the row when its attempts, counting this one, reach the bound. 23 + 1 = 24 < 25
// stays pending, while 24 + 1 = 25 and 30 + 1 are dropped. A bound of 0 or below never drops, and
// 0 + 1 = 1 against a bound of 1 drops. The threshold of 1000 keeps the endpoint on throughout.
TEST_P(DeliveriesTest, ARowIsDroppedAtTheAttemptBound) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  // One failure setting: the row's attempts before the call, the bound passed in, and the status
  // expected after it.
  struct Case {
    std::int64_t attempts_before;
    std::int64_t max_attempts;
    std::string status;
  };
  const Case cases[] = {
      {23, 25, "pending"}, {24, 25, "dropped"}, {30, 25, "dropped"}, {100, 0, "pending"}, {100, -1, "pending"},
      {0, 1, "dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempts_before << " of " << c.max_attempts);
    const std::string d = InsertDelivery(e, kNow, "pending", c.attempts_before);
    EXPECT_FALSE(store_->MarkFailed(d, e, "webhook: status 400", 1000, kNow + 3600, kNow, c.max_attempts));
    EXPECT_EQ(Status(d), c.status);
    EXPECT_EQ(Int("SELECT attempts FROM deliveries WHERE id = ?", {d}), c.attempts_before + 1);
    EXPECT_EQ(Text("SELECT last_error FROM deliveries WHERE id = ?", {d}), "webhook: status 400");
  }
  // Every drop was still charged to the endpoint.
  EXPECT_EQ(Streak(e), 6);
  // Only the three cases that stayed pending (23 of 25, and the two unbounded ones) are due when
  // their next attempt comes.
  EXPECT_EQ(DueIDs(kNow + 3600).size(), 3u);
}

// Once the endpoint row is deleted, settling its rows reports it as broken: a failure answers true
// and still charges the attempt, and a slow delivery answers true and marks the row delivered.
TEST_P(DeliveriesTest, AVanishedEndpointIsBroken) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  const std::string d = InsertDelivery(e, kNow);
  const std::string d2 = InsertDelivery(e, kNow);
  ASSERT_TRUE(store_->DeleteWebhookEndpoint("web", e));
  EXPECT_TRUE(store_->MarkFailed(d, e, "x", 10, kNow + 30, kNow, 0));
  EXPECT_EQ(Int("SELECT attempts FROM deliveries WHERE id = ?", {d}), 1);
  EXPECT_TRUE(store_->MarkDeliveredSlow(d2, e, "slow", 10, kNow));
  EXPECT_EQ(Status(d2), "delivered");
  // Its rows stay but are never due.
  EXPECT_EQ(DeliveryCount(), 2);
  // d is still pending with its retry passed, yet without an endpoint it is never due.
  EXPECT_TRUE(DueIDs(kNow + 60).empty());
}

TEST_P(DeliveriesTest, SuccessfulSettlements) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  // Raises the endpoint's streak to exactly 2 through two failures of a throwaway row, and asserts
  // it, so each section below starts from a known count.
  auto failTwice = [&] {
    const std::string f = InsertDelivery(e, kNow, "delivered");
    store_->MarkFailed(f, e, "boom", 10, kNow, kNow, 0);
    store_->MarkFailed(f, e, "boom", 10, kNow, kNow, 0);
    ASSERT_EQ(Streak(e), 2);
  };
  failTwice();
  const std::string d = InsertDelivery(e, kNow);
  // A plain delivery marks the row delivered with one attempt, clears the streak to 0 and clears
  // the endpoint's last error.
  store_->MarkDelivered(d, e);
  EXPECT_EQ(Status(d), "delivered");
  EXPECT_EQ(Int("SELECT attempts FROM deliveries WHERE id = ?", {d}), 1);
  EXPECT_EQ(Streak(e), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM webhook_endpoints WHERE id = ? AND last_error IS NULL", {e}), 1);

  // Slow: delivered, but charged.
  const std::string slow = InsertDelivery(e, kNow);
  // A slow answer delivers the row but charges the endpoint: the streak goes up by 1, and
  // last_error_at takes the given now. It answers true only when the charge reaches the threshold,
  // here 2 on the next call.
  EXPECT_FALSE(store_->MarkDeliveredSlow(slow, e, "webhook: slow answer", 10, kNow + 7));
  EXPECT_EQ(Status(slow), "delivered");
  EXPECT_EQ(Streak(e), 1);
  EXPECT_EQ(Int("SELECT last_error_at FROM webhook_endpoints WHERE id = ?", {e}), kNow + 7);
  EXPECT_TRUE(store_->MarkDeliveredSlow(InsertDelivery(e, kNow), e, "webhook: slow answer", 2, kNow + 8));
  EXPECT_FALSE(Enabled(e));
  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, true));

  // Hold: delivered, the streak untouched.
  failTwice();
  const std::string hold = InsertDelivery(e, kNow);
  // A hold delivers the row without touching the endpoint, so the streak set by failTwice stays at
  // 2.
  store_->MarkDeliveredHoldStreak(hold);
  EXPECT_EQ(Status(hold), "delivered");
  EXPECT_EQ(Streak(e), 2);

  // Partial push: retried until the bound, the endpoint healthy.
  const std::string partial = InsertDelivery(e, kNow, "pending", 8);
  // A partial push counts an attempt (8 becomes 9) and reschedules the row as a failure would, but
  // it resets the streak to 0. The second call brings the attempts to 10, the bound, and drops the
  // row.
  store_->MarkRetryEndpointHealthy(partial, e, "webhook: 1 of 2 devices", 10, kNow + 90, kNow);
  EXPECT_EQ(Status(partial), "pending");
  EXPECT_EQ(Int("SELECT next_attempt_at FROM deliveries WHERE id = ?", {partial}), kNow + 90);
  EXPECT_EQ(Streak(e), 0);
  store_->MarkRetryEndpointHealthy(partial, e, "webhook: 1 of 2 devices", 10, kNow + 180, kNow);
  EXPECT_EQ(Status(partial), "dropped");
  EXPECT_EQ(Text("SELECT last_error FROM deliveries WHERE id = ?", {partial}), "webhook: 1 of 2 devices");
}

// Requeueing refuses a delivered row and an unknown ID. It resets a dropped or pending row to
// pending with zero attempts, due at the given now, so exactly two rows match afterwards.
TEST_P(DeliveriesTest, Requeue) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  const std::string delivered = InsertDelivery(e, kNow - 100, "delivered", 1);
  const std::string dropped = InsertDelivery(e, kNow - 100, "dropped", 10);
  const std::string pending = InsertDelivery(e, kNow + 500, "pending", 4);
  EXPECT_FALSE(store_->RequeueDelivery(delivered, kNow));
  EXPECT_EQ(Status(delivered), "delivered");
  EXPECT_TRUE(store_->RequeueDelivery(dropped, kNow));
  EXPECT_TRUE(store_->RequeueDelivery(pending, kNow));
  EXPECT_FALSE(store_->RequeueDelivery("no-such-row", kNow));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE status = 'pending' AND attempts = 0 AND next_attempt_at = ?",
                {kNow}),
            2);
}

TEST_P(DeliveriesTest, EnablingGivesWaitingRowsTheirAttemptsBack) {
  // An endpoint that flapped: its waiting rows spent attempts while it
  // failed. Switched on again by hand, they start afresh, so a second
  // round of failures cannot carry them past the drop bound.
  const std::string e = InsertEndpoint("web", "webhook", "", "", 1, false);
  const std::string other = InsertEndpoint("web", "webhook", "");
  const std::string waiting = InsertDelivery(e, kNow + 3600, "pending", 20);
  const std::string delivered = InsertDelivery(e, kNow, "delivered", 3);
  const std::string dropped = InsertDelivery(e, kNow, "dropped", 25);
  const std::string elsewhere = InsertDelivery(other, kNow, "pending", 20);
  auto attempts = [&](const std::string& d) { return Int("SELECT attempts FROM deliveries WHERE id = ?", {d}); };

  // Disabling leaves them as they are.
  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, false));
  EXPECT_EQ(attempts(waiting), 20);

  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, true));
  // Re-enabling resets the waiting row's attempts to 0 but keeps its next_attempt_at, so it is not
  // pulled forward.
  EXPECT_EQ(attempts(waiting), 0);
  EXPECT_EQ(Status(waiting), "pending");
  EXPECT_EQ(Int("SELECT next_attempt_at FROM deliveries WHERE id = ?", {waiting}), kNow + 3600);
  // Settled rows keep their history; other endpoints' rows are not touched.
  EXPECT_EQ(attempts(delivered), 3);
  EXPECT_EQ(attempts(dropped), 25);
  EXPECT_EQ(Status(dropped), "dropped");
  EXPECT_EQ(attempts(elsewhere), 20);

  // A row that then fails is retried like a new one, far from the bound.
  EXPECT_FALSE(store_->MarkFailed(waiting, e, "webhook: endpoint returned 503", 10, kNow + 30, kNow, 25));
  EXPECT_EQ(Status(waiting), "pending");
  EXPECT_EQ(attempts(waiting), 1);

  // The relay row is still refused, and nothing of its rows changes.
  const std::string relay = InsertRelayRow("web");
  const std::string relayed = InsertDelivery(relay, kNow, "pending", 7);
  // Enabling the relay row throws ErrRelayManaged before any of its rows is touched.
  EXPECT_THROW_IS(store_->SetWebhookEndpointEnabled("web", relay, true), ErrRelayManaged);
  EXPECT_EQ(attempts(relayed), 7);
}

// Settlements in a batch apply in the order given, and the answers line up with them index for
// index.
TEST_P(DeliveriesTest, SettlingABatchKeepsTheOrderOfTheAnswers) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  const std::string f = InsertEndpoint("web", "slack", "");
  auto row = [&](const std::string& endpoint, std::int64_t attempts = 0) {
    return InsertDelivery(endpoint, kNow, "pending", attempts);
  };
  auto delivered = [](const std::string& d, const std::string& endpoint) {
    return Settlement{.kind = Settle::kDelivered, .delivery_id = d, .endpoint_id = endpoint};
  };
  auto failed = [](const std::string& d, const std::string& endpoint, std::int64_t threshold) {
    return Settlement{.kind = Settle::kFailed,
                      .delivery_id = d,
                      .endpoint_id = endpoint,
                      .error = "webhook: endpoint returned 500",
                      .break_threshold = threshold,
                      .next_attempt = kNow + 30,
                      .max_attempts = 25,
                      .now = kNow};
  };

  // A success before a failure clears the streak the failure then starts
  // again; after it, it clears what the failure charged.
  Exec("UPDATE webhook_endpoints SET consecutive_failures = 9 WHERE id = ?", {e});
  // Order matters. Starting from 9, the delivery clears the streak to 0 and the failure raises it
  // to 1, far from 10.
  std::vector<SettleResult> r = store_->SettleDeliveries({delivered(row(e), e), failed(row(e), e, 10)});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[1].broken);
  EXPECT_EQ(Streak(e), 1);
  Exec("UPDATE webhook_endpoints SET consecutive_failures = 9 WHERE id = ?", {e});
  // Reversed, the failure takes the streak from 9 to 10 and breaks the endpoint. The delivery then
  // clears the streak, but the endpoint stays switched off.
  r = store_->SettleDeliveries({failed(row(e), e, 10), delivered(row(e), e)});
  EXPECT_TRUE(r[0].broken) << "the tenth failure in a row";
  EXPECT_FALSE(Enabled(e));
  EXPECT_EQ(Streak(e), 0);
  ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, true));

  // Every kind in one batch, more rows than one statement lists.
  std::vector<Settlement> batch;
  std::vector<std::string> plain;
  // Even i go to f and odd i to e, so both endpoints get 225 plain deliveries. They fill answer
  // indexes 0 to 449; the hold, last_try, slow and partial rows follow at 450 to 453.
  for (int i = 0; i < 450; ++i) {
    plain.push_back(row(i % 2 ? e : f));
    batch.push_back(delivered(plain.back(), i % 2 ? e : f));
  }
  const std::string hold = row(e);
  batch.push_back({.kind = Settle::kDeliveredHoldStreak, .delivery_id = hold, .endpoint_id = e});
  // 24 attempts plus this failure reach the bound of 25, so the row is dropped at index 451. f's
  // streak goes only to 1, below the break threshold.
  const std::string last_try = row(f, 24);
  batch.push_back(failed(last_try, f, 10));
  const std::string slow = row(e);
  batch.push_back({.kind = Settle::kDeliveredSlow,
                   .delivery_id = slow,
                   .endpoint_id = e,
                   .error = "webhook: slow response",
                   .break_threshold = 10,
                   .now = kNow + 5});
  // 9 attempts plus this retry reach its bound of 10, so the row is dropped at index 453. f's
  // streak is reset to 0.
  const std::string partial = row(f, 9);
  batch.push_back({.kind = Settle::kRetryEndpointHealthy,
                   .delivery_id = partial,
                   .endpoint_id = f,
                   .error = "webhook: 1 of 2 devices",
                   .next_attempt = kNow + 90,
                   .max_attempts = 10});
  r = store_->SettleDeliveries(batch);
  ASSERT_EQ(r.size(), batch.size());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE status = 'delivered' AND attempts = 1 AND "
                "last_error IS NULL"),
            450 + 2 + 2);  // the batch's plain rows, the hold and the slow row, and the two above
  EXPECT_EQ(Status(hold), "delivered");
  EXPECT_EQ(Status(last_try), "dropped");
  EXPECT_TRUE(r[451].dropped);
  EXPECT_FALSE(r[451].broken);
  EXPECT_EQ(Status(slow), "delivered");
  // e's plain deliveries come before the slow row, so its streak ends at the single charge from
  // the slow answer.
  EXPECT_EQ(Streak(e), 1);
  EXPECT_EQ(Text("SELECT last_error FROM webhook_endpoints WHERE id = ?", {e}), "webhook: slow response");
  EXPECT_EQ(Status(partial), "dropped");
  EXPECT_TRUE(r[453].dropped);
  EXPECT_EQ(Streak(f), 0) << "a partial push leaves its endpoint healthy";
  // An empty batch settles nothing and answers an empty list.
  EXPECT_TRUE(store_->SettleDeliveries({}).empty());
}

TEST_P(DeliveriesTest, AFailedBatchSettlesNothing) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  const std::string first = InsertDelivery(e, kNow);
  const std::string second = InsertDelivery(e, kNow);
  const std::string third = InsertDelivery(e, kNow);
  Exec("UPDATE webhook_endpoints SET consecutive_failures = 3, last_error = 'before' WHERE id = ?", {e});
  // The streak goes 3, 0 (delivered), 1, then the second failure is
  // refused: nothing of the batch may stay.
  vn::testing::RefuseUpdate(store_->DB(), IsPostgres(), "webhook_endpoints", "consecutive_failures", "2");
  auto failed = [&](const std::string& d) {
    return Settlement{.kind = Settle::kFailed,
                      .delivery_id = d,
                      .endpoint_id = e,
                      .error = "webhook: endpoint returned 500",
                      .break_threshold = 10,
                      .next_attempt = kNow + 30,
                      .now = kNow};
  };
  EXPECT_ANY_THROW(store_->SettleDeliveries(
      {{.kind = Settle::kDelivered, .delivery_id = first, .endpoint_id = e}, failed(second), failed(third)}));
  // The refusal rolls back the whole batch. The earlier delivery and failure are undone too, and
  // the endpoint keeps its streak of 3 and its last error.
  EXPECT_EQ(Status(first), "pending");
  EXPECT_EQ(Int("SELECT attempts FROM deliveries WHERE id = ?", {first}), 0);
  EXPECT_EQ(Int("SELECT attempts FROM deliveries WHERE id = ?", {second}), 0);
  EXPECT_EQ(Streak(e), 3);
  EXPECT_EQ(Text("SELECT last_error FROM webhook_endpoints WHERE id = ?", {e}), "before");
}

// An endpoint gets an alert's events in the order they were queued: a row
// is not claimed while an earlier row of its alert to the same endpoint is
// pending, whether it is due, claimed or backing off; once the earlier row
// is delivered or dropped the next is due. Other alerts and other
// endpoints never wait.
TEST_P(DeliveriesTest, AnAlertsRowsToAnEndpointAreClaimedInTheOrderTheyWereQueued) {
  // The hook and the relay row each get all four events, which gives eight rows in all.
  const std::string hook = InsertEndpoint("web", "webhook", "");
  const std::string relay = InsertRelayRow("web");
  vn::testing::InsertAlert(store_->DB(), {.id = "a1"});
  vn::testing::InsertAlert(store_->DB(), {.id = "a2"});
  Enqueue({"a1"}, "alert.opened");
  Enqueue({"a1"}, "alert.acked");
  Enqueue({"a1"}, "alert.resolved");
  Enqueue({"a2"}, "alert.opened");
  auto row = [&](const std::string& endpoint, const std::string& alert, const std::string& event) {
    return Text("SELECT id FROM deliveries WHERE endpoint_id = ? AND alert_id = ? AND event = ?",
                {endpoint, alert, event});
  };
  // One place per event, shared by its rows to every endpoint.
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT queue_seq) FROM deliveries"), 4);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE queue_seq = 0"), 0);

  // A claimed row reduced to its ID and whether a later row of its alert waits behind it. The
  // defaulted == lets whole claim answers be compared.
  struct Claimed {
    std::string id;
    bool has_later;
    bool operator==(const Claimed&) const = default;
  };
  // Answers the claimed rows sorted by ID, because the test does not pin the order across alerts.
  // It also answers the unsorted rows, whose Claim values are needed to settle them.
  auto claim = [&](std::int64_t now, std::int64_t lease) {
    std::vector<DueDelivery> due = store_->DueDeliveries(now, 100, lease);
    std::vector<Claimed> out;
    for (const DueDelivery& d : due) out.push_back({d.ID, d.HasLater});
    std::sort(out.begin(), out.end(), [](const Claimed& a, const Claimed& b) { return a.id < b.id; });
    return std::make_pair(out, due);
  };
  auto sorted = [](std::vector<Claimed> v) {
    std::sort(v.begin(), v.end(), [](const Claimed& a, const Claimed& b) { return a.id < b.id; });
    return v;
  };

  // The first event of each alert to each endpoint, held for a minute.
  auto [first, held] = claim(kNow, 60);
  EXPECT_EQ(first, sorted({{row(hook, "a1", "alert.opened"), true}, {row(relay, "a1", "alert.opened"), true},
                           {row(hook, "a2", "alert.opened"), false}, {row(relay, "a2", "alert.opened"), false}}));
  // Claimed and not settled: what follows them still waits, on this daemon
  // or another.
  EXPECT_TRUE(claim(kNow, 60).first.empty());
  // The relay's opening fails and backs off; the webhook's is delivered.
  std::vector<Settlement> settled;
  for (const DueDelivery& d : held) {
    // The relay's a1 opening is picked out by the alert ID in its payload.
    if (d.EndpointID == relay && d.Payload.find("\"alert_id\":\"a1\"") != std::string::npos) {
      settled.push_back({.kind = Settle::kFailed, .delivery_id = d.ID, .endpoint_id = d.EndpointID,
                         .claim = d.Claim, .error = "webhook: endpoint returned 503", .break_threshold = 10,
                         .next_attempt = kNow + 30, .max_attempts = 25, .now = kNow});
    } else {
      settled.push_back({.kind = Settle::kDelivered, .delivery_id = d.ID, .endpoint_id = d.EndpointID,
                         .claim = d.Claim});
    }
  }
  store_->SettleDeliveries(settled);
  // The webhook's acknowledgement is due; the relay's waits for its opening,
  // due or not.
  EXPECT_EQ(claim(kNow, 0).first, (std::vector<Claimed>{{row(hook, "a1", "alert.acked"), true}}));
  // At kNow + 29 the relay's opening is still backing off; at kNow + 30, its retry time, it is due
  // again.
  EXPECT_EQ(DueIDs(kNow + 29), (std::vector<std::string>{row(hook, "a1", "alert.acked")}));
  EXPECT_EQ(DueIDs(kNow + 30),
            (std::vector<std::string>{row(hook, "a1", "alert.acked"), row(relay, "a1", "alert.opened")}));
  // A row given up lets the next one go.
  Exec("UPDATE deliveries SET status = 'dropped' WHERE id = ?", {row(relay, "a1", "alert.opened")});
  EXPECT_EQ(DeliverDue(kNow + 30), sortedIDs({row(hook, "a1", "alert.acked"), row(relay, "a1", "alert.acked")}));
  // The acks were delivered by DeliverDue, so only the two resolved rows remain, with nothing
  // behind them.
  const std::vector<DueDelivery> last = store_->DueDeliveries(kNow, 100, 0);
  ASSERT_EQ(last.size(), 2u);
  for (const DueDelivery& d : last) {
    EXPECT_EQ(d.Event, "alert.resolved");
    EXPECT_FALSE(d.HasLater);
  }
}

// Rows queued before their place was kept (0) come before every later row
// of their alert, and among themselves by creation time, then by ID.
TEST_P(DeliveriesTest, RowsOfEqualPlaceAndTimeGoInTheOrderOfTheirIDs) {
  const std::string e = InsertEndpoint("web", "webhook", "");
  // Writes a pending row straight into the table, due since kNow - 100, with a chosen queue place
  // and creation time, all for one alert and one endpoint.
  auto insert = [&](const std::string& id, std::int64_t queue_seq, std::int64_t created_at) {
    Exec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
         "created_at, queue_seq) VALUES (?, ?, 'a1', 'alert.bumped', '{}', 0, ?, 'pending', ?, ?)",
         {id, e, kNow - 100, created_at, queue_seq});
  };
  // d5 was created earliest, but its place 4 puts it after all the rows with place 0.
  insert("d5", 4, kNow - 90);
  insert("d2", 0, kNow - 20);
  insert("d3", 0, kNow - 10);
  // d3 and d4 share place and creation time, so their IDs decide between them.
  insert("d4", 0, kNow - 10);
  insert("d1", 0, kNow - 30);
  std::vector<std::string> sent;
  // Each round can deliver only one row, since each later row waits for the earlier pending one.
  // The rounds give d1 (-30), d2 (-20), d3 and d4 (-10, by ID), then d5. The break ends the loop
  // once nothing is due.
  for (int i = 0; i < 6; ++i) {
    const std::vector<std::string> due = DeliverDue(kNow);
    if (due.empty()) break;
    ASSERT_EQ(due.size(), 1u) << i;
    sent.push_back(due[0]);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5"}));
}

// The relay's row carries every alert to people's phones: failures never
// switch it off nor give its rows up, while an endpoint a member added still
// breaks at ten and drops a row at its bound. The relay says since when it
// fails, and the log tells the start and the end of the streak once each.
TEST_P(DeliveriesTest, TheRelayRowFailsWithoutEndWhileAnOrdinaryEndpointBreaksAtTen) {
  vn::testing::LogCapture logs;
  const std::string relay = InsertRelayRow("web");
  const std::string hook = InsertEndpoint("web", "webhook", "");
  const std::string relay_row = InsertDelivery(relay, kNow, "pending", 20);
  const std::string hook_row = InsertDelivery(hook, kNow, "pending", 20);
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    // The relay row starts with 20 attempts and a bound of 25 yet is never dropped, and the
    // endpoint stays on past the threshold of 10. Every call answers false.
    EXPECT_FALSE(store_->MarkFailed(relay_row, relay, "webhook: endpoint returned 502", 10, kNow + 3600, kNow + i, 25));
    EXPECT_TRUE(Enabled(relay));
    if (i <= 10) {
      // The hook row reaches 25 attempts on its fifth failure and is dropped. Later failures still
      // charge the endpoint, and only the tenth answers true and breaks it.
      EXPECT_EQ(store_->MarkFailed(hook_row, hook, "webhook: endpoint returned 502", 10, kNow + 3600, kNow + i, 25),
                i == 10);
    }
  }
  EXPECT_FALSE(Enabled(hook));
  EXPECT_EQ(Streak(relay), 12);
  // The attempt bound gave the ordinary row up and left the relay's waiting.
  EXPECT_EQ(Status(hook_row), "dropped");
  EXPECT_EQ(Status(relay_row), "pending");
  // 20 attempts plus 12 failures gives 32, well past the bound.
  EXPECT_EQ(Int("SELECT attempts FROM deliveries WHERE id = ?", {relay_row}), 32);
  // A slow answer is charged without switching it off either.
  const std::string slow = InsertDelivery(relay, kNow);
  // A slow answer raises the relay's streak to 13 and replaces its last error, but the relay stays
  // on.
  EXPECT_FALSE(store_->MarkDeliveredSlow(slow, relay, "webhook: slow response", 10, kNow + 13));
  EXPECT_TRUE(Enabled(relay));

  RelayEndpoint failing;
  // RelayEndpoints answers one entry per relay row; the loop keeps the one for project 'web'.
  for (const RelayEndpoint& r : store_->RelayEndpoints()) {
    if (r.Project == "web") failing = r;
  }
  EXPECT_EQ(failing.ConsecutiveFailures, 13);
  EXPECT_TRUE(failing.Enabled);
  // FailingSince is the now of the streak's first failure, kNow + 1, and the later failures do not
  // move it.
  EXPECT_EQ(failing.FailingSince, kNow + 1);
  EXPECT_EQ(failing.LastError, "webhook: slow response");

  // A delivery clears both the count and FailingSince, which reads back as 0.
  store_->MarkDelivered(relay_row, relay);
  for (const RelayEndpoint& r : store_->RelayEndpoints()) {
    if (r.Project == "web") failing = r;
  }
  EXPECT_EQ(failing.ConsecutiveFailures, 0);
  EXPECT_EQ(failing.FailingSince, 0);
  // A new streak starts at its own first failure.
  const std::string again = InsertDelivery(relay, kNow);
  store_->MarkFailed(again, relay, "webhook: endpoint returned 500", 10, kNow + 60, kNow + 50, 25);
  for (const RelayEndpoint& r : store_->RelayEndpoints()) {
    if (r.Project == "web") failing = r;
  }
  EXPECT_EQ(failing.FailingSince, kNow + 50);

  std::vector<std::string> told;
  // Only the relay's lines are kept. Twelve failures, the slow answer and the recovery still
  // produce just three lines: a start, an end naming when the streak began, and the start of the
  // next streak.
  for (const std::string& line : logs.Lines()) {
    if (line.find("relay of tenant") != std::string::npos) told.push_back(line);
  }
  // The prefix every relay line carries: the tenant ID and the quoted project name.
  const std::string who = "vigilnest: relay of tenant " + store_->TenantID() + " project \"web\" ";
  EXPECT_EQ(told, (std::vector<std::string>{
                      who + "is failing since " + base::RFC3339(kNow + 1) + ": webhook: endpoint returned 502",
                      who + "delivers again (failing since " + base::RFC3339(kNow + 1) + ")",
                      who + "is failing since " + base::RFC3339(kNow + 50) + ": webhook: endpoint returned 500",
                  }));
}

// A store opened with a relay row that an older build's failure streak
// switched off turns it back on, its failures cleared, and queues to it
// again; an endpoint switched off by hand stays off.
TEST_P(DeliveriesTest, OpeningRevivesARelayRowTheStreakSwitchedOff) {
  const std::string relay = InsertRelayRow("web");
  const std::string hook = InsertEndpoint("web", "webhook", "");
  // With no WHERE clause, both endpoints are switched off with a streak of 10 and an error.
  Exec("UPDATE webhook_endpoints SET enabled = 0, consecutive_failures = 10, last_error = 'webhook: down', "
       "last_error_at = ?",
       {kNow});
  // The store is closed first, then reopened on the same tenant, so the revival runs when the
  // store opens.
  store_->Close();
  store_ = OpenTestStore(*Dialect(), TenantsRoot(), store_->TenantID());
  EXPECT_TRUE(Enabled(relay));
  EXPECT_EQ(Streak(relay), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM webhook_endpoints WHERE id = ? AND last_error IS NULL", {relay}), 1);
  // The hook keeps its state: only the relay row is revived on opening.
  EXPECT_FALSE(Enabled(hook));
  EXPECT_EQ(Streak(hook), 10);
  vn::testing::InsertAlert(store_->DB(), {.id = "a1"});
  Enqueue({"a1"}, "alert.opened");
  // The revived relay row admits new events again.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE endpoint_id = ?", {relay}), 1);
}

// Runs every TEST_P above once for each engine the macro instantiates.
VN_INSTANTIATE_ENGINES(DeliveriesTest);

}  // namespace deliveries_test
}  // namespace vn::store
