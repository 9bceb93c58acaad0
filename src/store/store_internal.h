// StoreInternal: the operations the store's feature files share and nothing
// outside src/store may call: the opening steps, sealing, the sequence and
// row locks, and each feature's module-internal steps. Every Store is opened
// as a StoreInternal, so a feature file reaches them through
// Store::internals(), and a helper defined here reaches the public
// operations and the store's members directly.
//
//   dialect::Tx tx = DB().Begin();
//   std::int64_t seq = internals().nextSeq(tx);
//
// Included by src/store's .cpp files and tests only.
//
// Thread-safety: as Store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dialect/value.h"
#include "store/status_pages.h"
#include "store/store.h"

namespace vn::config {
class Recurrence;
struct EscalationLevel;
using EventKeys = std::map<std::string, std::string>;  // as config/rule.h
}  // namespace vn::config

namespace vn::dialect {
class Row;
}  // namespace vn::dialect

namespace vn::store {

struct AlertReporter;  // store/alerts.h
struct ObjectCap;      // store/object_cap.h
struct RuleCache;      // store/alert_engine_internal.h
struct RuleIdentity;   // store/alert_engine_internal.h

namespace internal {
struct GroupedCheckRun;
struct IngestEffects;
struct IngestTicket;
struct IngestWork;
struct PreparedIngest;

// A new `deliveries` row ID: 32 lowercase hex characters that rise with
// `now` (Unix seconds) and, within a second, with each ID this process
// draws, followed by 64 random bits. Ingest queues a row for every bump, and
// the primary key's index then grows at its end: random IDs would land each
// row on a leaf of its own, to be read and written again at every commit.
std::string newDeliveryID(std::int64_t now);

// Queues one pending `deliveries` row of `event` for the endpoint, due at
// `now`, at `queue_seq` in the order of the alert's events (0 for rows
// without an alert). Throws the database error.
void insertDeliveryRow(dialect::Executor& q, std::string_view endpoint_id, std::string_view alert_id,
                       std::string_view event, std::string_view payload, std::int64_t now,
                       std::int64_t queue_seq = 0);
}  // namespace internal

// A firing alert and when it was last seen (Unix seconds).
struct FiringAlert {
  std::string ID;
  std::int64_t LastSeen = 0;
};

// Adds no state to Store: it is the same object seen with its
// module-internal operations.
class StoreInternal final : public Store {
 public:
  explicit StoreInternal(std::unique_ptr<dialect::TenantScope> scope);

  // --- Opening -------------------------------------------------------------
  // `now` (Unix seconds) stamps what the backfill creates.
  void migrate(std::int64_t now);
  // "table.column" for each column the upgrades below may add.
  using ColumnSet = std::set<std::string, std::less<>>;
  // The columns of the tables the upgrades touch, as they are now: one
  // catalogue read. Throws "store: read columns: ...".
  ColumnSet upgradedTableColumns();
  void upgradeAlertsIdentityColumns(const ColumnSet& present);
  void upgradeWebhookEndpointsIntegrationColumns(const ColumnSet& present);
  void upgradePageAccountsColumn(const ColumnSet& present);
  // Switches back on, with its failure state cleared, every relay row the
  // failure streak of an older build switched off (relay.cpp). Throws the
  // database error.
  void reviveRelayRows();
  void backfillFromConfigs(std::int64_t now);
  bool hasLegacyConfigsTable();
  bool hasEntityRows();
  void writeBackfillMarker();

  // --- Additive column upgrades -------------------------------------------
  // Whether `table` has `column`; throws "store: check T.C column: ...".
  bool hasColumn(std::string_view table, std::string_view column);
  // Runs `alter`; throws "store: add T.C column: ...".
  void addColumn(std::string_view table, std::string_view column, std::string_view alter);
  // Adds the column with `alter` unless present; a failed add that another
  // process won (the column now exists) counts as done.
  void ensureColumn(std::string_view table, std::string_view column, std::string_view alter);
  // ensureColumn, answered from `present` when it lists the column.
  void ensureColumn(const ColumnSet& present, std::string_view table, std::string_view column,
                    std::string_view alter);

  // --- Module-internal operations for the store's feature files -----------

  // The next value of the tenant sequence, inside `tx` (which then holds the
  // sequence row until it ends).
  std::int64_t nextSeq(dialect::Tx& tx);

  // Signals the "alerts" stream; call after commit. Never throws: a failed
  // notify is logged.
  void wake() noexcept;

  // Locks the project's row until `tx` ends. Throws ErrUnknownProject for a
  // missing project, or the database error.
  void lockProject(dialect::Tx& tx, std::string_view project);
  // As lockProject, but an empty or unknown project takes no lock and is no
  // error. Returns whether a lock was taken.
  bool lockProjectBestEffort(dialect::Tx& tx, std::string_view project);
  // For a writer that changes a row of the project and then bumps its
  // version: locks the project's row and then the sequence row, the order
  // the bump, DeleteSource and DeleteProject take them, before the writer
  // locks the row it changes. An empty or unknown project takes no lock and
  // is no error, so the writer's own checks answer for it as before.
  void lockProjectForBump(dialect::Tx& tx, std::string_view project);

