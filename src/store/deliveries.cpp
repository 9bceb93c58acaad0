// The delivery queue: writing the rows of an event in the transaction of
// the change, reading the due rows for the worker, and settling each after
// its send. A payload is encoded once per event and stored in every row as
// written, so what an endpoint receives never depends on when it is sent.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "dialect/database.h"
#include "store/claims_internal.h"
#include "store/endpoints.h"
#include "store/endpoints_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "valid/record.h"

namespace vn::store {

std::string internal::newDeliveryID(std::int64_t now) {
  // Wraps after 2^32 IDs, which only puts a few rows out of order.
  static std::atomic<std::uint32_t> drawn{0};
  return fmt::format("{:08x}{:08x}{}", static_cast<std::uint32_t>(now), drawn.fetch_add(1, std::memory_order_relaxed),
                     base::RandomHex(8));
}

void internal::insertDeliveryRow(dialect::Executor& q, std::string_view endpoint_id, std::string_view alert_id,
                                 std::string_view event, std::string_view payload, std::int64_t now,
                                 std::int64_t queue_seq) {
  q.Exec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
         "created_at, queue_seq) VALUES (?, ?, ?, ?, ?, 0, ?, 'pending', ?, ?)",
         {newDeliveryID(now), endpoint_id, alert_id, event, payload, now, now, queue_seq});
}