  // Form 1 ("enc:v1:", no binding) and form 2 ("enc:v2:", bound to this
  // tenant, table, row identity and column); see credential/sealing.h.
  // sealSecret: without a cipher, the plaintext; the empty string is sealed
  //   like any other. Throws only when the random source fails.
  // openSecret: a value without the "enc:v1:" prefix comes back unchanged
  //   (legacy plaintext). Throws credential::errNoKeyToOpen, credential::errSealedBase64,
  //   credential::errBoundSecretMalformed (fewer than 12 bytes) or credential::errSealedAuth.
  // sealBound: without a cipher, or for an empty plaintext, the plaintext.
  // openBound: a value without the "enc:v2:" prefix goes to openSecret, so a
  //   bound column also reads form 1 and plaintext; otherwise as openSecret,
  //   with credential::errSealedAuth also for a value moved from another place.
  std::string sealSecret(std::string_view plaintext) const;
  std::string openSecret(std::string_view stored) const;
  std::string sealBound(std::string_view table, std::string_view row, std::string_view column,
                        std::string_view plaintext) const;
  std::string openBound(std::string_view table, std::string_view row, std::string_view column,
                        std::string_view stored) const;
  // Whether any column that holds sealed values holds one.
  bool hasSealedSecret();
  // Fills `cfg` for a plain webhook endpoint: opened URL and opened secret;
  // the other fields cleared. On an opening error, URL and Secret are
  // cleared too and the error thrown.
  void webhookSendConfig(std::string_view endpoint_id, std::string_view stored_url, std::string_view stored_secret,
                         IntegrationConfig& cfg) const;
  // The `url` column of row `id` of `table` (a code constant:
  // "webhook_endpoints" or "actions") for a destination URL: sealed in the
  // bound form for the row when it carries a credential
  // (egress::EndpointURLCarriesSecret), so it is kept like the row's other
  // secrets; otherwise as it is.
  std::string sealURL(std::string_view table, std::string_view id, std::string_view url) const;
  // The URL of a stored `url` column: sealed, plain or legacy plaintext.
  // Throws as openBound.
  std::string openURL(std::string_view table, std::string_view id, std::string_view stored) const;
  // As openURL for listings: a URL that does not open (a damaged value)
  // reads as empty, with a log line naming the row as `noun` and `id`,
  // rather than failing the list.
  std::string listedURL(std::string_view table, std::string_view noun, std::string_view id,
                        std::string_view stored) const;
  // sealURL for endpoint `id`, the URL normalised first
  // (NormalizeEndpointURL); openURL and listedURL for endpoints.
  std::string sealEndpointURL(std::string_view id, std::string_view url) const;
  std::string openEndpointURL(std::string_view id, std::string_view stored) const;
  std::string listedEndpointURL(std::string_view id, std::string_view stored) const;
  void sealLegacyWebhookSecrets();
  void sealLegacyRelayConfigSecret();
  // Seals (form 1) every config_json still in plaintext, each by an update
  // that applies only while the stored text is unchanged. Failures are
  // logged; the store opens anyway.
  void sealLegacyIntegrationConfigs();
  // Seals in place every plain endpoint and action URL that carries a
  // credential, each by an update that applies only while the stored text
  // is unchanged. Failures are logged; the store opens anyway.
  void sealLegacyURLs();

  // A capped insert in a transaction of its own: lock the project row (the
  // sequence row for a tenant-wide or unknown project), check `cap`, run
  // `insert` with `args`, commit. Throws QuotaError at the cap, or the
  // database error; nothing is written on failure.
  void insertUnderCap(std::string_view project, std::string_view insert, const std::vector<dialect::Value>& args,
                      const ObjectCap& cap);
  // The checks before an override is created, in the creating transaction:
  // the schedule must belong to the project (dialect::ErrNoRows otherwise),
  // and the schedule's current or upcoming overrides must be under their
  // cap at `now` (Unix seconds), else QuotaError.
  void overrideScheduleOpen(dialect::Tx& tx, std::string_view project, std::string_view schedule_id,
                            std::int64_t now);
  // Deletes message templates last seen before `horizon` (Unix seconds).
  void pruneTemplates(std::int64_t horizon);
  // Deletes the fire-after ledger rows older than the longest fire-after
  // window of the tenant's rules (all of them older than `now` when no rule
  // has one). Throws the read or delete error.
  void pruneRuleHits(std::int64_t now);
  // Deletes the activity buckets that have left the last hour's window.
  void pruneAlertBuckets(std::int64_t now);

  // --- Source credentials (source_credentials.cpp) ---------------------------
  // How one kind of per-source credential is stored.
  struct SourceCredential {
    std::string_view prefix;  // "vnp_", "vnh_"
    const char* replace;      // UPDATE of the digest (and created_at when restamp), by project and name
    const char* insert;       // INSERT of (project, name, token_sha256, created_at)
    bool restamp;             // a re-mint also sets created_at
  };
  static const SourceCredential kAgentCredential;
  static const SourceCredential kHeartbeatCredential;
  std::optional<std::string> mintSourceCredential(const SourceCredential& kind, std::string_view project,
                                                  std::string_view name, std::int64_t now);

  // --- Projects and sources: module-internal operations --------------------

  // Raises the project's configuration version inside `tx`, which then
  // holds the project row until it ends. Throws ErrUnknownProject when no
  // row changed, or the database error.
  void bumpProjectVersion(dialect::Tx& tx, std::string_view project);
  // Every project's name in ascending order. Throws the read error.
  std::vector<std::string> projectNames();
  // Records a report from the source at `now`; a later stored time stays.
  // REQUIRES: `tx` holds the sequence row.
  void stampSourceActivity(dialect::Tx& tx, std::string_view project, std::string_view source, std::int64_t now);
  // Resolves the given firing or acknowledged alerts under one new change
  // number and queues "alert.resolved" for each. The caller wakes the alert
  // notifier after its commit. Throws the first statement's error.
  void resolveAlertIDs(dialect::Tx& tx, const std::vector<std::string>& ids, std::int64_t now);
  // Resolves the open source-health alerts of the source (every rule) with
  // the message that it reported again; answers their IDs.
  std::vector<std::string> resolveSourceHealthAlerts(dialect::Tx& tx, std::string_view project,
                                                     std::string_view source, std::int64_t now);
  // Throws ErrQuotaExceeded when one more alert would pass the plan's alert
  // maximum (0 or less: no limit); the read error otherwise. With a limit
  // it takes the sequence row (held to the end of `tx`) and reads the
  // stored alert count, so the check costs the same however many are kept.
  void admitAlertCap(dialect::Tx& tx);

  // The plan limits in force for a write: those of the enclosing
  // GroupLimits on this thread, else read afresh through the reader when
  // one is set, else the stored ones. Throws the reader's error.
  PlanLimits limitsNow() const;

  // Reads the limits once for the group transaction that holds it: every
  // limitsNow of this store on this thread answers them until it ends, so a
  // group pays one read however many events it holds.
  class GroupLimits {
   public:
    explicit GroupLimits(const StoreInternal& st);
    ~GroupLimits();
    GroupLimits(const GroupLimits&) = delete;
    GroupLimits& operator=(const GroupLimits&) = delete;

   private:
    const PlanLimits limits_;
    const StoreInternal* const store_;
    const StoreInternal* outer_store_;
    const PlanLimits* outer_limits_;
  };
  // Records the first acknowledgement of the source's monitoring; answers
  // whether this call recorded it.
  bool ackSourceMonitoring(dialect::Tx& tx, std::string_view project, std::string_view source, std::int64_t now);

  // --- Source health: module-internal operations (source_health.cpp) -------

  // One watched (project, rule, source) of a source-silence rule.
  struct SourceMonitor {
    std::string project;
    const config::Rule* rule = nullptr;  // the whole rule; not null, outlives the check
    std::string source;
  };
  // Checks one monitor at `now` in one transaction (the sequence row first)
  // and opens its source-health alert when the source is silent, or its
  // cron run missed or overran, and no health alert of the rule for the
  // source is firing or acked. Answers whether it opened one. A monitor row
  // that is gone, or a heartbeat source that has never pinged, is left
  // alone. Throws ErrQuotaExceeded at the alert cap, or the database error;
  // nothing is written then.
  bool openSourceHealthAlert(std::int64_t now, const SourceMonitor& monitor);

  // --- Escalation: module-internal operations (escalation*.cpp) ------------
  // Times are Unix seconds. Each write is one transaction that first draws a
  // change number; none wakes the alert streams (EscalationTick does).

  // Resolves the tenant's firing and acked alerts whose rule no longer
  // exists in their project, except secret warnings, and queues
  // "alert.resolved" for each; answers how many. Throws the database error
  // (nothing changed).
  std::int64_t sweepOrphanAlerts(std::int64_t now);
  // One rule's step: auto-resolve, the mute gate, then re-notification or
  // the ladder. Answers how many alerts changed. Throws the first failure;
  // what committed before it stands.
  std::int64_t escalateRule(std::string_view project, std::int64_t now, const config::Rule& rule);
  // One ladder pass over a rule: the paging targets of its levels, worked
  // out once per pass (index = level - 1; nullopt: not yet worked out), and
  // the alerts that met a level with nobody to page, which the pass
  // reports in one log line however many there are.
  struct LadderPass {
    std::vector<std::optional<std::vector<std::string>>> targets;
    std::int64_t unpaged_alerts = 0;
    std::string first_unpaged;  // the first such alert, as the log line names it
  };
  // Walks the rule's firing alerts up its ladder; answers how many were
  // paged. Throws the first failure. Writes one line for the alerts whose
  // level had no resolvable paging target (counted per alert and level in
  // vigilnest_escalation_unpaged_levels_total).
  std::int64_t escalateLadder(std::string_view project, std::int64_t now, const config::Rule& rule);
  // The ladder decision for one firing alert: the highest earned level
  // above `level` that has someone to page, else a due repeat of `level`.
  // Answers whether a page was recorded.
  bool escalateLadderAlert(std::string_view project, const std::string& alert_id, std::int64_t level,
                           std::int64_t first_seen, std::int64_t last_notified, const config::Rule& rule,
                           std::int64_t now, LadderPass& pass);
  // The stored step of a firing alert as a ladder pass read it.
  struct LadderStep {
    std::int64_t level = 0;          // escalation_level
    std::int64_t last_notified = 0;  // last_notified_at
  };
  // Records a page of `level` to `targets` on the alert if it is still
  // firing at the step `read`, and queues "alert.escalated" with the rule's
  // actions for it. Answers whether the alert changed: an alert that moved
  // on meanwhile (acknowledged, resolved, or paged by another daemon's
  // pass) is left alone.
  bool notifyLadderLevel(std::string_view project, const std::string& alert_id, LadderStep read, std::int64_t level,
                         const std::vector<std::string>& targets, const config::Rule& rule, std::int64_t now);
  // Who a ladder level pages at `now`: for each of its schedules in order
  // the account on call, then its accounts, each once. Throws a schedule's
  // read or decoding error.
  std::vector<std::string> resolveLevelTargets(std::string_view project, std::int64_t now,
                                               const config::EscalationLevel& level);

  // --- Secret findings: module-internal operations ------------------------