namespace {

// The place of an alert event's rows in the order of the tenant's alert
// events. Every change of an alert holds the sequence row until it
// commits, so a later change of the same alert always draws a higher
// number, whichever daemon writes it.
std::int64_t nextQueueSeq(dialect::Tx& tx) {
  return tx.QueryRow("UPDATE seq SET delivery_seq = delivery_seq + 1 WHERE id = 1 RETURNING delivery_seq").Int(0);
}

// The relay's failure state changing, told in the log once the settling
// transaction has committed: once when a row starts failing, once when it
// delivers again, however many sends fail in between.
struct RelayNote {
  std::string project;
  std::int64_t since = 0;  // the first failure of the streak
  std::string error;       // starting: the failure
  bool recovered = false;
};
using RelayNotes = std::vector<RelayNote>;

// Charges one failure to the endpoint and disables it at `break_threshold`,
// unless it is the relay's row: the relay carries every alert to people's
// phones, so no outage of the hosted service may switch it off and lose the
// alerts raised meanwhile; it keeps backing off instead. Answers whether the
// endpoint is broken (disabled now, or gone) and whether it is the relay's.
struct Charged {
  bool broken = false;
  bool relay = false;
};
Charged chargeEndpointFailure(dialect::Tx& tx, std::string_view endpoint_id, std::string_view error,
                              std::int64_t break_threshold, std::int64_t now, RelayNotes& notes) {
  std::optional<dialect::Row> streak = tx.QueryOne(
      "UPDATE webhook_endpoints SET consecutive_failures = consecutive_failures + 1, last_error = ?, "
      "last_error_at = ?, failing_since = CASE WHEN consecutive_failures = 0 OR failing_since IS NULL THEN ? "
      "ELSE failing_since END WHERE id = ? RETURNING consecutive_failures, type, name, project, failing_since",
      {error, now, now, endpoint_id});
  // A deleted endpoint cannot take more sends: the worker skips its rows.
  if (!streak) return {.broken = true};
  if (isRelayEndpoint(streak->Text(1), streak->Text(2))) {
    if (streak->Int(0) == 1) notes.push_back({streak->Text(3), streak->Int(4), std::string(error), false});
    return {.relay = true};
  }
  if (streak->Int(0) < break_threshold) return {};
  tx.Exec("UPDATE webhook_endpoints SET enabled = 0 WHERE id = ?", {endpoint_id});
  return {.broken = true};
}

// Clears the failure state of the endpoints among `ids` that have one. The
// start of a streak is left in place: it is read only while a streak runs,
// and here it tells when a recovered relay row began failing.
void clearEndpointStreaks(dialect::Tx& tx, const std::vector<std::string>& ids, RelayNotes& notes) {
  internal::queryForIDs(
      tx,
      "UPDATE webhook_endpoints SET consecutive_failures = 0, last_error = NULL, last_error_at = NULL "
      "WHERE (consecutive_failures <> 0 OR last_error IS NOT NULL OR last_error_at IS NOT NULL) AND id IN (",
      ids,
      [&](const dialect::Row& r) {
        if (isRelayEndpoint(r.Text(0), r.Text(1))) notes.push_back({r.Text(2), r.OptInt(3).value_or(0), "", true});
      },
      " RETURNING type, name, project, failing_since");
}

// The rows among `ids` that `claim` still holds, settled delivered.
void settleDelivered(dialect::Tx& tx, std::string_view claim, const std::vector<std::string>& ids) {
  const dialect::Value lead[] = {dialect::Value(claim)};
  internal::execForIDs(tx,
                       "UPDATE deliveries SET status = 'delivered', attempts = attempts + 1, last_error = NULL, "
                       "claimed_by = '', claimed_until = 0 WHERE claimed_by = ? AND id IN (",
                       lead, ids);
}

bool isPlainDelivery(Settle kind) { return kind == Settle::kDelivered || kind == Settle::kDeliveredHoldStreak; }

// A run of deliveries that charge nothing: the rows settled, and the streak
// of every endpoint that answered healthily cleared. Order inside the run
// does not matter (each row is its own; clearing a streak twice is
// clearing it once), so the run takes two statements whatever its length.
void settleDeliveredRun(dialect::Tx& tx, const std::vector<const Settlement*>& run, RelayNotes& notes) {
  if (run.empty()) return;
  // A pass's rows share a claim or two: one statement per claim.
  std::map<std::string_view, std::vector<std::string>> rows_by_claim;
  std::vector<std::string> healthy;
  for (const Settlement* s : run) {
    rows_by_claim[s->claim].push_back(s->delivery_id);
    if (s->kind == Settle::kDelivered && std::find(healthy.begin(), healthy.end(), s->endpoint_id) == healthy.end()) {
      healthy.push_back(s->endpoint_id);
    }
  }
  for (const auto& [claim, rows] : rows_by_claim) settleDelivered(tx, claim, rows);
  clearEndpointStreaks(tx, healthy, notes);
}

// A row retried or given up by `sql` (an UPDATE of the row ending in
// "RETURNING status"): answers whether it was dropped.
bool retryOrDrop(dialect::Tx& tx, std::string_view sql, std::initializer_list<dialect::Value> args) {
  std::optional<dialect::Row> row = tx.QueryOne(sql, args);
  return row && row->Text(0) == kDeliveryDropped;
}

// A settlement that touches its endpoint's streak other than by clearing
// it, or retries its row.
SettleResult settleOne(dialect::Tx& tx, const Settlement& s, RelayNotes& notes) {
  SettleResult r;
  switch (s.kind) {
    case Settle::kDelivered:
    case Settle::kDeliveredHoldStreak:
      settleDeliveredRun(tx, {&s}, notes);
      break;
    case Settle::kDeliveredSlow:
      settleDelivered(tx, s.claim, {s.delivery_id});
      r.broken = chargeEndpointFailure(tx, s.endpoint_id, s.error, s.break_threshold, s.now, notes).broken;
      break;
    case Settle::kFailed: {
      const Charged charged = chargeEndpointFailure(tx, s.endpoint_id, s.error, s.break_threshold, s.now, notes);
      r.broken = charged.broken;
      // A payload that one endpoint always refuses would otherwise be
      // retried for ever and, pending on an enabled endpoint, never pruned.
      // The relay's rows are the exception: an outage of any length must
      // lose no alert, and the hosted side settles what it cannot push.
      const std::int64_t max_attempts = charged.relay ? 0 : s.max_attempts;
      r.dropped = retryOrDrop(tx,
                              "UPDATE deliveries SET attempts = attempts + 1, next_attempt_at = ?, last_error = ?, "
                              "status = CASE WHEN ? > 0 AND attempts + 1 >= ? THEN 'dropped' ELSE status END, "
                              "claimed_by = '', claimed_until = 0 WHERE id = ? AND claimed_by = ? RETURNING status",
                              {s.next_attempt, s.error, max_attempts, max_attempts, s.delivery_id, s.claim});
      break;
    }
    case Settle::kRetryEndpointHealthy:
      r.dropped = retryOrDrop(tx,
                              "UPDATE deliveries SET attempts = attempts + 1, "
                              "status = CASE WHEN attempts + 1 >= ? THEN 'dropped' ELSE 'pending' END, "
                              "next_attempt_at = ?, last_error = ?, claimed_by = '', claimed_until = 0 "
                              "WHERE id = ? AND claimed_by = ? RETURNING status",
                              {s.max_attempts, s.next_attempt, s.error, s.delivery_id, s.claim});
      clearEndpointStreaks(tx, {s.endpoint_id}, notes);
      break;
  }
  return r;
}

}  // namespace