  // Records one event's detection of `pattern` for the project's source:
  // a new finding (only while the project holds fewer than 200), or the
  // existing one counted and dated, its state open again unless dismissed.
  // A new finding, or one a block had cleared, opens its secret-warning
  // alert (openSecretAlert). Answers whether an alert was opened. Throws
  // the database error (the caller's transaction must then fail whole).
  // REQUIRES: `tx` holds the sequence row.
  bool recordSecretFinding(dialect::Tx& tx, std::string_view project, std::string_view source,
                           std::string_view pattern, std::int64_t now);
  // Opens the secret-warning alert of the finding unless one is firing or
  // acked, or the plan's alert maximum is reached (no error then). Answers
  // whether it opened one. Throws the database error.
  bool openSecretAlert(dialect::Tx& tx, std::string_view project, std::string_view source, std::string_view pattern,
                       std::int64_t finding_id, std::int64_t now);
  // Resolves the firing and acked secret-warning alerts of the pairs under
  // one change number; answers how many. The caller wakes the alert
  // notifier after its commit. Throws the database error.
  std::int64_t resolveSecretAlerts(dialect::Tx& tx, std::string_view project, const std::vector<SourcePattern>& pairs,
                                   std::int64_t now);
  // Brings the source-silence monitor rows of the rule in step with its new
  // definition (`previous`: the stored one, null for a create), resolving
  // the alerts of sources it stopped watching and, when it just became a
  // silence rule, its alerts opened from events. Answers whether any alert
  // was resolved. Throws the first statement's error.
  bool syncSourceMonitors(dialect::Tx& tx, std::string_view project, const config::Rule* previous, std::int64_t now,
                          const config::Rule& rule);
  // Takes `target` of `kind` ("check", "source", "rule") out of the scopes
  // of the project's live maintenance windows, inside the deleting
  // transaction; archived copies keep theirs.
  void dropFromMaintenanceScope(dialect::Tx& tx, std::string_view project, std::string_view kind,
                                std::string_view target);

  // Throws ReferencedError (kind "source") when rules or checks of the
  // project name the source.
  void refuseReferencedSource(dialect::Tx& tx, std::string_view project, std::string_view name);

  // --- Event ingest: module-internal operations (ingest.cpp, ingest_group.cpp)

  // How many of `wanted` more log lines fit under the store's log quota
  // (all of them when the quota is 0 or less). Throws the count's error: a
  // count that cannot be read never switches the quota off.
  std::int64_t logRoom(dialect::Tx& tx, std::int64_t wanted);
  // Whether the store holds at least as many log lines as its log quota.
  bool overLogQuota(dialect::Tx& tx);
  // One prepared event inside the ingest transaction, which holds the
  // sequence row, written step by step: activity, health alerts, template,
  // log line, findings and the matched rules. Throws what Ingest throws;
  // the caller rolls the event back.
  internal::IngestEffects ingestInTx(dialect::Tx& tx, const SourceIdentity& source,
                                     const internal::PreparedIngest& ev, std::int64_t now);
  // One request's events with everything done that needs no lock, ready
  // for a group. `source` must outlive the work.
  internal::IngestWork prepareIngest(const SourceIdentity& source, std::span<const IngestItem> items,
                                     std::int64_t now);
  // Prepares (again) event `i` of `work` from its item, with the work's
  // blocks and rules; a failure is left in its outcome.
  void prepareEvent(internal::IngestWork& work, std::size_t i);
  // The check run a request carries into the group (IngestCheckResult),
  // each step under a savepoint of its own: the run's writes, then for an
  // up or degraded run the recovery. Answers whether an alert was resolved.
  // Throws only an error that fails the whole transaction.
  // REQUIRES: `tx` holds the sequence row; `work.rules` refreshed by `g`.
  bool writeGroupedCheckRun(dialect::Tx& tx, internal::IngestGroup& g, internal::IngestWork& work);
  // The recovery of ResolveRecoveredCheckAlert inside a group, for the up
  // or degraded run of `c`: the check's open alert resolved (and its rule
  // hits deleted) once enough of the check's sources are up, judged with the
  // group's rules; sets c.recovered, or c.recovery_err when a step failed
  // (rolled back to its savepoint). Throws only an error that fails the
  // whole transaction. REQUIRES: `tx` holds the sequence row.
  bool recoverCheckInGroup(dialect::Tx& tx, internal::IngestGroup& g, const internal::ProjectRules& rules,
                           internal::GroupedCheckRun& c);
  // Writes one group of ingest requests in one transaction (IngestWriter's
  // group function). Throws the error that fails the whole group.
  void writeIngestGroup(std::span<internal::IngestTicket* const> group);
  // The rules of the project that ingest evaluates and the alert
  // decorations read, in name order; a stored rule that does not decode is
  // left out (logged and counted). Each rule is decoded once per distinct
  // stored text (rule_cache_), so the cost of a read does not grow with the
  // size of its rules' definitions. Throws the read error.
  std::vector<std::shared_ptr<const config::Rule>> decodedRules(dialect::Executor& q, std::string_view project);
  // The project's rules as last read by ingest, or null; ingest checks their
  // version against the project's inside its transaction.
  std::shared_ptr<const internal::ProjectRules> cachedProjectRules(std::string_view project);
  // Reads the project's version and rules through `q` and keeps them for
  // cachedProjectRules. Throws the read error.
  std::shared_ptr<const internal::ProjectRules> loadProjectRules(dialect::Executor& q, std::string_view project);
  // Forgets what ingest keeps of the configuration (rules, source tokens,
  // rows known written). Call while holding the connection for the change
  // (inside its transaction), so no read can fall between the two.
  void invalidateIngestCaches();
  // Records the project's version as an ingest group read it; another
  // version than the last one recorded forgets every row known written, as
  // the change behind it (a source deleted through another daemon) may
  // have removed them.
  void noteIngestVersion(const std::string& project, std::int64_t version);
  // The last_seen a committed ingest group wrote for `key` (a template or
  // a source activity row), or nullopt.
  std::optional<std::int64_t> writtenByIngest(const std::string& key);
  // Keeps what a committed group wrote, unless the configuration changed
  // since `epoch` (read inside the group's transaction).
  void publishWritten(std::uint64_t epoch, std::unordered_map<std::string, std::int64_t> written);
  // The source of a token digest of `kind` ("ingest", "agent",
  // "heartbeat"), with its credential and the project's version; ingest
  // tokens from the token cache or read into it, the others read every
  // time. Throws the read error.
  std::optional<SourceIdentity> identityByDigest(std::string_view kind, const std::string& digest);
  // Whether the credential `source` was read by still names its source, as
  // `q` (the ingest transaction) sees it; forgets the cached look-up either
  // way. False for an identity read by no credential. Throws the read error.
  bool credentialHolds(dialect::Executor& q, const SourceIdentity& source);

  // --- Alert engine (alert_open.cpp, alert_reporters.cpp, alert_activity.cpp)

  // One event as rule evaluation sees it; every view outlives the call.
  struct RuleEvent {
    std::string_view project;
    std::string_view source;
    std::int64_t level = 0;
    const config::EventKeys* attributes = nullptr;  // the rewritten attributes; null: none
    std::string_view template_sha;                   // hash of the full cleaned template
    std::string_view template_text;                  // full cleaned template (not the cut stored text)
    std::string_view message;                        // cleaned message
    std::int64_t now = 0;                            // Unix seconds
  };
  // Evaluates one rule that accepted the event: identity, fire-after gate,
  // open or bump. True when it opened or bumped an alert. Throws
  // ErrQuotaExceeded (the alert cap, or the source's share of open alerts;
  // only when an alert would open) or the database error; the caller then
  // rolls the whole event back.
  // REQUIRES: `tx` holds the sequence row.
  bool evaluateRule(dialect::Tx& tx, const config::Rule& rule, const RuleEvent& event);
  // As above, with the event's identity under the rule already worked out.
  bool evaluateRule(dialect::Tx& tx, const config::Rule& rule, const RuleIdentity& id, const RuleEvent& event);
  // The ID of the firing alert of the identity last seen within the rule's
  // deduplication window before `now` (the latest seen when several);
  // empty when none.
  std::string firingAlert(dialect::Tx& tx, std::string_view project, std::string_view identity, std::int64_t now,
                          const config::Rule& rule);
  // As firingAlert, with the alert's last_seen; nullopt when none.
  std::optional<FiringAlert> firingAlertSeen(dialect::Tx& tx, std::string_view project, std::string_view identity,
                                             std::int64_t now, const config::Rule& rule);
  // Adds the event to the fire-after ledger and answers whether the rule's
  // threshold is met within its window (the new row counted).
  // REQUIRES: rule.fire_after is set.
  bool recordHit(dialect::Tx& tx, std::string_view project, std::string_view identity, std::string_view source,
                 const config::Rule& rule, std::int64_t now);
  // The open-or-bump path for an event past the fire-after gate: the
  // source's share, the alert itself, its activity bucket and reporters.
  // `firing` is the firing alert of the identity (firingAlert), or empty.
  void openOrBumpFrom(dialect::Tx& tx, const config::Rule& rule, const RuleEvent& event, const RuleIdentity& id,
                      const std::string& firing);
  // Throws ErrQuotaExceeded when a new alert would give the source more
  // open alerts than its share of the alert cap (a quarter, at least 10);
  // never when `firing` is set (the event only bumps) or the store has no
  // alert cap.
  void admitSourceShare(dialect::Tx& tx, std::string_view project, std::string_view source,
                        const std::string& firing);
  // Bumps `firing`, or opens a new alert under the alert cap when it is
  // empty; answers the alert's ID. Queues the deliveries (and, for a new
  // alert, incident grouping and the rule's runbook actions).
  std::string openOrBump(dialect::Tx& tx, const config::Rule& rule, const RuleEvent& event, const RuleIdentity& id,
                         const std::string& firing);
  // One chunk of WithReporters: appends the reporters of the alerts `ids`
  // (distinct) to `out`, by alert ID, earliest first report first.
  void fillReporters(std::span<const std::string> ids,
                     std::map<std::string, std::vector<AlertReporter>>& out);
  // One chunk of WithActivity, sharing `cache` across the call's chunks.
  void fillActivity(std::span<AlertSnapshot> chunk, RuleCache& cache, std::int64_t now);
  // The project's rules that decode by name, from `cache` or read
  // (decodedRules) into it. Throws the read error.
  const std::map<std::string, config::Rule, std::less<>>& rulesByName(const std::string& project,
                                                                      RuleCache& cache);