std::optional<WebhookEvent> StoreInternal::loadWebhookEvent(dialect::Tx& tx, std::string_view id,
                                                            std::string_view event, std::int64_t now) {
  std::optional<dialect::Row> row = tx.QueryOne(
      "SELECT a.project, a.rule, a.template_sha256, a.state, a.level, a.count, a.escalation_level, a.last_message, "
      "a.identity, a.identifiers_json, a.page_accounts, o.kind, o.source "
      "FROM alerts a LEFT JOIN alert_origins o ON o.alert_id = a.id WHERE a.id = ?",
      {id});
  if (!row) return std::nullopt;
  WebhookEvent ev;
  ev.Event = std::string(event);
  ev.AlertID = std::string(id);
  ev.At = now;
  ev.Kind = "event";
  ev.Project = row->Text(0);
  ev.Rule = row->Text(1);
  ev.TemplateSHA256 = row->Text(2);
  ev.State = row->Text(3);
  ev.Level = row->Int(4);
  ev.Count = row->Int(5);
  ev.EscalationLevel = row->Int(6);
  ev.Message = row->Text(7);
  ev.Identity = row->Text(8);
  const std::optional<std::string> identifiers = row->OptText(9);
  const std::optional<std::string> page_accounts = row->OptText(10);
  const std::optional<std::string> origin_kind = row->OptText(11);
  if (origin_kind && !origin_kind->empty()) {
    ev.Kind = *origin_kind;
    ev.Source = row->OptText(12).value_or("");
  }
  // A column that does not decode fails the change: its rows would
  // otherwise go out without the accounts or identifiers they must carry.
  if (page_accounts && !page_accounts->empty()) valid::Decode(*page_accounts, ev.PageAccounts);
  if (identifiers && !identifiers->empty()) valid::Decode(*identifiers, ev.Identifiers);
  return ev;
}

std::vector<StoreInternal::WebhookTarget> StoreInternal::webhookTargets(dialect::Tx& tx, std::string_view project) {
  std::vector<WebhookTarget> out;
  for (const dialect::Row& r :
       tx.Query("SELECT id, event_filter FROM webhook_endpoints WHERE project = ? AND enabled = 1 "
                "ORDER BY created_at, id",
                {project})) {
    out.push_back({r.Text(0), r.Text(1)});
  }
  return out;
}

void StoreInternal::insertDeliveries(dialect::Tx& tx, const std::vector<WebhookTarget>& targets, std::int64_t now,
                                     const WebhookEvent& ev) {
  // The gate first, whatever the targets: its own bookkeeping of held
  // alerts must happen for a project without endpoints too.
  if (withheldByMute(tx, now, GateEvent{ev.Event, ev.AlertID, ev.Project, ev.Rule})) return;
  insertAdmittedDeliveries(tx, targets, now, ev);
}

void StoreInternal::insertAdmittedDeliveries(dialect::Tx& tx, const std::vector<WebhookTarget>& targets,
                                             std::int64_t now, const WebhookEvent& ev) {
  std::optional<std::string> payload;
  std::int64_t queue_seq = 0;
  for (const WebhookTarget& t : targets) {
    if (!alertEventAdmitted(t.filter, ev.Event)) continue;
    if (!payload) {
      payload = EncodeWebhookEvent(ev);
      if (!ev.AlertID.empty()) queue_seq = nextQueueSeq(tx);
    }
    internal::insertDeliveryRow(tx, t.id, ev.AlertID, ev.Event, *payload, now, queue_seq);
  }
}

void StoreInternal::enqueueAlertEvent(dialect::Tx& tx, const std::string& id, std::string_view event, std::int64_t now,
                                      std::map<std::string, std::vector<WebhookTarget>, std::less<>>& targets) {
  std::optional<WebhookEvent> ev = loadWebhookEvent(tx, id, event, now);
  if (!ev) return;  // every caller changed the row in this transaction; nothing to announce without it
  auto it = targets.find(ev->Project);
  if (it == targets.end()) it = targets.emplace(ev->Project, webhookTargets(tx, ev->Project)).first;
  insertDeliveries(tx, it->second, now, *ev);
}

void StoreInternal::enqueueForAlert(dialect::Tx& tx, const std::string& id, std::string_view event, std::int64_t now) {
  std::map<std::string, std::vector<WebhookTarget>, std::less<>> targets;
  enqueueAlertEvent(tx, id, event, now, targets);
}

void StoreInternal::enqueueForAlerts(dialect::Tx& tx, const std::vector<std::string>& ids, std::string_view event,
                                     std::int64_t now) {
  std::map<std::string, std::vector<WebhookTarget>, std::less<>> targets;
  for (const std::string& id : ids) enqueueAlertEvent(tx, id, event, now, targets);
}