  // The transition behind Ack and Resolve: `update` sets the new state with
  // the parameters (now, change number, id) and names the states it leaves;
  // `event` is queued for the alert when it changed a row, and `cause` (may
  // be null) recorded then too.
  std::optional<AlertSnapshot> transition(std::string_view id, std::string_view event, std::string_view update,
                                          std::int64_t now, const AlertCause* cause);
  // Secret handling at ingest: blocks (ingest_secret_seams.cpp), detection
  // and findings (secret_findings.cpp).
  // The event with every value of `list` replaced by "[redacted]".
  IngestEvent applySecretBlocks(const internal::BlockList& list, IngestEvent event);
  // The blocks that apply to the source's events, from the ingest cache or
  // read into it: an ingest must not wait on the connection a group's
  // transaction holds just to learn that nothing is blocked. Throws the
  // read error.
  std::shared_ptr<const internal::BlockList> ingestBlocks(const SourceIdentity& source);
  // Keeps `list`, read by a group inside its transaction at the version it
  // carries, for the source's next requests: a list another daemon changed
  // is then read again once, not by every group from there on.
  void keepBlockList(const SourceIdentity& source, std::shared_ptr<const internal::BlockList> list);
  // Logs, once per open store, that `project` holds `count` blocks stored
  // before blocks carried a fingerprint, with the remedy.
  void noteOlderBlocks(std::string_view project, std::int64_t count);
  // The finding patterns of one event (secrets::DetectEvent): the pattern
  // names found in the message and the attribute values, and "key named"
  // entries for secret-looking attribute names; byte order, no repeats.
  // Pure: runs before the ingest transaction.
  std::vector<std::string> detectSecrets(std::string_view message,
                                         const std::map<std::string, std::string>& attributes) const;
  // Records each of `patterns`, in order, as a detection of the project's
  // source at `now` (recordSecretFinding); answers whether a secret-warning
  // alert was opened. Throws the database error (the ingest then fails
  // whole). REQUIRES: `tx` holds the sequence row.
  bool recordSecretFindings(dialect::Tx& tx, std::string_view project, std::string_view source,
                            const std::vector<std::string>& patterns, std::int64_t now);

  // --- Rule mutes: module-internal operations (mute_gate.cpp, mutes.cpp,
  // mute_release.cpp) ----------------------------------------------------
  // What the mute gate looks at in an alert event; every view outlives the
  // call.
  struct GateEvent {
    std::string_view event;  // "alert.opened", "alert.acked", ...
    std::string_view alert_id;
    std::string_view project;
    std::string_view rule;
  };
  // Whether the alert event is withheld from the endpoints: always while
  // the alert is held (an ack or resolution also ends the hold); otherwise
  // while its rule is muted, except for an ack or resolution, and an
  // "alert.opened" then starts the hold. Throws the database error; the
  // caller's transaction then fails.
  bool withheldByMute(dialect::Tx& tx, std::int64_t now, const GateEvent& ev);
  // Queues `event` for one alert: its payload (loadWebhookEvent) goes,
  // through the mute gate, to every enabled endpoint of its project whose
  // filter admits the event, the relay row included. An alert without a row
  // has nothing owed. Throws the database error or a stored JSON column that
  // does not decode; the caller's change then fails whole.
  void enqueueForAlert(dialect::Tx& tx, const std::string& id, std::string_view event, std::int64_t now);
  // enqueueForAlert for each of `ids` in order, reading each project's
  // endpoints once; the first error ends it.
  void enqueueForAlerts(dialect::Tx& tx, const std::vector<std::string>& ids, std::string_view event,
                        std::int64_t now);
  // Queues the rule notice `event` (ruleMuteNoticePayload) in `tx`.
  void announceRuleMute(dialect::Tx& tx, std::string_view project, std::string_view rule, std::string_view event,
                        std::string_view actor, std::int64_t until, std::int64_t now);
  // The definition of every rule with held alerts, by (project, rule); an
  // empty rule (no actions) for one that is gone or cannot be read. Reads
  // outside any transaction. Throws the read error.
  std::map<std::pair<std::string, std::string>, config::Rule> heldAlertRules();

  // Calls from the alert engine into the subsystems that follow alerts.
  // Incident grouping of a newly opened alert, then its "alert.opened"
  // deliveries.
  void alertOpened(dialect::Tx& tx, const std::string& alert_id, std::int64_t now);
  // Runbook actions of `rule` for the alerts' `event` (action_queue.cpp):
  // one pending execution per alert and per enabled action the rule names
  // whose filter admits the event, in `tx`; nothing while the rule is
  // muted. Throws the read or insert error, which fails the caller's change.
  void enqueueActionsForAlerts(dialect::Tx& tx, std::string_view project, const std::vector<std::string>& ids,
                               std::string_view event, const config::Rule& rule, std::int64_t now);
  // Records a resolution's cause and fix as an internal entry of the
  // incident that holds the alert, or of one opened, attached and resolved
  // for it, inside the resolving transaction (incident_grouping.cpp). A
  // failure fails the resolution. Nothing is recorded for an alert gone.
  void recordAlertCause(dialect::Tx& tx, std::string_view alert_id, const AlertCause& cause, std::int64_t now);
  // The names of the project's checks whose sources name `source` exactly,
  // by name (checks.cpp). Throws the read or decoding error.
  std::vector<std::string> checksReferencing(dialect::Tx& tx, std::string_view project, std::string_view source);
  // The reserved relay row of a project created in `tx`, when a relay is
  // configured; nothing otherwise. Throws the read, opening or insert error,
  // which aborts the creation (relay.cpp).
  void inheritRelayEndpoint(dialect::Tx& tx, std::string_view project, std::int64_t now);
  // Points the project's reserved rows at `url` with `secret` (plaintext),
  // enabled and with no failure state, or inserts one when it has none.
  void upsertRelayEndpoint(dialect::Tx& tx, std::string_view project, std::string_view url,
                           std::string_view secret, std::int64_t now);
  // --- Incidents: module-internal steps (incident*.cpp) ---------------------
  // The timeline event, in `q` (the caller's transaction), followed by its
  // "incident.<kind>" deliveries to the channels of the incident's
  // projects. Throws the write error; the caller's change then fails.
  void recordIncidentEvent(dialect::Executor& q, std::string_view incident_id, std::string_view kind,
                           std::string_view actor, std::string_view actor_type, std::int64_t at,
                           const base::JsonValue* data);
  // Inserts a numbered incident in `tx`, which must already hold the
  // tenant's sequence row (so creations are judged one at a time). Throws
  // QuotaError at the report caps.
  CreatedIncident createIncidentInTx(dialect::Tx& tx, const NewIncident& in, std::int64_t now);
  // The attachment of AttachIncidentAlerts inside `tx` (which holds the
  // sequence row; `seq` is its change number). Returns whether a link was
  // written.
  bool attachInTx(dialect::Tx& tx, std::int64_t seq, std::string_view incident_id,
                  const std::vector<std::string>& alert_ids, bool move, std::string_view by,
                  std::string_view actor_type, std::int64_t now);
  // The guarded resolve update and its event in `tx`; false when the
  // incident is already resolved (or gone).
  bool resolveInTx(dialect::Tx& tx, std::string_view id, const Resolution& res, std::string_view by,
                   std::string_view actor_type, std::int64_t now);
  // Inserts an entry of the incident in `tx` under the entry cap; answers its ID.
  std::string addEntryInTx(dialect::Tx& tx, std::string_view incident_id, const NewIncidentEntry& in,
                           std::int64_t now);
  // Offers a newly opened alert to the open incidents that may group it.
  void groupNewAlert(dialect::Tx& tx, const std::string& alert_id, std::int64_t now);
  // Hooks toward status pages and issue trackers.
  // statusTx: the transaction of a change that status pages follow
  // (status_pages.cpp); the change's phase writes go in with it.
  dialect::Tx statusTx();
  // queueIssuesOnOpen / queueIssueFollowUp: the issue jobs of an incident
  // that opened, or whose state changed ("resolve", "decline", "reopen").
  void queueIssuesOnOpen(std::string_view incident_id, std::int64_t now);
  void queueIssueFollowUp(std::string_view incident_id, std::string_view action, std::int64_t now);

  // --- Rule writes (rule_writes.cpp) ---------------------------------------
  // One transaction: the project's version bump, writeRuleInTx, commit, and
  // a wake when alerts changed.
  void writeRule(std::string_view project, std::int64_t now, bool create, const config::Rule& rule);
  // The rule write inside a transaction that began with the project's
  // version bump (so it holds the project row). Returns whether alerts
  // changed (the caller wakes after commit). Throws RefError, QuotaError,
  // ErrRuleExists, the internal "unknown rule" of an update, or the
  // database error.
  bool writeRuleInTx(dialect::Tx& tx, std::string_view project, std::int64_t now, bool create,
                     const config::Rule& rule);

  // --- Maintenance windows: module-internal operations (maintenance*.cpp) --
  // Runs `work` in one write transaction that first locks the project row.
  void maintenanceTx(std::string_view project, const std::function<void(dialect::Tx&)>& work);
  // The parsed schedule of `in` after the schedule, status picks, scope
  // shape, scope targets and an occurrence ending after now are checked;
  // the lists of `in` come back unique and sorted.
  config::Recurrence validateMaintenance(dialect::Executor& q, std::string_view project, MaintenanceInput& in,
                                         std::int64_t now);
  // Writes the occurrences of `schedule` that end after `from` and start
  // within 400 days of `now` (at most 2000), and the new horizon.
  void fillOccurrences(dialect::Tx& tx, std::string_view id, std::string_view project,
                       const config::Recurrence& schedule, std::int64_t from, std::int64_t now, bool clip);
  // Whether no occurrence of any window of the project runs at `t`: true
  // from the quiet cache, or from a read that then fills it; false when one
  // may run (the caller reads the windows). Throws the read error.
  bool maintenanceQuietAt(std::string_view project, std::int64_t t);
  // Forgets every quiet answer. Call while holding the connection for a
  // write that adds occurrences (inside its transaction), so no read can
  // fall between the two.
  void forgetMaintenanceQuiet();
  // Moves the window's occurrences up to `now` to an archived copy under a
  // new ID (none is made when there are none); later ones are dropped.
  void archiveWindowPast(dialect::Tx& tx, std::string_view project, std::string_view id, std::int64_t now);
  // The project's live windows (only `id` when not empty), by ID, without
  // their computed occurrences.
  std::vector<MaintenanceWindow> readWindowsQ(dialect::Executor& q, std::string_view project, std::string_view id);
  // Removes live windows whose rows all ended before `cutoff` and whose
  // schedule has nothing more; answers the first failure (each logged).
  std::optional<base::Error> pruneEndedWindows(std::int64_t now, std::int64_t cutoff);
  // Logs (at most once a minute per store) and counts a window a
  // background pass could not handle.
  void noteMaintenanceFailure(std::string_view pass, std::string_view id, const base::Error& err);
  // Queues a project notice (its finished payload) to every enabled
  // endpoint of the project that is neither a push ("apns") endpoint nor the
  // relay row and whose filter admits it (ruleNoticeAdmitted). Throws the
  // database error.
  void enqueueNotice(dialect::Executor& q, std::string_view project, std::string_view event,
                     std::string_view payload, std::int64_t now);
  // Whether a status page component with the ID exists (status_pages.cpp).
  bool statusComponentExists(dialect::Executor& q, std::string_view id);