void StoreInternal::enqueueNotice(dialect::Executor& q, std::string_view project, std::string_view event,
                                  std::string_view payload, std::int64_t now) {
  // Push devices and the relay carry alerts to people's phones; a notice
  // about a mute or a window is for the team's own channels.
  std::vector<dialect::Value> args{dialect::Value(project)};
  args.insert(args.end(), relayRowArgs().begin(), relayRowArgs().end());
  std::vector<std::string> ids;
  for (const dialect::Row& r :
       q.Query(std::string("SELECT id, event_filter FROM webhook_endpoints WHERE project = ? AND enabled = 1 "
                           "AND type <> 'apns'") +
                   std::string(kNotRelayRow) + " ORDER BY created_at, id",
               args)) {
    if (ruleNoticeAdmitted(r.Text(1), event)) ids.push_back(r.Text(0));
  }
  for (const std::string& id : ids) internal::insertDeliveryRow(q, id, "", event, payload, now);
}

namespace {

// The due rows a drain may claim. An endpoint gets an alert's events in the
// order they were written (queue_seq, then created_at and id for the rows
// written before it was kept): a row waits while an earlier row of the same
// alert to the same endpoint is pending, due or not, claimed or not, here
// or on another daemon. Rows of different alerts never wait for each other.
constexpr std::string_view kPickDue =
    "SELECT d.id FROM deliveries d JOIN webhook_endpoints e ON e.id = d.endpoint_id "
    "WHERE d.status = 'pending' AND e.enabled = 1 AND d.next_attempt_at <= ? AND d.claimed_until <= ? "
    "AND (d.alert_id = '' OR NOT EXISTS (SELECT 1 FROM deliveries p WHERE p.endpoint_id = d.endpoint_id "
    "AND p.alert_id = d.alert_id AND p.status = 'pending' AND (p.queue_seq < d.queue_seq OR "
    "(p.queue_seq = d.queue_seq AND (p.created_at < d.created_at OR (p.created_at = d.created_at AND p.id < d.id)))))) "
    "ORDER BY d.next_attempt_at LIMIT ?";

// What a claim answers of each row; the last column says whether a later
// row of the same alert waits behind it (any other pending row of the
// alert and endpoint is later, or this one could not have been claimed).
constexpr std::string_view kClaimedColumns =
    "id, endpoint_id, event, payload, attempts, next_attempt_at, "
    "CASE WHEN alert_id <> '' AND EXISTS (SELECT 1 FROM deliveries l WHERE l.endpoint_id = deliveries.endpoint_id "
    "AND l.alert_id = deliveries.alert_id AND l.status = 'pending' AND l.id <> deliveries.id) THEN 1 ELSE 0 END";

}  // namespace

std::vector<DueDelivery> Store::DueDeliveries(std::int64_t now, std::int64_t limit, std::int64_t lease) {
  // One statement claims the rows; what their sends need of the endpoints
  // is read after it (RETURNING names only the claimed table).
  const std::string claim = internal::newClaimToken();
  const dialect::Value pick_args[] = {dialect::Value(now), dialect::Value(now), dialect::Value(limit)};
  std::vector<std::pair<std::int64_t, DueDelivery>> claimed;  // by due time
  std::vector<std::string> endpoint_ids;
  for (const dialect::Row& r :
       internal::claimDue(*db_, "deliveries", kPickDue, pick_args, kClaimedColumns, claim, now + lease, now)) {
    DueDelivery d;
    d.ID = r.Text(0);
    d.EndpointID = r.Text(1);
    d.Event = r.Text(2);
    d.Payload = r.Text(3);
    d.Attempts = r.Int(4);
    d.HasLater = r.Int(6) == 1;
    d.Claim = claim;
    if (std::find(endpoint_ids.begin(), endpoint_ids.end(), d.EndpointID) == endpoint_ids.end()) {
      endpoint_ids.push_back(d.EndpointID);
    }
    claimed.emplace_back(r.Int(5), std::move(d));
  }

  std::map<std::string, dialect::Row, std::less<>> endpoints;
  internal::queryForIDs(*db_, "SELECT id, type, name, url, secret, config_json FROM webhook_endpoints WHERE id IN (",
                        endpoint_ids, [&](const dialect::Row& r) { endpoints.emplace(r.Text(0), r); });

  std::vector<DueDelivery> out;
  out.reserve(claimed.size());
  for (DueDelivery& d : internal::inClaimOrder(std::move(claimed), [](const DueDelivery& d) { return d.ID; })) {
    auto endpoint = endpoints.find(d.EndpointID);
    // Deleted since the claim: its rows are never due again.
    if (endpoint == endpoints.end()) continue;
    const dialect::Row& r = endpoint->second;
    d.Type = r.Text(1);
    d.Relay = isRelayEndpoint(d.Type, r.Text(2));
    // A credential that does not open still goes to the worker: the send
    // fails with the reason and the endpoint is charged like any failure.
    try {
      if (d.Type == "webhook") {
        internals().webhookSendConfig(d.EndpointID, r.Text(3), r.Text(4), d.Config);
      } else {
        d.Config = internals().openConfig(r.OptText(5));
      }
    } catch (const base::Error& e) {
      d.Config = IntegrationConfig{};
      d.ConfigErr = e;
    }
    out.push_back(std::move(d));
  }
  return out;
}

void Store::ReleaseDeliveries(std::string_view claim, const std::vector<std::string>& ids) {
  internal::releaseClaimed(*db_, "deliveries", claim, ids);
}

std::vector<SettleResult> Store::SettleDeliveries(const std::vector<Settlement>& settled) {
  std::vector<SettleResult> out(settled.size());
  if (settled.empty()) return out;
  RelayNotes notes;
  {
    dialect::Tx tx = db_->Begin();
    std::vector<const Settlement*> run;
    for (std::size_t i = 0; i < settled.size(); ++i) {
      if (isPlainDelivery(settled[i].kind)) {
        run.push_back(&settled[i]);
        continue;
      }
      // What was delivered before this row reaches its endpoint first: a
      // success clears the streak that this row may then charge.
      settleDeliveredRun(tx, run, notes);
      run.clear();
      out[i] = settleOne(tx, settled[i], notes);
    }
    settleDeliveredRun(tx, run, notes);
    tx.Commit();
  }
  // The statement that started or ended a streak ran once across daemons,
  // so each change is told once.
  for (const RelayNote& n : notes) {
    if (n.recovered) {
      base::Log("relay of tenant {} project {} delivers again (failing since {})", tenant_id_,
                base::LogQuote(n.project), base::RFC3339(n.since));
    } else {
      base::Log("relay of tenant {} project {} is failing since {}: {}", tenant_id_, base::LogQuote(n.project),
                base::RFC3339(n.since), n.error);
    }
  }
  return out;
}

void Store::MarkDelivered(std::string_view delivery_id, std::string_view endpoint_id) {
  SettleDeliveries({{.kind = Settle::kDelivered, .delivery_id = std::string(delivery_id),
                     .endpoint_id = std::string(endpoint_id)}});
}

void Store::MarkRetryEndpointHealthy(std::string_view delivery_id, std::string_view endpoint_id,
                                     std::string_view error, std::int64_t max_attempts, std::int64_t next_attempt,
                                     std::int64_t now) {
  // The endpoint is healthy: no failure time to record.
  SettleDeliveries({{.kind = Settle::kRetryEndpointHealthy,
                     .delivery_id = std::string(delivery_id),
                     .endpoint_id = std::string(endpoint_id),
                     .error = std::string(error),
                     .next_attempt = next_attempt,
                     .max_attempts = max_attempts,
                     .now = now}});
}

bool Store::MarkFailed(std::string_view delivery_id, std::string_view endpoint_id, std::string_view error,
                       std::int64_t break_threshold, std::int64_t next_attempt, std::int64_t now,
                       std::int64_t max_attempts) {
  return SettleDeliveries({{.kind = Settle::kFailed,
                            .delivery_id = std::string(delivery_id),
                            .endpoint_id = std::string(endpoint_id),
                            .error = std::string(error),
                            .break_threshold = break_threshold,
                            .next_attempt = next_attempt,
                            .max_attempts = max_attempts,
                            .now = now}})
      .front()
      .broken;
}

bool Store::MarkDeliveredSlow(std::string_view delivery_id, std::string_view endpoint_id, std::string_view error,
                              std::int64_t break_threshold, std::int64_t now) {
  return SettleDeliveries({{.kind = Settle::kDeliveredSlow,
                            .delivery_id = std::string(delivery_id),
                            .endpoint_id = std::string(endpoint_id),
                            .error = std::string(error),
                            .break_threshold = break_threshold,
                            .now = now}})
      .front()
      .broken;
}

void Store::MarkDeliveredHoldStreak(std::string_view delivery_id) {
  SettleDeliveries({{.kind = Settle::kDeliveredHoldStreak, .delivery_id = std::string(delivery_id)}});
}

bool Store::RequeueDelivery(std::string_view delivery_id, std::int64_t now) {
  return db_
             ->Exec("UPDATE deliveries SET status = 'pending', attempts = 0, next_attempt_at = ? "
                    "WHERE id = ? AND status <> 'delivered'",
                    {now, delivery_id})
             .rows_affected == 1;
}

}  // namespace vn::store