  // --- Notification endpoints: module-internal operations (deliveries.cpp,
  // relay_guard.cpp, config_sealing.cpp, integrations.cpp) ------------------
  // An endpoint as an event writer sees it.
  struct WebhookTarget {
    std::string id;
    std::string filter;  // event_filter
  };
  // The payload of `event` for the alert `id` at `now`, read in `tx`;
  // nullopt when the alert has no row. Throws the read error, or the
  // decoding error of its identifiers or page accounts.
  std::optional<WebhookEvent> loadWebhookEvent(dialect::Tx& tx, std::string_view id, std::string_view event,
                                               std::int64_t now);
  // The enabled endpoints of the project.
  std::vector<WebhookTarget> webhookTargets(dialect::Tx& tx, std::string_view project);
  // The mute gate first (a withheld event writes nothing); then one pending
  // row with the payload, encoded once, for each target whose filter admits
  // the event (alertEventAdmitted). Throws the first failure.
  void insertDeliveries(dialect::Tx& tx, const std::vector<WebhookTarget>& targets, std::int64_t now,
                        const WebhookEvent& ev);
  // insertDeliveries for an event the gate has already let through.
  void insertAdmittedDeliveries(dialect::Tx& tx, const std::vector<WebhookTarget>& targets, std::int64_t now,
                                const WebhookEvent& ev);
  // enqueueForAlert with the endpoints already read, by project.
  void enqueueAlertEvent(dialect::Tx& tx, const std::string& id, std::string_view event, std::int64_t now,
                         std::map<std::string, std::vector<WebhookTarget>, std::less<>>& targets);
  // Whether the project's row `id` is the reserved relay row (exact form).
  bool isRelayRow(std::string_view project, std::string_view id);
  // Runs `statement` (an UPDATE or DELETE ending in its WHERE clause) with
  // the condition that the row is not the relay row added. Answers true when
  // a row changed; otherwise relayRefusal decides.
  bool execUnlessRelay(std::string_view project, std::string_view id, std::string_view statement,
                       std::vector<dialect::Value> args);
  // After a guarded change changed nothing: throws ErrRelayManaged when the
  // row is the relay row, else answers false ("not found").
  bool relayRefusal(std::string_view project, std::string_view id);
  // config_json of a typed integration: only the fields of `type`, as JSON,
  // sealed (form 1) when a key is installed. Throws only when the random
  // source fails.
  std::string sealConfig(std::string_view type, const IntegrationConfig& config) const;
  // One row of the integration columns (id, project, type, name, url,
  // enabled, event_filter, last_error, consecutive_failures, created_at),
  // its URL opened.
  Integration scanIntegration(const dialect::Row& r) const;
  // The configuration in a stored config_json (NULL or empty: none). Throws
  // the opening or decoding error.
  IntegrationConfig openConfig(const std::optional<std::string>& stored) const;

  // --- Status pages: module-internal operations (status_*.cpp) -------------
  // How far back finished occurrences still become maintenance phases.
  static constexpr std::int64_t kStatusMaintenanceLookback = 91 * 86400;
  // A page's components in display order with states and bindings.
  std::vector<StatusComponent> statusComponents(std::string_view page_id);
  // One component of a page; throws ErrStatusComponentNotFound.
  StatusComponent statusComponent(std::string_view page_id, std::string_view component_id);
  // One page's evaluation under the tenant's evaluation mutex; answers the
  // phase writes made.
  std::int64_t evaluatePage(const StatusPage& page, std::int64_t now);
  // The maintenance phases of the page to insert and close, and the new
  // synced_until of picks ({window, component, until}).
  struct MaintenanceSync {
    std::string window;
    std::string component;
    std::int64_t until = 0;
  };
  void maintenancePhaseWrites(std::int64_t now, const StatusPage& page, std::vector<PhaseWrite>& writes,
                              std::vector<MaintenanceSync>& syncs);
  // The latest end, not after `now`, of a finished occurrence that covered
  // the rule at `at`; 0 for none.
  std::int64_t heldUntil(std::string_view project, std::string_view rule, std::int64_t at, std::int64_t now);
  // Writes the phase's eleven columns.
  void insertPhase(dialect::Executor& q, const StatusPhase& p, std::string_view component_id);

  // --- On-call: module-internal operations (oncall*.cpp) --------------------
  // Who is on call for the schedule `schedule_id` with definition
  // `schedule` at `now`: overrides first, then the rotation.
  OnCallStatus resolveOnCall(std::string_view schedule_id, const config::OnCallSchedule& schedule,
                             std::int64_t now);
  // The three steps of StripAccountFromOnCall. Each appends the entry of
  // every object it changed to `done` as it goes, so on a throw `done`
  // holds what had been written.
  void stripSchedules(std::string_view account_id, std::int64_t now, std::vector<std::string>& done);
  void stripLadders(std::string_view account_id, std::int64_t now, std::vector<std::string>& done);
  void stripOverrides(std::string_view account_id, std::int64_t now, std::vector<std::string>& done);
};

inline StoreInternal& Store::internals() { return static_cast<StoreInternal&>(*this); }
inline const StoreInternal& Store::internals() const { return static_cast<const StoreInternal&>(*this); }

}  // namespace vn::store
