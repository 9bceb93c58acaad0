// Store: the handle over one tenant's store (a SQLite file or a PostgreSQL
// schema reached through a dialect::TenantScope). Opening it migrates the
// tenant schema, runs the additive column upgrades and the one-off backfill
// of the old single-document layout. The handle carries what every feature
// of the tenant store leans on: the change sequence, the two wake-up streams,
// the per-project row lock, source ingest tokens, the plan limits, the
// sealing cipher, and the object caps. Each feature adds its operations as
// methods in a .cpp of its own.
//
//   std::unique_ptr<Store> s = Store::OpenScope(dialect->OpenTenant(root, id));
//   s->SetSecretKey(key);              // before the store is shared
//   s->SetQuota(1000, 50000, 5);
//   std::string token = s->MintToken();
//   s->Close();
//
// Only the tenant-store manager opens and closes stores.
//
// Thread-safety: one Store is shared by every request and background pass
// that holds a lease on it; every public method may be called from any
// thread. The store has no mutex of its own: the database serialises work,
// and ordered writers lock the project row and then the sequence row inside
// their transaction. The plan limits, the check quota and the cipher are
// replaced atomically, so readers see the old or the new value whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "dialect/value.h"
#include "store/actions.h"
#include "store/alert_transitions.h"
#include "store/browser_runs.h"
#include "store/fleet_sources.h"
#include "store/check_history.h"
#include "store/checks.h"
#include "store/created_objects.h"
#include "store/endpoints.h"
#include "store/incidents.h"
#include "store/ingest.h"
#include "store/logs.h"
#include "store/projects.h"
#include "store/sealing.h"
#include "store/secret_findings.h"
#include "store/status_pages.h"

namespace vn::base {
class Context;
class Signal;
}  // namespace vn::base

namespace vn::credential {
class Aead;  // credential/sealing.h
}  // namespace vn::credential

namespace vn::config {
struct OnCallSchedule;
struct Occurrence;
struct Rule;
}  // namespace vn::config

namespace vn::dialect {
class Database;
class Dialect;
class Executor;
class Notifier;
class TenantScope;
class Tx;
}  // namespace vn::dialect

namespace vn::store {

struct AlertSnapshot;       // store/alerts.h
struct IntegrationConfig;
struct RecentAlert;         // store/alerts.h
struct RuleInfo;            // store/rules.h
struct RuleMute;            // store/mutes.h
struct MaintenanceInput;    // store/maintenance.h
struct MaintenanceWindow;   // store/maintenance.h
struct OnCallOverride;      // store/oncall.h
struct OnCallScheduleInfo;  // store/oncall.h
struct OnCallStatus;        // store/oncall.h
struct OnCallStrip;         // store/oncall.h
class StoreInternal;        // store/store_internal.h
struct ResponseTimes;       // store/sla.h
struct CheckHour;           // store/sla.h
class StoreTestPeer;

namespace internal {
struct BlockList;
class IngestGroup;
class IngestWriter;
struct ProjectRules;
}  // namespace internal

// "store: unknown project": lockProject on a project with no row.
extern const base::Error ErrUnknownProject;
// "store: unknown token": an event whose source token was rotated or
// removed (by this daemon or another) after the request's look-up; nothing
// of it is stored.
extern const base::Error ErrUnknownToken;
// "store: invalid tenant id", followed by ": " and the ID quoted: OpenScope
// on a scope whose tenant ID is not 16 lowercase hexadecimal characters.
extern const base::Error ErrInvalidTenantID;
// "store: configuration document does not decode", wrapped as "store:
// backfill project P: ...": a legacy `configs` row whose JSON is not an
// object whose "rules" member is a list of rule objects.
extern const base::Error errConfigDocument;

// The plan's check limits (replaced as a whole, never edited in place).
struct CheckQuota {
  std::int64_t MaxChecks = 0;           // checks the tenant may define; 0: no limit
  std::int64_t MaxCheckSources = 0;     // fleet sources one check may name; 0: no limit
  std::int64_t MinIntervalSeconds = 0;  // shortest check interval; 0: no limit
  double SlotBudget = 0;                // check slots the tenant may spend; 0: no budget
  bool operator==(const CheckQuota&) const = default;
};

// The plan limits a store enforces; 0 or less (or an empty check quota):
// unlimited.
struct PlanLimits {
  std::int64_t MaxAlerts = 0;
  std::int64_t MaxLogs = 0;
  std::int64_t MaxProjects = 0;
  CheckQuota Checks;
};

// Reads the tenant's plan limits as they stand now; throws the read error.
using PlanLimitsReader = std::function<PlanLimits()>;

// What an ingest token identifies.
struct SourceIdentity {
  std::string Project;
  std::string Name;
  bool RetainLogs = false;  // true when ingest stores the source's log lines
  // The credential it was read by ("ingest:", "agent:" or "heartbeat:" and
  // the token's digest) and the project's configuration version read with
  // it. Ingest judges the credential again inside its transaction when the
  // project's version has moved since, so a token rotated or removed by
  // another daemon stores nothing. Empty: not read from a token.
  std::string Credential{};
  std::int64_t Version = 0;
  // The source it names; how it was found is not part of it.
  bool operator==(const SourceIdentity& o) const {
    return Project == o.Project && Name == o.Name && RetainLogs == o.RetainLogs;
  }
};

// The relay configuration's destination and its opened secret.
struct RelayCredentials {
  std::string URL;
  std::string Secret;  // plaintext
};

// The relay state of one project: its reserved relay row, if any.
struct RelayEndpoint {
  std::string Project;
  std::string URL;        // the row's URL; empty when the project has no reserved row
  bool Enabled = false;
  std::string LastError;  // empty when none
  std::int64_t ConsecutiveFailures = 0;
  // Unix seconds of the first failure of the row's current streak; 0 while
  // it is not failing. The row is never switched off by its failures.
  std::int64_t FailingSince = 0;
  bool operator==(const RelayEndpoint&) const = default;
};

// The label that opens every relay proof's message: 25 bytes ending in a
// line feed, shared with the hosted service, which recomputes the proof.
inline constexpr std::string_view kPairProofLabel = "vigilnest pair-verify v1\n";

// The relay proof of a pairing receipt: lowercase hex HMAC-SHA256, keyed
// with the bytes of the relay secret's text as configured (not the bytes
// it spells), of kPairProofLabel followed by the receipt as presented.
std::string PairVerifyProof(std::string_view relay_secret, std::string_view receipt);

// The numbers the plan read-out shows beside the plan's limits.
struct UsageCounts {
  std::int64_t Alerts = 0;
  std::int64_t Logs = 0;      // stored log lines
  std::int64_t Projects = 0;
};

// The browser usage key of the UTC calendar month of `now` (Unix seconds):
// "2025-03".
std::string BrowserUsageMonth(std::int64_t now);

class Store {
 public:
  // The only constructor. Takes ownership of `scope` (non-null), checks its
  // tenant ID, asks it for the notifiers "alerts" and "logs", migrates the
  // tenant schema, runs the additive column upgrades and the backfill of the
  // old single-document layout. On any failure the scope is closed and the
  // error thrown: ErrInvalidTenantID, the migration runner's errors,
  // "store: check T.C column: ..." / "store: add T.C column: ...", or a
  // backfill error (a configuration document that does not decode fails
  // the open; nothing of the copy is kept). What the backfill creates is
  // stamped with `clock`'s time (the daemon's clock, so a development
  // offset applies); `clock` is read only during the call.
  static std::unique_ptr<Store> OpenScope(std::unique_ptr<dialect::TenantScope> scope,
                                          const base::ClockFn& clock = base::WallClock());

  // Virtual because every store is opened as a StoreInternal.
  virtual ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the scope and everything it holds (database handle, notifiers,
  // waking every waiter). Later database work throws
  // dialect::ErrDatabaseClosed. Throws the scope's close error.
  void Close();

  // Writes a consistent copy of the store's database to `dest` (mode 0600),
  // replacing a file there only once the copy is complete; work on this
  // store waits meanwhile. Throws "store: backup: " around the engine's
  // error (on PostgreSQL always dialect::ErrBackupNotOwnedByDaemon).
  void BackupTo(const std::string& dest);

  const std::string& TenantID() const { return tenant_id_; }
  dialect::Database& DB() const { return *db_; }
  const dialect::Dialect& Dialect() const { return *dialect_; }

  // --- Plan limits -------------------------------------------------------

  // Stores the three plan limits, each atomically; 0 or less means
  // unlimited. Takes effect for the next reader.
  void SetQuota(std::int64_t max_alerts, std::int64_t max_logs, std::int64_t max_projects);

  // Publishes a new check quota record whole, replacing the previous one.
  void SetCheckQuota(const CheckQuota& quota);

  // Where another process may change the plan (daemons sharing one
  // database), every enforcement reads the limits through `reader` instead
  // of using what SetQuota and SetCheckQuota stored: once per transaction of
  // an ingest group, once per other write a limit admits. Its error fails
  // the write. Set before the store is shared; null (the default) enforces
  // the stored limits.
  void SetPlanLimitsReader(PlanLimitsReader reader);

  std::int64_t MaxAlerts() const { return max_alerts_.load(); }
  std::int64_t MaxLogs() const { return max_logs_.load(); }
  std::int64_t MaxProjects() const { return max_projects_.load(); }
  // The current check quota; null when none was set. The record never
  // changes; a later SetCheckQuota installs another.
  std::shared_ptr<const CheckQuota> CurrentCheckQuota() const { return check_quota_.load(); }

  // The numbers of alerts, log lines and projects, each counted on its own.
  // Never throws for a database failure: a count that cannot be read is 0
  // (and the failure is logged).
  UsageCounts Usage();

  // The number of checks the tenant defines, in every project, enabled or
  // not. Throws the read error.
  std::int64_t CheckCount();
  // Browser run milliseconds metered in the UTC calendar month of `now`
  // (Unix seconds); 0 when none. Throws the read error.
  std::int64_t BrowserUsage(std::int64_t now);

  // --- Wake-up streams ---------------------------------------------------

  // The signal the next wake closes. A waiter re-reads the data after
  // waking: a wake-up carries nothing.
  std::shared_ptr<base::Signal> WakeChannel();

  // The "logs" stream: signalled by ingest after it stores log lines,
  // waited on by log tails. Valid as long as the store.
  dialect::Notifier& LogNotifier() { return *log_notifier_; }

  // --- Ingest tokens ------------------------------------------------------

  // A fresh ingest token for this tenant: "vni_", the tenant ID, "_", then
  // 48 lowercase hex characters (69 characters). Only its hashToken digest
  // is ever stored. Throws only when the random source fails.
  std::string MintToken() const;

  // The source whose stored digest is the token's; nullopt for an unknown
  // token. Throws the read error as "store: look up ingest token: ...": an
  // outage is answered as a server failure, never as an unknown token.
  std::optional<SourceIdentity> SourceByToken(std::string_view token);

  // The source of an agent token ("vnp_", the tenant ID, "_", 48 hex): the
  // row of source_agent_tokens whose digest is the token's, with its
  // source's retain_logs; nullopt for an unknown token or a token whose
  // source row is gone. Throws the read error as "store: look up agent
  // token: ...".
  std::optional<SourceIdentity> SourceByAgentToken(std::string_view token);

  // --- Core reads -----------------------------------------------------------

  // Whether a project of that name exists. Throws the read error.
  bool ProjectExists(std::string_view project);

  // Every project's configuration version, by project name. Throws the
  // database error.
  std::map<std::string, std::int64_t> ConfigVersions();

  // The relay URL and opened secret; nullopt when no relay is configured.
  // Throws a read error, or the opening error of the secret
  // (credential::errNoKeyToOpen, credential::errBoundSecretMalformed, ...).
  std::optional<RelayCredentials> RelayCredential();

  // --- Relay configuration (relay.cpp) --------------------------------------
  // One row per tenant; every project holds the reserved relay row while a
  // relay is configured.

  // Stores the URL and the secret (sealed for its row) and gives every
  // project its reserved row, re-enabled with its failure state cleared, in
  // one transaction that first locks the sequence row (as project creation
  // does). Reserved rows are written past the per-project endpoint cap.
  // Throws the database or sealing error; nothing changes then.
  void SetRelayConfig(std::string_view url, std::string_view secret, std::int64_t now);
  // The stored URL; nullopt when no relay is configured. Throws the read
  // error.
  std::optional<std::string> RelayConfigured();
  // One entry per project, by project name. Throws the read error.
  std::vector<RelayEndpoint> RelayEndpoints();
  // The proof of `receipt` under the relay secret; nullopt when no relay
  // is configured. Throws the read or opening error.
  std::optional<std::string> RelayProof(std::string_view receipt);

  // --- Alerts and rules ---------------------------------------------------

  // The snapshot of the alert with that id; nullopt when there is none.
  // Throws the read error. A stored identifier or paged-account list that
  // does not decode reads as empty (logged), here and in every other
  // snapshot read.
  std::optional<AlertSnapshot> Alert(std::string_view id);

  // The project's alerts that are firing or acked, or were resolved at or
  // after `since` (Unix seconds); every project's when `project` is empty.
  // Unresolved first, then most recently seen, then by id; at most `limit`
  // (none, and no query, for 0 or less). Throws the read error.
  std::vector<RecentAlert> OpenAndRecentAlerts(std::string_view project, std::int64_t since, std::int64_t limit);

  // --- Alert transitions and the pull feed (alert_transitions.cpp, pull.cpp)
  // A transition draws a change number under the tenant's sequence row lock,
  // so it is ordered with every other ordered write of the tenant, and it
  // changes the alert only from the states it allows; a transition that
  // changes nothing gives its change number back, queues nothing and wakes
  // nobody. The answer is the alert as it stands afterwards either way.

  // Acknowledges the alert if it is firing (state "acked", acked_at `now`,
  // paged accounts emptied), queues "alert.acked" for its endpoints in the
  // same transaction and wakes the tenant's long polls after the commit.
  // Returns the alert afterwards; nullopt when there is no such alert.
  // Throws the database error (nothing changed).
  std::optional<AlertSnapshot> Ack(std::string_view id, std::int64_t now);

  // Resolves the alert if it is firing or acked (state "resolved",
  // resolved_at `now`, paged accounts emptied) and queues "alert.resolved",
  // as Ack does. A non-empty `cause` is recorded with the alert's incident
  // inside the same transaction, and only when this call resolves the
  // alert: an alert already resolved keeps what it had. Returns as Ack.
  // Throws the database error or the incident's refusal of the cause
  // (nothing changed either way).
  std::optional<AlertSnapshot> Resolve(std::string_view id, std::int64_t now, const AlertCause& cause = {});

  // Every alert whose change number is above `cursor`, ordered by it (one
  // transaction's alerts, sharing a number, by id), with no limit, and the
  // new cursor. Reads without a transaction: a change committed meanwhile
  // carries a number above the returned cursor. Throws the read error.
  PullPage Pull(std::int64_t cursor);

  // The same feed read in batches, so that a reader holds one batch at a
  // time whatever the number of alerts:
  //
  //   std::int64_t ceiling = st.PullCeiling();
  //   PullPosition at{cursor, ""};
  //   for (;;) {
  //     std::vector<AlertSnapshot> batch = st.PullBatch(at, ceiling, 500);
  //     if (batch.empty()) break;
  //     at = {batch.back().UpdatedSeq, batch.back().ID};
  //   }
  //
  // The largest change number of any alert now (0 without alerts): the
  // ceiling that ends one reading. Changes made while it is read carry
  // numbers above it and are left to the next reading, so a reading ends
  // even while alerts keep changing. Throws the read error.
  std::int64_t PullCeiling();
  // At most `limit` alerts after `after` in the order of Pull (change
  // number, then id), with change numbers up to `ceiling`. Each batch is its
  // own read, without a transaction; an alert that changes between batches
  // takes a number above the ceiling, so no reading carries it twice, and
  // the cursor it ends with stays below its new number. Throws the read
  // error.
  std::vector<AlertSnapshot> PullBatch(const PullPosition& after, std::int64_t ceiling, std::size_t limit);

  // The tenant's current change number. Throws the read error.
  std::int64_t CurrentSeq();

  // The project's rules in name order (bytes), each with its owning check
  // and times; empty for a project without rules (or without a row). Throws
  // the read error, or the decoding error of a stored definition.
  std::vector<RuleInfo> ListRules(std::string_view project);
  // ListRules reduced to the rules themselves.
  std::vector<config::Rule> Rules(std::string_view project);
  // One rule, named `name`; nullopt when absent. Throws the read error, or
  // the decoding error of its stored definition.
  std::optional<RuleInfo> GetRule(std::string_view project, std::string_view name);

  // --- Alert decorations (alert_reporters.cpp, alert_activity.cpp) -----------
  // Both read outside any transaction, in chunks of 500 alerts (one query,
  // or two, per chunk), and do nothing for an empty list.

  // Sets every snapshot's ReportedBy to the sources that reported into its
  // alert, earliest first report first (then by source name). Throws the
  // read error; the snapshots are then left as they were.
  void WithReporters(std::vector<AlertSnapshot>& alerts);

  // Fills RecentCounts (the 12 five-minute buckets ending with the one
  // holding `now`, oldest first; 12 zeros for an alert last seen before
  // them; empty for an alert seen inside them that counts no buckets, as
  // alerts not opened by events), LastNotifiedAt and NextEscalationAt (0
  // when the alert is not firing or its rule is gone) of every snapshot.
  // `now` is Unix seconds. An alert whose stored rule no longer decodes
  // has no due time (the rule is logged and counted). Throws the read
  // error; the snapshots are then partly filled.
  void WithActivity(std::vector<AlertSnapshot>& alerts, std::int64_t now);

  // --- Event ingest (ingest.cpp) --------------------------------------------

  // Stores one event of `source`: its fields resolved (the first of
  // `fields`, or none), blocked secret values rewritten, secrets detected,
  // the template computed, and then in one transaction (the sequence row
  // first): the source's activity stamped, its health alerts resolved, the
  // template stored (new ones only under the tenant's template cap), the
  // log line stored (when the source retains logs and the store is under its
  // log quota), the secret findings recorded and every rule of the project
  // that accepts the event evaluated in name order. Wakes the "alerts"
  // stream after the commit when an alert changed, and the "logs" stream
  // when a line was stored. `now` is Unix seconds. A stored rule that no
  // longer decodes is skipped (logged, counted in
  // vigilnest_rule_decode_failures_total); the others are evaluated.
  // Throws ErrQuotaExceeded (possibly inside a QuotaError) when a rule would
  // open an alert past a cap, or the database error; on any throw nothing of
  // the event is stored.
  IngestResult Ingest(const SourceIdentity& source, std::string_view message, std::int64_t level,
                      const std::map<std::string, std::string>& attributes, const std::vector<std::string>& tags,
                      std::int64_t now, const std::vector<EventFields>& fields = {});
  // Stores the events of one batch of `source`, each as Ingest stores one,
  // in one transaction: an event that fails is rolled back alone (to its
  // savepoint; its outcome holds the error) and the others are kept, and
  // the one commit makes them all durable at once. One outcome per item,
  // in order. Throws the database error of the transaction itself (begin,
  // commit, a failed roll back to a savepoint); then none is stored.
  std::vector<IngestOutcome> IngestBatch(const SourceIdentity& source, std::span<const IngestItem> items,
                                         std::int64_t now);

  // --- Projects and sources (projects.cpp, sources.cpp, source_removals.cpp,
  // source_activity.cpp) ------------------------------------------------------
  // Every write runs in one transaction, rolled back on every way out unless
  // committed; none writes an audit entry or wakes the alert notifier unless
  // it says so. Names are taken as given: the API limits them.

  // Creates the project at version 1, under the plan's project maximum (0
  // or less: no limit). Throws ErrProjectExists, ErrQuotaExceeded, or the
  // database error.
  void CreateProject(std::string_view name, std::int64_t now);

  // The projects named after `after` (empty: from the first), in name order,
  // at most `limit` (below 1: 200), each with its counts. Throws the read
  // error.
  ProjectPage ListProjects(int limit, std::string_view after);

  // Renames the project in every project table, raising its version by one.
  // False when `from` does not exist. Throws ErrProjectExists when `to` is
  // taken (also when it equals `from`), or the database error.
  bool RenameProject(std::string_view from, std::string_view to);

  // Deletes the project and every row of the project tables; incident
  // reports, their components and alert links stay with an empty project.
  // False when there is no such project. Throws the database error.
  bool DeleteProject(std::string_view project);

  // Creates a source and answers its new ingest token (shown once; only
  // the digest is kept). Throws ErrUnknownProject, QuotaError
  // "max_sources_per_project" at 200 sources, ErrSourceExists, or the
  // database error.
  std::string CreateSource(std::string_view project, std::string_view name, bool retain_logs, std::int64_t now);

  // Replaces the source's ingest token: the old one stops matching at the
  // commit. nullopt for an unknown source. Throws the database error.
  std::optional<std::string> RotateSourceToken(std::string_view project, std::string_view name);

  // The project's sources in name order. Throws the read error, or the
  // decoding error of a stored add-on list.
  std::vector<SourceInfo> ListSources(std::string_view project);

  // Sets the source's log retention and, when `acknowledge` is set, records
  // the first acknowledgement of its monitoring. Throws ErrUnknownProject or
  // the database error.
  SourceUpdate UpdateSource(std::string_view project, std::string_view name, bool retain_logs, bool acknowledge,
                            std::int64_t now);

  // Deletes the source with its tokens, activity, acknowledgement, secret
  // findings and blocks, and takes it out of live maintenance scopes; its
  // logs, templates and alerts stay. False for an unknown source. Throws
  // ErrUnknownProject, ReferencedError (kind "source") while rules or checks
  // name it (nothing deleted), or the database error.
  bool DeleteSource(std::string_view project, std::string_view name);

  // Sets the source's single-placement flag, outside any transaction, and
  // wakes the alert notifier. Throws ErrUnknownSource or the database error.
  void SetSourceSinglePlacement(std::string_view project, std::string_view name, bool on);

  // Sets the source's creator to `account_id` unless one is recorded.
  // Throws the database error.
  void StampSourceCreator(std::string_view project, std::string_view name, std::string_view account_id);

  // The number of open secret findings of each source of the project that
  // has any. Throws the read error.
  std::map<std::string, std::int64_t> OpenSecretFindingsBySource(std::string_view project);

  // The time (Unix seconds) of the source's oldest stored log line; nullopt
  // when none is stored. Throws the read error.
  std::optional<std::int64_t> OldestLogLine(std::string_view project, std::string_view source);

  // The source's latest report (Unix seconds); nullopt when it never
  // reported. Throws the read error.
  std::optional<std::int64_t> SourceLastSeen(std::string_view project, std::string_view name);

  // --- Agent and heartbeat credentials, runs and agent records
  // (source_credentials.cpp, heartbeat_runs.cpp, agent_records.cpp, tokens.cpp)

  // Mints the source's agent token ("vnp_", the tenant ID, "_", 48 hex) and
  // stores its digest, replacing the previous one (which stops working at
  // the commit; the first mint's created_at is kept). One transaction that
  // first raises the project's version. nullopt, with nothing written, when
  // the source does not exist. Throws ErrUnknownProject or the database
  // error (the previous token then stays valid).
  std::optional<std::string> MintAgentToken(std::string_view project, std::string_view name, std::int64_t now);

  // The same for the source's heartbeat token ("vnh_..."); every mint sets
  // the token row's created_at to `now` (Unix seconds).
  std::optional<std::string> MintHeartbeatToken(std::string_view project, std::string_view name, std::int64_t now);

  // The source of a heartbeat token: the source_heartbeat_tokens row whose
  // digest is the token's, joined to its source; nullopt for an unknown
  // token or one whose source is gone. Throws the read error as "store:
  // look up heartbeat token: ...".
  std::optional<SourceIdentity> SourceByHeartbeatToken(std::string_view token);

  // Marks a run of the source as started at `now_ms` (Unix milliseconds): a
  // later start replaces an earlier one. Writes nothing for a source that no
  // longer exists. Throws the database error.
  void StartHeartbeatRun(const SourceIdentity& source, std::int64_t now_ms);

  // The start (Unix milliseconds) of the source's run in progress; nullopt
  // when none is. Throws the read error.
  std::optional<std::int64_t> HeartbeatRunStart(const SourceIdentity& source);

  // Ends the run that started at `start_ms`, keeping `duration_ms` (negative
  // counts as 0) as the last duration. A run started later than `start_ms`
  // is left in progress. Throws the database error.
  void FinishHeartbeatRun(const SourceIdentity& source, std::int64_t start_ms, std::int64_t duration_ms);

  // Sets the source's agent_version ("" included). A missing source changes
  // nothing. Throws the database error.
  void RecordSourceAgentVersion(const SourceIdentity& source, std::string_view version);

  // The recorded agent version of each of `names` that has one (possibly
  // ""); sources that are missing or never recorded one are left out.
  // Throws the read error.
  std::map<std::string, std::string> SourceAgentVersions(std::string_view project,
                                                         const std::vector<std::string>& names);

  // Stores `addons` sorted and without repeats as the source's add-on list;
  // an empty list changes nothing. Throws the database error.
  void RecordSourceAddons(const SourceIdentity& source, const std::vector<std::string>& addons);

  // --- Rule writes (rule_writes.cpp, mutes.cpp) ----------------------------

  // Creates the rule (named by its `name`) in the project, at `now` (Unix
  // seconds). Checks, in this order, what the rule names (RefError), the
  // cap of 500 rules (QuotaError "max_rules_per_project") and the name
  // (ErrRuleExists, also when a concurrent create wins). Throws
  // ErrUnknownProject for a missing project, or the database error; on any
  // failure nothing is written. The rule's fields are not validated here.
  void CreateRule(std::string_view project, const config::Rule& rule, std::int64_t now);
  // Replaces the definition of the rule named by `rule.name`; false when
  // there is no such rule. Clears the fire-after ledger when the rule's
  // fire-after shape changed, resets the escalation of its firing alerts
  // when its ladder's shape changed, and keeps its silence monitors in step.
  // Throws as CreateRule, except that the cap and the name do not apply.
  bool UpdateRule(std::string_view project, const config::Rule& rule, std::int64_t now);
  // Deletes the rule and what hangs off its name: its open alerts are
  // resolved at `now`, its ledger, monitors, mute, held alerts and live
  // maintenance scope entries go, and a check generated for it is detached.
  // False (and nothing changed) when there is no such rule. Throws
  // ErrUnknownProject, or the database error with nothing changed.
  bool DeleteRule(std::string_view project, std::string_view name, std::int64_t now);
  // The project's live mutes at `now` (ending later), by rule name. Throws
  // the read error.
  std::map<std::string, RuleMute> RuleMutes(std::string_view project, std::int64_t now);

  // --- Rule mutes and the mute gate (mutes.cpp) ------------------------------
  // A rule is muted at `now` (Unix seconds) while its mute ends later than
  // `now`, or otherwise while a running maintenance window covers it.

  // Whether the rule is muted at `now`, read through `q` (the caller's
  // transaction, so the answer is consistent with its other reads). A rule
  // that does not exist is muted only by a window covering it. Throws the
  // read error, or the coverage test's error.
  bool ruleMuted(dialect::Executor& q, std::string_view project, std::string_view rule, std::int64_t now);
  // ruleMuted outside any transaction.
  bool ruleMutedNow(std::string_view project, std::string_view rule, std::int64_t now);

  // Mutes the rule until `until` (Unix seconds), replacing an earlier mute
  // of it, and queues the "rule.muted" notice naming `actor`, in one
  // transaction (a concurrent first mute of the same rule is met by one
  // retry). `created_by` is the caller's account ID (may be empty). Answers
  // the mute as stored; nullopt, with nothing written, when the project has
  // no such rule. Throws ErrMuteRange, before anything is read, for an end
  // at or before `now` or more than 90 days after it; otherwise the
  // database error, with nothing written.
  std::optional<RuleMute> SetRuleMute(std::string_view project, std::string_view rule, std::int64_t until,
                                      std::string_view created_by, std::string_view actor, std::int64_t now);
  // Deletes the rule's mute, live or ended, and queues the "rule.unmuted"
  // notice naming `actor`, in one transaction. False when the rule had no
  // mute. Held alerts stay held until the next release pass. Throws the
  // database error, with nothing changed.
  bool ClearRuleMute(std::string_view project, std::string_view rule, std::string_view actor, std::int64_t now);
  // One pass over the alerts held back while their rule was muted: each
  // whose rule has no live mute and no running window over it is released
  // (its hold ends), and one still firing is announced again as opened,
  // with the rule's runbook actions, and its re-notify clock restarts at
  // `now`. One transaction that takes the sequence row first; none when
  // nothing is held. Wakes the alert notifier when any was announced and
  // answers how many were. An alert whose release fails is kept held and
  // counted in vigilnest_mute_release_failures_total, and the others go
  // on; after the commit the failures are logged (at most once a minute)
  // and the first is thrown, wrapped "mute release (<alert id>)"
  // (and wrapped again with their number when several failed). Throws the
  // database error of the pass itself, with nothing released.
  std::int64_t ReleaseMutedAlerts(std::int64_t now);

  // --- Secret findings (secret_findings.cpp) --------------------------------

  // The findings of the listed projects, the most recently seen first (then
  // by id, descending), each with its newest flagged log line; empty, with
  // no query, for no project. Throws the read error.
  std::vector<SecretFinding> SecretFindings(const std::vector<std::string>& projects);

  // Marks the project's finding `id` dismissed (from any state; again when
  // already dismissed) and resolves its open secret-warning alerts, waking
  // the alert notifier after the commit when it resolved any. Throws
  // ErrFindingNotFound when the project has no finding `id`, or the
  // database error; nothing changes on failure.
  void DismissSecretFinding(std::string_view project, std::int64_t id, std::int64_t now);

  // --- Retention (retention.cpp) -------------------------------------------

  // The hourly retention pass: log lines before `retain_days` calendar days
  // (in the process's zone) and beyond the newest `max_logs_per_source` of
  // each source; resolved alerts before `resolved_horizon_days`, then the
  // origin, reporter and report rows of alerts that are gone; templates,
  // finished deliveries and action executions by age; pending deliveries of
  // endpoints that are off or gone once older than `stalled_grace` (0 or
  // less: 7 days) and pending executions of such actions after 7 days; the
  // fire-after ledger and the activity buckets. Each step is one statement
  // outside a transaction; the first failing one ends the pass with its
  // error, the earlier ones stay done.
  void Prune(std::int64_t now, std::int64_t retain_days, std::int64_t max_logs_per_source,
             std::int64_t resolved_horizon_days, base::Duration stalled_grace);

  // Copies the alerts that the next Prune with the same `now` and horizon
  // deletes into the alert history (once each), then drops history rows of
  // alerts opened more than 367 days ago. Throws the first statement's
  // error; a failed copy skips the trim.
  void ArchiveResolvedAlerts(std::int64_t now, std::int64_t resolved_horizon_days);

  // --- Source health (source_health.cpp) -------------------------------------

  // One pass of the silence watch at `now` (Unix seconds): every source named
  // by a source-silence rule (projects and rules in name order, sources in
  // the rule's order) is checked in a short transaction of its own
  // (openSourceHealthAlert), so a long pass never holds the sequence row
  // between sources. Wakes the alert notifier when any alert opened and
  // answers how many opened. A rule whose stored definition does not decode,
  // or a source whose check fails (at the alert cap: ErrQuotaExceeded), is
  // passed over, counted in vigilnest_source_health_failures_total and
  // logged at most once a minute, and the pass goes on; at its end the first
  // such failure is thrown, wrapped "source health (<project>/<rule>/<source>)"
  // ("source health (<project>/<rule>)" for a rule), and wrapped again with
  // their number when several failed. Throws the read error of the project
  // names or of a project's rules at once.
  std::int64_t SourceHealthTick(std::int64_t now);

  // --- Escalation (escalation*.cpp) -----------------------------------------

  // One escalation tick of the tenant at `now` (Unix seconds): first the
  // open alerts whose rule is gone are resolved (secret warnings excepted);
  // then, project by project and rule by rule in name order, the rule's
  // quiet alerts are auto-resolved and, unless the rule is muted or in
  // maintenance, its firing alerts re-notified or walked up its escalation
  // ladder, paging who is on call. Each change is one transaction that draws
  // a change number and queues its notifications; the alert streams are
  // woken once after the pass when any alert changed. Answers how many
  // alerts changed. A rule whose stored definition does not decode, or
  // whose step fails (a schedule that no longer decodes, a database
  // error), is passed over, counted in vigilnest_escalation_failures_total
  // and logged at most once a minute, and the pass goes on; at its end the
  // first such failure is thrown wrapped "escalation (<project>/<rule>)",
  // wrapped again with their number when several failed. Throws the orphan
  // sweep's error, or the read error of the project names, at once.
  std::int64_t EscalationTick(std::int64_t now);

  // --- When the background passes next have work here (pass_due.cpp) ------
  // Each answers the time (Unix seconds) from which its pass has work in
  // the store as it stands at `now`, possibly already past; nullopt: none
  // until something changes the store. A rule that does not decode counts
  // as work now. Each throws the read error.
  // SourceHealthTick: now while any rule watches sources for silence.
  std::optional<std::int64_t> SourceHealthDue(std::int64_t now);
  // RefillMaintenance: when the live window filled least far ahead needs
  // its next occurrences.
  std::optional<std::int64_t> MaintenanceDue(std::int64_t now);
  // ReleaseMutedAlerts: now while any alert is held by a mute or a window.
  std::optional<std::int64_t> MuteReleaseDue(std::int64_t now);
  // EscalationTick: now while any alert is open (firing or acknowledged).
  std::optional<std::int64_t> EscalationDue(std::int64_t now);
  // The delivery drain: the earliest time a pending delivery of an enabled
  // endpoint is due, or, when a claim holds it, its lease ends.
  std::optional<std::int64_t> DeliveriesDue();

  // --- Notification endpoints and the delivery queue (endpoints.cpp,
  // deliveries.cpp, integrations.cpp, relay_guard.cpp, pointer_stamps.cpp;
  // types in store/endpoints.h) ----------------------------------------------
  // A project holds at most 50 endpoint rows of any type (the cap
  // "max_integrations_per_project"); the reserved relay row counts but is
  // written without the cap. Changes of an endpoint never touch the
  // reserved relay row: they throw ErrRelayManaged when they meet it.

  // Inserts an enabled plain webhook (type "webhook", no name) with its
  // secret sealed for the row, under the cap. Answers the new ID. Throws
  // QuotaError at the cap, or the database error.
  std::string CreateWebhookEndpoint(std::string_view project, std::string_view url, std::string_view secret,
                                    std::string_view event_filter, std::int64_t now);
  // Every endpoint row of the project, whatever its type, oldest first.
  std::vector<WebhookEndpoint> ListWebhookEndpoints(std::string_view project);
  // Deletes the row (its deliveries stay and are never due again). False
  // when the project holds no such row; throws ErrRelayManaged for the relay
  // row, or the database error.
  bool DeleteWebhookEndpoint(std::string_view project, std::string_view id);
  // Enabling sets enabled and clears the failure streak and last error;
  // disabling only clears enabled. Answers and throws as
  // DeleteWebhookEndpoint.
  bool SetWebhookEndpointEnabled(std::string_view project, std::string_view id, bool enabled);

  // Claims, in one statement, pending rows due at `now` of enabled
  // endpoints that no live claim holds, oldest due first, at most `limit`,
  // for `lease` seconds (store/claims.h), and answers them with their
  // claim. Of two callers racing, here or on another daemon, each row goes
  // to one. A row of an alert event is claimed only once every earlier row
  // of the same alert to the same endpoint is settled (delivered or
  // dropped), so an endpoint gets an alert's events in the order they were
  // written. A secret or configuration that does not open travels as the
  // row's ConfigErr. Throws the database error.
  std::vector<DueDelivery> DueDeliveries(std::int64_t now, std::int64_t limit, std::int64_t lease);
  // Gives back the rows among `ids` that `claim` still holds, due again at
  // once for any drain. Throws the database error.
  void ReleaseDeliveries(std::string_view claim, const std::vector<std::string>& ids);
  // Settles sends in one transaction, in the order given (the order they
  // were made in: an endpoint's streak depends on it), and answers one
  // result per settlement. Each kind does what the single operations below
  // do; a row is settled only while the settlement's claim still holds it,
  // and settling ends the claim. Nothing changes on a throw (the database
  // error). Once committed, a relay row that started failing, or that
  // delivered again after failing, is logged (once, whichever daemon
  // settled it).
  std::vector<SettleResult> SettleDeliveries(const std::vector<Settlement>& settled);
  // Settling rows that no claim holds, each in a transaction of its own
  // (nothing changes on a throw). Delivered: the row is settled and the
  // endpoint's streak and last error cleared.
  void MarkDelivered(std::string_view delivery_id, std::string_view endpoint_id);
  // A partial push: the row is retried at `next_attempt` (or dropped once
  // its attempts reach `max_attempts`) and the endpoint counts as healthy.
  void MarkRetryEndpointHealthy(std::string_view delivery_id, std::string_view endpoint_id, std::string_view error,
                                std::int64_t max_attempts, std::int64_t next_attempt, std::int64_t now);
  // A failed send: the row stays pending until `next_attempt`, or is
  // settled "dropped" (its last error kept) once its attempts reach
  // `max_attempts`, so a payload that one endpoint always rejects is not
  // retried for ever (0 or less: no bound). The endpoint is charged one
  // failure either way and disabled when its streak reaches
  // `break_threshold`. The relay's row is never disabled and its rows never
  // dropped: they wait out an outage of any length. The first failure of a
  // streak is kept as its start (RelayEndpoint::FailingSince). Answers
  // whether the endpoint is now broken (disabled, or gone).
  bool MarkFailed(std::string_view delivery_id, std::string_view endpoint_id, std::string_view error,
                  std::int64_t break_threshold, std::int64_t next_attempt, std::int64_t now,
                  std::int64_t max_attempts);
  // Delivered, but slow enough to charge the endpoint one failure (as
  // MarkFailed). Answers whether the endpoint is now broken.
  bool MarkDeliveredSlow(std::string_view delivery_id, std::string_view endpoint_id, std::string_view error,
                         std::int64_t break_threshold, std::int64_t now);
  // Delivered; the endpoint's streak and last error stay as they are.
  void MarkDeliveredHoldStreak(std::string_view delivery_id);
  // Puts a row that is not delivered back to pending with no attempts, due
  // at `now`. Answers whether it did. No route or loop calls it.
  bool RequeueDelivery(std::string_view delivery_id, std::int64_t now);

  // Integrations: typed endpoints ("webhook", "slack", "discord",
  // "telegram", "apns"). Inserts an enabled one under the cap, its
  // credentials sealed and its URLs normalised (a webhook's URL sealed
  // too when it carries a credential). Throws ErrRelayNameReserved for a name like the
  // relay's, QuotaError at the cap, or the database error.
  std::string CreateIntegration(std::string_view project, std::string_view type, std::string_view name,
                                const IntegrationConfig& config, std::string_view event_filter, std::int64_t now);
  // Every endpoint row of the project, oldest first.
  std::vector<Integration> ListIntegrations(std::string_view project);
  std::optional<Integration> GetIntegration(std::string_view project, std::string_view id);
  // Replaces name and filter and merges the configuration (an empty field
  // keeps the stored credential; a webhook secret is sealed again). False
  // when the project holds no such row. Throws ErrRelayManaged,
  // ErrRelayNameReserved, an opening error, or the database error.
  bool UpdateIntegration(std::string_view project, std::string_view id, std::string_view name,
                         std::string_view event_filter, const IntegrationConfig& config);
  // The type and opened configuration of the row; nullopt when absent.
  // Throws an opening error or the database error.
  std::optional<SendConfig> IntegrationSendConfig(std::string_view project, std::string_view id);
  // The endpoint's delivery rows, newest first, at most `limit` (0 or less:
  // 50).
  std::vector<Delivery> ListDeliveries(std::string_view project, std::string_view endpoint_id, std::int64_t limit);
  // Records a test send as a settled row: "delivered", or "dropped" with
  // `error` as its last error.
  void InsertTestDelivery(std::string_view endpoint_id, std::string_view payload,
                          const std::optional<std::string>& error, std::int64_t now);

  // Pointer stamps and reviews. A row that does not match is left alone
  // without error; the relay row is never stamped nor reported.
  void StampEndpointPointer(std::string_view project, std::string_view id, std::string_view account_id);
  void StampActionPointer(std::string_view project, std::string_view id, std::string_view account_id);
  std::set<std::string> EndpointPointerReviews(std::string_view project);
  std::set<std::string> ActionPointerReviews(std::string_view project);
  void ClearEndpointPointerReview(std::string_view project, std::string_view id);
  void ClearActionPointerReview(std::string_view project, std::string_view id);
  // Sets created_by of the project's endpoint `id` to the account where it
  // is still empty.
  void StampEndpointCreator(std::string_view project, std::string_view id, std::string_view account_id);
  // The same for the project's action `id`.
  void StampActionCreator(std::string_view project, std::string_view id, std::string_view account_id);
  // Disables every enabled endpoint and action that the account created or
  // last pointed, endpoints first, each in the order project, creation
  // time, ID, and answers the ones this call switched off: each row is
  // switched off by its own update that applies only while the row is still
  // enabled and still the account's, so of two calls running side by side
  // each row is answered by exactly one. Nothing for an empty account ID.
  // Throws the read error (nothing changed), or OutboundDisableError
  // holding the rows switched off before a failed update.
  std::vector<CreatedObject> DisableOutboundCreatedBy(std::string_view account_id);
  // The sources the account created (kind "source", project, name), by
  // project, then name. Nothing for an empty account ID. Throws the read
  // error.
  std::vector<CreatedObject> SourcesCreatedBy(std::string_view account_id);
  // Deletes the account's private saved views (shared ones stay) and
  // answers how many went. Throws the database error.
  std::int64_t DeletePrivateViewsCreatedBy(std::string_view account_id);

  // --- Sealing -------------------------------------------------------------

  // Non-empty `key`: checks it (CheckSecretKey), installs AES-256-GCM under
  // SHA-256(key), then seals legacy plaintext webhook and relay secrets and
  // integration configurations (failures there are only logged). With
  // KeyProof::kProbe a key that fails the check throws credential::ErrWrongSecretKey
  // before anything changes; with KeyProof::kProven (the key opened the
  // control database's key check) values that fail are damaged ones: they
  // are logged and counted, and the key is installed. Empty `key`: removes
  // the cipher, unless the store holds a sealed value, which throws
  // errSealedNoKey and leaves the store as it was. Throws a cipher
  // construction error or the probe's database error. Called before the
  // store is shared.
  void SetSecretKey(std::string_view key, KeyProof proof = KeyProof::kProbe);

  // Whether `key` is the one this store's secrets were sealed under, without
  // installing it: passes when the store holds no sealed value or when one
  // of the first sixteen it finds opens under the key (a damaged value is
  // passed over); throws credential::ErrWrongSecretKey when none of them opens, or the
  // database error. Writes nothing.
  void CheckSecretKey(std::string_view key);

  // --- Maintenance windows (maintenance*.cpp) -------------------------------
  // Times are Unix seconds. Validation failures are config::WindowFieldError;
  // the window cap is a QuotaError; a missing project is ErrUnknownProject.

  // Validates `in` (normalising its lists), then in one transaction under
  // the project's lock: the cap of upcoming windows, the row, its scope and
  // status picks, and its occurrences from `now` for 400 days (at most
  // 2000). Answers the window as read back.
  MaintenanceWindow CreateMaintenanceWindow(std::string_view project, MaintenanceInput in, std::string_view by,
                                            std::int64_t now);
  // Replaces the live window's definition; its past first moves to an
  // archived copy under a new ID. nullopt when no live window has the ID.
  std::optional<MaintenanceWindow> UpdateMaintenanceWindow(std::string_view project, std::string_view id,
                                                           MaintenanceInput in, std::int64_t now);
  // Deletes the live window, archiving its past first, and answers it as it
  // was stored just before (without occurrences: a schedule that no longer
  // parses must not keep a window from being deleted). nullopt when absent.
  std::optional<MaintenanceWindow> DeleteMaintenanceWindow(std::string_view project, std::string_view id,
                                                           std::int64_t now);
  // The live window with its running and next occurrences; nullopt when
  // absent. Throws when its stored schedule no longer parses.
  std::optional<MaintenanceWindow> GetMaintenanceWindow(std::string_view project, std::string_view id,
                                                        std::int64_t now);
  // The project's live windows, running and soonest first, those with
  // nothing ahead last, ties by name.
  std::vector<MaintenanceWindow> MaintenanceWindows(std::string_view project, std::int64_t now);
  // The next `n` occurrences of the live window's stored schedule (the
  // running one first); nullopt when absent.
  std::optional<std::vector<config::Occurrence>> MaintenanceOccurrences(std::string_view project,
                                                                         std::string_view id, int n,
                                                                         std::int64_t now);
  // The next `n` occurrences of an unsaved input after full validation.
  std::vector<config::Occurrence> PreviewMaintenance(std::string_view project, MaintenanceInput in, int n,
                                                     std::int64_t now);
  // Extends the rows of every live window whose horizon is within 30 days,
  // each in its own transaction. A window that fails is logged and counted
  // and the pass goes on; the first failure is thrown at the end.
  void RefillMaintenance(std::int64_t now);
  // Removes ended windows, occurrence rows older than 95 days and emptied
  // archived copies. A window that fails is logged and counted and the pass
  // goes on; the first failure is thrown at the end.
  void PruneMaintenance(std::int64_t now);
  // Queues the notice `event` about `window` to the project's endpoints on
  // its own, after the window's change has committed. Throws the write error.
  void AnnounceMaintenance(std::string_view project, std::string_view event, const MaintenanceWindow& window,
                           std::string_view by, std::int64_t now);
  // Whether a running window covers the check run at `t`: project-wide, or
  // naming the check, the source that ran it, or the check's alert rule.
  bool checkRunInMaintenance(std::string_view project, std::string_view check, std::string_view source,
                             std::int64_t t);
  // Whether a running window covers the rule at `now`: project-wide, or
  // naming the rule, a check alerting through it or a source it watches.
  // Reads through `q` (the handle or the caller's transaction).
  bool ruleInMaintenance(dialect::Executor& q, std::string_view project, std::string_view rule, std::int64_t now);

  // --- Log reads, tails, saved views and deletion of lines (log_*.cpp) -------
  // Reads that take a context run every statement under it: on SQLite a
  // statement still running when it ends is interrupted, on PostgreSQL the
  // server cancels it at the context's deadline; either way the read throws
  // base::ErrDeadlineExceeded or base::ErrCanceled. Other failures are the
  // database's, unchanged. Times are Unix seconds.

  // One page of the lines matching `s` (see LogSearch), with the total
  // counted up to kMaxLogTotal unless skipped. A query with key terms scans
  // at most kLogScanBudget rows and flags Partial when it stops early.
  LogSearchResult SearchLogs(const base::Context& ctx, const LogSearch& s);
  // The line with that id, whatever its project; nullopt when none.
  std::optional<ProjectLogLine> LogLineByID(std::int64_t id);
  // Up to `before` lines of the project's source just older than `id`
  // and up to `after` just newer, both ascending by id.
  std::pair<std::vector<ProjectLogLine>, std::vector<ProjectLogLine>> LogLineContext(std::string_view project,
                                                                                    std::string_view source,
                                                                                    std::int64_t id, int before,
                                                                                    int after);
  // The oldest kept line's time of each listed source that has lines.
  std::map<std::string, std::int64_t> OldestKept(std::string_view project, const std::vector<std::string>& sources);
  // The project's sources (or the one named `source`), those retaining
  // logs, and whether the tenant is at its log quota (no count without one).
  LogRetention RetentionStatus(std::string_view project, std::string_view source);
  // The same for each of `projects` (every one has an entry), with one
  // quota test and one grouped count.
  std::map<std::string, LogRetention> RetentionStatuses(const std::vector<std::string>& projects,
                                                        std::string_view source);
  // The newest `limit` lines of the project's template, newest first
  // (created_at, then id), and their messages alone.
  std::vector<LogLine> LogTailLines(std::string_view project, std::string_view template_sha256, int limit);
  std::vector<std::string> LogTail(std::string_view project, std::string_view template_sha256, int limit);
  // The tail reads, ascending by id: lines after `after`, or the newest
  // `limit` matching lines. The merged ones read nothing for no projects.
  std::vector<LogLine> LogTailAfter(const base::Context& ctx, std::string_view project, std::int64_t after,
                                    int limit, const LogFilter& f);
  std::vector<LogLine> LogTailHead(const base::Context& ctx, std::string_view project, int limit,
                                   const LogFilter& f);
  std::vector<ProjectLogLine> LogTailMergedAfter(const base::Context& ctx, const std::vector<std::string>& projects,
                                                 std::int64_t after, int limit, const LogFilter& f);
  std::vector<ProjectLogLine> LogTailMergedHead(const base::Context& ctx, const std::vector<std::string>& projects,
                                                int limit, const LogFilter& f);
  // A fresh signal of the "logs" stream: the next stored line closes it.
  std::shared_ptr<base::Signal> LogWakeChannel();
  // Counts per requested field (see FacetRequest), in SQL, or in memory
  // over a bounded scan when the query has key terms.
  FacetsResult LogFacets(const base::Context& ctx, const FacetRequest& req);
  // Line counts per bucket of `interval` seconds over s.Since..s.Until,
  // by level class when `by_level`. Throws ErrHistogramRange for a range
  // and interval that do not fit in 200 buckets.
  Histogram LogHistogram(const base::Context& ctx, std::int64_t interval, bool by_level, const LogSearch& s);
  // Saves a new view (ID and times filled in) under the cap of its kind:
  // QuotaError "max_views" or "max_private_views".
  View CreateView(std::int64_t now, View v);
  // The account's own views and every shared one, newest change first.
  std::vector<View> ListViews(std::string_view account_id);
  // Throws ErrViewNotFound when absent.
  View GetView(std::string_view id);
  // Replaces everything but the creator and creation time; a private view
  // becoming shared counts against the shared-view cap (QuotaError
  // "max_views"). Throws ErrViewNotFound when absent.
  View UpdateView(std::int64_t now, const View& v);
  // Throws ErrViewNotFound when absent.
  void DeleteView(std::string_view id);
  // Whether the project has a source of that name (lines or not).
  bool LogSourceExists(std::string_view project, std::string_view source);
  // Deletes one line; answers its project, nullopt when there was none.
  std::optional<std::string> DeleteLogLine(std::int64_t id);
  // Deletes the source's lines with since <= created_at < until; answers
  // how many.
  std::int64_t DeleteSourceLogs(std::string_view project, std::string_view source, std::int64_t since,
                                std::int64_t until);

  // --- On-call schedules and overrides (oncall*.cpp) ------------------------
  // Times are Unix seconds of the caller's clock. A missing schedule or
  // override is a nullopt or false, never an error. No write here raises a
  // project's version or wakes the alert streams.

  // Stores a schedule (already validated by the caller) with its name taken
  // out of the definition, under the project's row lock; answers its new ID.
  // Throws QuotaError "max_schedules_per_project" at 50 schedules (judged
  // before the name, so also for a duplicate), ErrScheduleExists, or the
  // database error; nothing is written on failure.
  std::string CreateOnCallSchedule(std::string_view project, const config::OnCallSchedule& schedule,
                                   std::int64_t now);
  // Replaces the name and definition of the project's schedule `id`; false
  // when there is none. A changed name is refused with ErrScheduleExists
  // when another schedule holds it, and with ReferencedError (kind
  // "oncall_schedule", the rules in name order) while rules name the old
  // one; the same name is never checked against rules. Throws those or the
  // database error, with nothing changed.
  bool UpdateOnCallSchedule(std::string_view project, std::string_view id, const config::OnCallSchedule& schedule,
                            std::int64_t now);
  // Deletes the schedule and all its overrides; false when there is none.
  // Throws ReferencedError while rules name it, or the database error, with
  // nothing deleted.
  bool DeleteOnCallSchedule(std::string_view project, std::string_view id);
  // The project's schedules by name. Throws the read error or the decoding
  // error of a stored definition (the whole list fails).
  std::vector<OnCallScheduleInfo> ListOnCallSchedules(std::string_view project);
  // The project's schedule `id`; nullopt when absent. Throws the read or
  // decoding error.
  std::optional<OnCallScheduleInfo> GetOnCallSchedule(std::string_view project, std::string_view id);

  // Puts `account_id` on call over [starts_at, ends_at) on the project's
  // schedule; answers the override's ID, or nullopt (nothing written) when
  // the schedule is not the project's. Times and account are taken as
  // given. Ordered by the tenant's sequence row. Throws QuotaError
  // "max_overrides_per_schedule" at 500 overrides ending after `now`, or
  // the database error.
  std::optional<std::string> CreateOnCallOverride(std::string_view project, std::string_view schedule_id,
                                                  std::string_view account_id, std::int64_t starts_at,
                                                  std::int64_t ends_at, std::string_view created_by,
                                                  std::int64_t now);
  // The schedule's overrides ending after `now`, by start then ID; nullopt
  // when the schedule is not the project's. Throws the read error.
  std::optional<std::vector<OnCallOverride>> ListOnCallOverrides(std::string_view project,
                                                                std::string_view schedule_id, std::int64_t now);
  // The account of the override, when it belongs to the schedule and the
  // schedule to the project; nullopt otherwise. Throws the read error.
  std::optional<std::string> OnCallOverrideAccount(std::string_view project, std::string_view schedule_id,
                                                   std::string_view override_id);
  // Deletes the override (whatever its times) when it belongs to the
  // schedule and the schedule to the project; answers whether a row went.
  // Throws the database error.
  bool DeleteOnCallOverride(std::string_view project, std::string_view schedule_id, std::string_view override_id);
  // Who is on call for the project's schedule `schedule_id` at `now`: the
  // most recently created override active then, else the rotation. nullopt
  // when the schedule is not the project's. Throws the read or decoding
  // error.
  std::optional<OnCallStatus> ResolveOnCall(std::string_view project, std::string_view schedule_id,
                                            std::int64_t now);
  // The account on call at `now` for the project's schedule named `name`,
  // resolved as ResolveOnCall; nullopt when nobody is on call or the
  // project has no schedule of that name. Throws the read or decoding
  // error.
  std::optional<std::string> OnCallForSchedule(std::string_view project, std::string_view name, std::int64_t now);

  // Account references, each entry "project/name". Throws the read error,
  // or a definition's decoding error wrapped "store: schedule P/N: ..." or
  // "store: rule P/N: ...".
  // Schedules of every project whose layers list the account, by project
  // then name (overrides are not looked at).
  std::vector<std::string> OnCallSchedulesReferencingAccount(std::string_view account_id);
  // Rules of every project whose escalation levels list the account among
  // their accounts; no order.
  std::vector<std::string> EscalationAccountRefs(std::string_view account_id);
  // Schedules holding an override of the account ending after `now`, each
  // once, by project then name.
  std::vector<std::string> OnCallOverridesReferencingAccount(std::string_view account_id, std::int64_t now);
  // Deletes every override of the account, ended or not, in one statement;
  // answers how many went. Throws the database error.
  std::int64_t DeleteOnCallOverridesForAccount(std::string_view account_id);

  // Takes a departed account off duty in every project: out of schedule
  // layers (emptied layers go), out of escalation levels (levels left with
  // neither accounts nor schedules go; written as UpdateRule writes) and
  // its overrides ending after `now` deleted; ended ones stay. Not atomic:
  // each schedule and rule is its own transaction. Answers what changed; an
  // empty account changes nothing. Throws OnCallStripError at the first
  // failure, holding what was changed before it; later steps do not run.
  OnCallStrip StripAccountFromOnCall(std::string_view account_id, std::int64_t now);

  // --- Checks (checks.cpp, check_quotas.cpp, check_env.cpp, check_placement.cpp)
  // A check write locks the project row, then the sequence row, raises the
  // project's configuration version, checks the named sources, carries the
  // stored env over or refuses, admits the plan limits, writes the row, the
  // env and the owned rule in one transaction, and wakes the "alerts"
  // stream after commit. Times are Unix seconds.

  // The project's checks by name; the owned rules are read after the rows.
  // Throws the read error or the first row's decoding error.
  std::vector<CheckInfo> ListChecks(std::string_view project);
  // One check; nullopt when absent, and when it cannot be read or decoded
  // (logged), so a damaged row reads as missing.
  std::optional<CheckInfo> GetCheck(std::string_view project, std::string_view name);
  // Stores a new check (validated by the caller), with the fleet sources
  // admission returned. Throws ErrUnknownProject, ErrCheckExists, RefError
  // (unknown sources, env carry-over, alert_if.down_from), QuotaError (plan
  // limits, slot budget, rule cap), or the database error.
  void CreateCheckWith(std::string_view project, const std::vector<FleetSource>& fleet, std::int64_t now,
                       const config::Check& check);
  void CreateCheck(std::string_view project, std::int64_t now, const config::Check& check);
  // Replaces a stored check; Found false (nothing changed) when absent.
  // Throws as CreateCheckWith but ErrCheckExists.
  CheckChange UpdateCheckWith(std::string_view project, const std::vector<FleetSource>& fleet, std::int64_t now,
                              const config::Check& check);
  CheckChange UpdateCheck(std::string_view project, std::int64_t now, const config::Check& check);
  // Deletes a check with its history and browser data and takes it out of
  // maintenance scopes; its owned rule stays, detached. Takes no row lock.
  // Throws ErrUnknownProject or the database error.
  CheckChange DeleteCheck(std::string_view project, std::string_view name, std::int64_t now);
  // The enabled checks of the project that name `source` exactly and whose
  // kind is not local-only, by name, each with its env opened and its run
  // script version set. A check whose env does not open is left out (logged
  // at most once a minute, counted); the others are served. Throws the read
  // error or a decoding error.
  std::vector<config::Check> ChecksNaming(std::string_view project, std::string_view source);
  // The project's configuration version; nullopt for an absent project.
  // Throws the read error.
  std::optional<std::int64_t> ProjectVersion(std::string_view project);
  // Every source of the tenant named like a fleet region, by project then
  // name. Throws the read error.
  std::vector<SourceRef> ReservedSources();
  // The opened env of a check; nullopt when the check is missing or has
  // none. Throws the opening error ("store: open check env: ...").
  std::optional<std::map<std::string, std::string>> CheckEnv(std::string_view project, std::string_view name);
  // The source's retain_logs flag; nullopt when it does not exist or the
  // read fails (logged).
  std::optional<bool> SourceRetainLogs(std::string_view project, std::string_view name);
  // The project's sources that hold an agent token, by name. Throws the
  // read error or the decoding error of a reported kind list.
  std::vector<PlacementCandidate> PlacementCandidates(std::string_view project);
  // Every check of a single-placement kind, enabled or not, by project then
  // name, read in full; checks that no longer read are left out. Throws the
  // read error.
  std::vector<ProjectCheck> SinglePlacementChecks();
  // Moves a check to `sources` with `note`, but only while its stored kind
  // is still `addon` and its sources and note are still `seen_sources` and
  // `seen_note`: re-read under the write's locks, so a member's edit that
  // landed since the placement was decided is never overwritten. Writes
  // only the placement (and the version bump). False when nothing was
  // written. Throws the database error.
  bool PlaceCheck(std::string_view project, std::string_view name, std::string_view addon,
                  const std::vector<std::string>& seen_sources, std::string_view seen_note,
                  const std::vector<std::string>& sources, std::string_view note, std::int64_t now);

  // --- Check runs: history buckets, per-source state, recovery
  // (check_history.cpp, check_recovery.cpp; records in store/check_history.h)
  // Times are Unix seconds.

  // Folds one run into its 300- and 3600-second buckets (a run in a
  // maintenance window counts only as maintenance) and into its source's
  // state, which moves only forward in time (an older run changes the
  // buckets only). Runs queued at once share one transaction and commit,
  // each under its own savepoint: a failed run leaves nothing of itself.
  // Throws the maintenance read's or the write's error.
  void RecordCheckRun(const CheckRun& run);
  // Resolves the newest open alert of the check's rule once at least
  // max(1, sources - fire_after.count + 1) of its listed sources are up or
  // degraded since the alert opened, and deletes that alert's rule hits;
  // judged under the sequence row, so racing runs resolve it once. False
  // when nothing was resolved. Throws the database error.
  bool ResolveRecoveredCheckAlert(std::string_view project, std::string_view check, std::int64_t now);
  // A check result as one write of the ingest road: `run` (when not null)
  // recorded as RecordCheckRun records it, then, for an up or degraded run,
  // the check's alert resolved as ResolveRecoveredCheckAlert resolves it,
  // then `event` of `source` stored as Ingest stores it, in that order, all
  // in the transaction and durable commit of an ingest group. A run or a
  // recovery that fails leaves nothing of itself (its error is in the
  // outcome) and the event still goes in; an event that fails leaves the
  // run recorded. `run` and `event` outlive the call. Throws the error of
  // the transaction itself (then nothing at all is stored).
  CheckResultOutcome IngestCheckResult(const CheckRun* run, const SourceIdentity& source, const IngestItem& event,
                                       std::int64_t now);
  // Sums of the rows of one grain with bucket_start in [from, to), for the
  // listed sources (empty: every source): per bucket ascending, or per
  // source (a source without rows is absent). Throw the read error.
  std::vector<CheckBucket> CheckBuckets(std::string_view project, std::string_view check,
                                        const std::vector<std::string>& sources, std::int64_t grain,
                                        std::int64_t from, std::int64_t to);
  std::map<std::string, CheckBucket> CheckSourceTotals(std::string_view project, std::string_view check,
                                                       const std::vector<std::string>& sources, std::int64_t grain,
                                                       std::int64_t from, std::int64_t to);
  // Every state row of the check, by source. Throws the read error, or the
  // decoding error of a stored last result.
  std::vector<CheckSourceState> CheckStates(std::string_view project, std::string_view check);
  // The newest (by first_seen) firing or acked alert of the rule; nullopt
  // when none. Throws the read error.
  std::optional<AlertSnapshot> OpenRuleAlert(std::string_view project, std::string_view rule);
  // Deletes 300-second buckets older than 8 days and 3600-second ones older
  // than 367 days. Throws the first failure.
  void PruneCheckHistory(std::int64_t now);

  // --- Browser runs and script versions, fleet checks and shed notices
  // (browser_runs.cpp, script_versions.cpp, fleet_sources.cpp; records in
  // store/browser_runs.h and store/fleet_sources.h). Times are Unix seconds.

  // The check's script versions newest first, without scripts. Throws the
  // read error.
  std::vector<BrowserScriptVersion> ListBrowserScriptVersions(std::string_view project, std::string_view check);
  // One version with its script; nullopt when absent. Throws the read error.
  std::optional<BrowserScriptVersion> GetBrowserScriptVersion(std::string_view project, std::string_view check,
                                                              std::int64_t version);
  // Stores a run received at `now` (artifacts, when any, expire a week
  // later; the sealed-env flag is read from the check's env names). False
  // for a run ID the check already has: nothing is stored again. Throws the
  // database error or the decoding error of the check's env names.
  bool RecordBrowserRun(std::string_view project, std::string_view check, std::int64_t now, const BrowserRun& run);
  // The check's newest `limit` runs, by received time then run ID, both
  // descending; artifacts are listed only before their expiry. Throws the
  // read error or the decoding error of a stored row.
  std::vector<BrowserRun> ListBrowserRuns(std::string_view project, std::string_view check, std::int64_t limit,
                                          std::int64_t now);
  // The run and its first artifact of `kind`, judged at `now`. Throws the
  // read error or the decoding error of the stored artifacts.
  BrowserRunArtifactFind BrowserRunArtifact(std::string_view project, std::string_view check,
                                            std::string_view run_id, std::string_view kind, std::int64_t now);
  // Adds `ms` (a negative amount counts as 0) to the UTC month of `now` in
  // one upsert and answers the month's new total. Throws the database error.
  std::int64_t AddBrowserUsage(std::int64_t now, std::int64_t ms);
  // Forgets the artifact lists past their expiry and deletes runs received
  // more than 30 days before `now`. Throws the first failure.
  void PruneBrowserRuns(std::int64_t now);
  // Every enabled check of the tenant that names a fleet region, by project
  // then name, with env opened and run script version set. Throws the read,
  // decoding or env-opening error.
  std::vector<FleetCheck> FleetChecks();
  // Makes the firing or acked "shed:" alerts of the project's `rule` match
  // `shed` (name to message): resolves those not named, opens one per name
  // that has none, under the sequence row. Nothing when the project has no
  // such rule. Throws ErrQuotaExceeded at the alert cap (nothing changes)
  // or the database error.
  FleetNoticeSync SyncFleetNotices(std::string_view project, std::string_view rule,
                                   const std::map<std::string, std::string>& shed, std::int64_t now);

  // --- Incidents (incidents.cpp, incident_alerts.cpp, incident_grouping.cpp,
  // incident_lifecycle.cpp, incident_timeline.cpp; records in store/incidents.h)
  // Times are the caller's Unix seconds. Every change records its timeline
  // event in its own transaction and queues "incident.<kind>" for the
  // channels of the projects the incident touches. Titles, descriptions,
  // causes and fixes are stored through SanitizeIncidentText.

  // Creates an open incident numbered one above every number ever given,
  // under the project's report cap (QuotaError max_reports_per_project at
  // 200 rows) or, team-wide, max_team_incidents (5000). Throws those or the
  // database error; nothing is written then.
  CreatedIncident CreateIncident(const NewIncident& in, std::int64_t now);
  // Deletes the incident with its links, events and entries, raising the
  // number high-water mark to its number. False when there is none.
  bool DeleteIncident(std::string_view id);
  // Throws ErrIncidentNotFound (also for numbers below 1).
  IncidentRef IncidentByNumber(std::int64_t number);
  // The incident fields and report columns of row `id`; nullopt when none.
  std::optional<IncidentListItem> IncidentOf(std::string_view id);
  // Numbered incidents, highest first, below `before` when it is above 0,
  // of `state` when not empty, needing a cause when asked; `scope` absent:
  // every project; present: those whose project is in it or that hold a
  // related alert of one of them (none for an empty scope). At most `limit`.
  std::vector<IncidentListItem> ListIncidents(std::string_view state, bool needs_cause, std::int64_t before,
                                              std::int64_t limit,
                                              const std::optional<std::vector<std::string>>& scope);
  // Writes the present fields; throws ErrIncidentNotFound.
  void EditIncident(std::string_view id, std::int64_t now, const IncidentEdit& edit);
  // Incident ID -> its sorted distinct non-empty projects (own and related alerts').
  std::map<std::string, std::vector<std::string>> IncidentProjects(const std::vector<std::string>& ids);
  // Records one timeline event on its own (and queues its deliveries).
  void RecordIncidentEvent(std::string_view incident_id, std::string_view kind, std::string_view actor,
                           std::string_view actor_type, std::int64_t at, const base::JsonValue* data);

  // Attaches alerts in one transaction under the tenant's sequence row, so
  // racing calls are judged one after the other. Throws ErrUnknownAlert,
  // AlertOnAnotherIncidentError (without `move`), QuotaError
  // max_alerts_per_incident, ErrIncidentNotFound; nothing is written then.
  void AttachIncidentAlerts(std::string_view incident_id, const std::vector<std::string>& alert_ids, bool move,
                            std::string_view by, std::string_view actor_type, std::int64_t now);
  // False (nothing written) when the alert is not related to the incident.
  bool DetachIncidentAlert(std::string_view incident_id, std::string_view alert_id, std::string_view by,
                           std::string_view actor_type, std::int64_t now);
  // Related links, by opened_at then alert ID.
  std::vector<IncidentAlert> IncidentAlerts(std::string_view incident_id);
  std::vector<std::string> IncidentAlertIDs(std::string_view incident_id);
  // Alert ID -> the incident holding it; no entry for an alert on none.
  std::map<std::string, AlertIncident> IncidentsForAlerts(const std::vector<std::string>& alert_ids);
  // Escalation tick: copies alert resolutions into links; answers the links changed.
  std::int64_t RefreshIncidentAlerts();
  // Escalation tick: notes open incidents whose related alerts all resolved
  // (once per latest attachment, whichever daemon's pass gets there first)
  // and pushes to their lead. Answers the incidents it noted.
  std::vector<std::string> NoteAllAlertsResolved(std::int64_t now);
  // Now while either tick step above has work (a link whose alert resolved
  // without its time copied, or an incident to note); nullopt otherwise.
  std::optional<std::int64_t> IncidentAlertsDue(std::int64_t now);
  IncidentSettings GetIncidentSettings();
  void SetIncidentSettings(const IncidentSettings& settings);
  // Until when newly opened alerts may still be grouped into it; 0 when not.
  std::int64_t IncidentGroupingUntil(std::string_view incident_id, std::int64_t now);

  // State changes, each one guarded update; throw ErrIncidentState from a
  // state they do not start from.
  void AcceptIncident(std::string_view id, std::string_view by, std::int64_t now);
  void ResolveIncident(std::string_view id, const Resolution& res, std::string_view by, std::string_view actor_type,
                       std::int64_t now);
  void ReopenIncident(std::string_view id, std::string_view by, std::int64_t now);
  // ResolveIncident with reason "resolved"; false when already resolved.
  bool ResolveOpenIncidentAt(std::string_view id, std::string_view by, std::int64_t at);
  // "referenced" events on the first 20 distinct INC-n mentions in `text`.
  void RecordMentions(std::int64_t from_number, std::string_view text, std::string_view actor,
                      std::string_view actor_type, std::int64_t at);

  // Entries (entry cap: QuotaError max_entries_per_report at 1000).
  std::string AddIncidentEntry(std::string_view incident_id, const NewIncidentEntry& in, std::int64_t now);
  // False when the entry is not the incident's. Visibility and occurred-at
  // are written only when given. Both bring the report's status-page phases
  // in line at `now`: an entry's stage and visibility decide them.
  bool UpdateIncidentEntry(std::string_view incident_id, std::string_view entry_id, const NewIncidentEntry& in,
                           const std::optional<std::string>& visibility, std::optional<std::int64_t> occurred_at,
                           std::int64_t now);
  bool DeleteIncidentEntry(std::string_view incident_id, std::string_view entry_id, std::int64_t now);
  // By created_at, then ID.
  std::vector<IncidentEntry> IncidentEntries(std::string_view incident_id);
  // Entries, then events, then alert milestones, stably by time.
  std::vector<TimelineItem> IncidentTimeline(std::string_view incident_id, const std::vector<IncidentEntry>& entries);
  // Alert ID -> the project that counts for it in the incident: the live
  // alert's, else the one recorded on any of its links.
  std::map<std::string, std::string> IncidentAlertProjects(std::string_view incident_id);

  // --- Status pages, phases and their evaluation (status_pages.cpp,
  // status_phases.cpp, status_eval.cpp, status_maintenance.cpp,
  // status_reports.cpp; types in store/status_pages.h) -------------------------
  // None of the page and component writes evaluates phases; the next
  // evaluation derives them from the changed bindings.

  // Stores a new page (times `now`, empty component list) and answers it.
  // Throws ErrStatusSlugInUse, QuotaError "max_status_pages" at 20 pages,
  // or the database error (a slug taken by a racing creation included).
  StatusPage CreateStatusPage(StatusPage page, std::int64_t now);
  // Every page by slug, each with its components. Throws the database error.
  std::vector<StatusPage> ListStatusPages();
  // Throw ErrStatusPageNotFound or the database error.
  StatusPage GetStatusPage(std::string_view id);
  StatusPage StatusPageBySlug(std::string_view slug);
  // Replaces the page's settings (not its creator, creation time or logo);
  // answers it re-read. Throws ErrStatusSlugInUse, ErrStatusPageNotFound.
  StatusPage UpdateStatusPage(const StatusPage& page, std::int64_t now);
  // Deletes the page with its components, bindings, phases and picks in one
  // transaction; answers the page as it stood. Throws ErrStatusPageNotFound.
  StatusPage DeleteStatusPage(std::string_view id);
  // Adds a component with its bindings; answers it re-read. The cap of 100
  // is counted inside the insert's transaction. Throws
  // ErrStatusPageNotFound, QuotaError "max_components_per_status_page", or
  // the database error (a duplicate binding included).
  StatusComponent CreateStatusComponent(std::string_view page_id, StatusComponent c, std::int64_t now);
  // Replaces the component's fields and its whole binding list (a negative
  // position keeps the stored one). Throws ErrStatusComponentNotFound.
  StatusComponent UpdateStatusComponent(std::string_view page_id, StatusComponent c, std::int64_t now);
  // Deletes the component with its bindings, phases and picks. Throws
  // ErrStatusComponentNotFound.
  void DeleteStatusComponent(std::string_view page_id, std::string_view component_id);
  // An empty media type clears the logo. Throws ErrStatusPageNotFound.
  StatusPage SetStatusPageLogo(std::string_view page_id, const std::vector<std::uint8_t>& logo,
                               std::string_view media_type, std::int64_t now);
  // Logo bytes and type (both empty: none). Throws ErrStatusPageNotFound.
  std::pair<std::vector<std::uint8_t>, std::string> StatusPageLogo(std::string_view page_id);
  // The distinct projects of the component's bindings, ascending.
  std::vector<std::string> ComponentProjects(std::string_view component_id);
  // Whether a component with the id exists on any page of the tenant.
  bool StatusComponentExists(std::string_view id);

  // Phases of the component that started before `to` and are open or ended
  // after `from`, hidden ones included, by start then id.
  std::vector<StatusPhase> StatusPhases(std::string_view component_id, std::int64_t from, std::int64_t to);
  // Adds a visible "manual" phase. Throws ErrStatusComponentNotFound.
  StatusPhase AddStatusPhase(std::string_view page_id, std::string_view component_id, StatusPhase phase,
                             std::int64_t now);
  // Applies the edit to a phase of any origin; answers it re-read. Throws
  // ErrStatusComponentNotFound, ErrStatusPhaseNotFound.
  StatusPhase UpdateStatusPhase(std::string_view page_id, std::string_view component_id,
                                const StatusPhaseEdit& edit, std::int64_t now);
  // Deletes a manual phase; hides one of any other origin, so the
  // evaluation never opens it again. Throws ErrStatusComponentNotFound,
  // ErrStatusPhaseNotFound.
  void RemoveStatusPhase(std::string_view page_id, std::string_view component_id, std::string_view phase_id,
                         std::int64_t now);
  // Whether a span is admissible for a hand-made phase: within the last 400
  // days, not in the future, and an end after the start.
  static bool StatusPhaseRange(std::int64_t started_at, std::optional<std::int64_t> ended_at, std::int64_t now);
  // Deletes phases that ended more than 400 days before `now`.
  void PruneStatusPhases(std::int64_t now);
  // Phase id -> project, for rule phases (the alert's project, live or
  // archived) and report phases (the report's).
  std::map<std::string, std::string> PhaseProjects(const std::vector<StatusPhase>& phases);
  // The project of a live or archived alert; nullopt when neither holds it.
  std::optional<std::string> AlertProject(std::string_view alert_id);

  // Evaluates every page in slug order; answers the phase writes made. The
  // first failing page ends the run (the pages after it wait).
  std::int64_t EvaluateStatus(std::int64_t now);
  // Evaluates one page. Throws ErrStatusPageNotFound or the evaluation's
  // error (nothing is then written).
  void EvaluateStatusPage(std::string_view page_id, std::int64_t now);
  // EvaluateStatus: now while a page has something to follow (an open
  // alert, an open automatic phase, a picked window with an occurrence not
  // yet turned into phases); the next occurrence start otherwise.
  std::optional<std::int64_t> StatusDue(std::int64_t now);

  // Sorted, disjoint spans within [from, to] during which windows not shown
  // on pages covered every binding of the component at once.
  std::vector<Span> ComponentMaintenance(std::int64_t from, std::int64_t to, const StatusComponent& c);
  // The flagged windows' occurrences on the page running at `now`, and
  // those starting within the next 7 days (inclusive), each at most `limit`.
  std::pair<std::vector<PageMaintenance>, std::vector<PageMaintenance>> PageMaintenanceNow(
      std::string_view page_id, std::int64_t now, std::int64_t limit);
  // Occurrences that ended in (from, now], newest first.
  std::vector<PageMaintenance> PageMaintenancePast(std::string_view page_id, std::int64_t from, std::int64_t now,
                                                   std::int64_t limit);

  // A report's publication. ReportStatuses: every report of the project.
  std::map<std::string, ReportStatus> ReportStatuses(std::string_view project);
  std::optional<ReportStatus> ReportStatusOf(std::string_view project, std::string_view report_id);
  // Sets the flag and/or the component list (absent: unchanged), then
  // brings the phases in line. False when the report is not the project's.
  // Throws ErrUnknownComponent (nothing written) or the database error.
  bool SetReportStatus(std::string_view project, std::string_view report_id, std::optional<bool> status_page,
                       const std::optional<std::vector<ReportComponent>>& components, std::int64_t now);
  // Sets an entry's stage and re-syncs; false when no entry changed.
  bool SetReportEntryStage(std::string_view project, std::string_view report_id, std::string_view entry_id,
                           std::string_view stage, std::int64_t now);
  // Brings the report's phases in line with its publication: one phase per
  // affected component, backdated to the report's creation, ended at its
  // resolution; none while unpublishable. A report gone forgets its rows.
  void SyncReportPhases(std::string_view project, std::string_view report_id, std::int64_t now);

  // Alerts opened in [from, to) per project asked for (zeros for a project
  // without any), from the live alerts and the history. Throws the
  // database error.
  std::map<std::string, ResponseTimes> AlertResponseTimes(const std::vector<std::string>& projects,
                                                          std::int64_t from, std::int64_t to);
  // The project's hourly check figures in [from, to), all sources summed,
  // by check then hour.
  std::vector<CheckHour> CheckHours(std::string_view project, std::int64_t from, std::int64_t to);

  // --- Runbook actions and their executions (actions.cpp, action_queue.cpp,
  // action_executions.cpp) -----------------------------------------------------
  // Headers and body are sealed when a key is configured (stored unchanged
  // without one). Create, update and delete lock the project's row; every
  // refusal leaves the tables unchanged.

  // Stores a new action of `a.Project` (Name, Method, URL, Headers, Body,
  // TimeoutSeconds, EventFilter, Enabled) with created_at `now`; answers its
  // ID. Throws ErrUnknownProject, ErrActionCapReached when the project holds
  // `max_actions` or more (tested before the name), ErrActionExists, or the
  // database error.
  std::string CreateAction(const Action& a, std::int64_t max_actions, std::int64_t now);
  // Rewrites the action's definition; false when the project has no action
  // `id`. A rename is refused with ReferencedError (kind "action") while
  // rules name the old name; references by ID do not block it. Throws
  // ErrUnknownProject, ErrActionExists, ReferencedError or the database error.
  bool UpdateAction(std::string_view project, std::string_view id, const Action& a);
  // Oldest first. Throws the database error, or the opening error of any
  // action whose headers or body cannot be opened (the list fails whole).
  std::vector<Action> ListActions(std::string_view project);
  // nullopt when the project has no action `id`; throws as ListActions.
  std::optional<Action> GetAction(std::string_view project, std::string_view id);
  // False when the project has no action `id`. Refused with ReferencedError
  // (kind "action") while rules name it by ID or by name. The action's
  // executions stay. Throws ErrUnknownProject, ReferencedError or the
  // database error.
  bool DeleteAction(std::string_view project, std::string_view id);
  // Claims, in one statement, at most `limit` pending executions due at
  // `now` whose action exists and is enabled and that no live claim holds,
  // for `lease` seconds (store/claims.h), and answers them oldest due first
  // with the action's request opened and their claim. Of two callers
  // racing, here or on another daemon, each row goes to one. A row whose
  // headers or body cannot be opened is failed at once ("headers: " or
  // "body: " and the error) and left out. Throws the database error.
  std::vector<DueActionExecution> DueActionExecutions(std::int64_t now, std::int64_t limit, std::int64_t lease);
  // Gives back the rows among `ids` that `claim` still holds, due again at
  // once for any drain. Throws the database error.
  void ReleaseActionExecutions(std::string_view claim, const std::vector<std::string>& ids);
  // Records a successful attempt of a row `claim` holds (empty: a row no
  // claim holds); a row another claim holds is left alone. Ends the claim.
  // Throws the database error.
  void MarkActionOK(std::string_view id, std::string_view claim, std::int64_t status_code,
                    std::string_view response_prefix, std::int64_t duration_ms, std::int64_t now);
  // Records a failed attempt, held as for MarkActionOK: pending again at
  // `next_attempt_at`, or failed once the attempts reach `max_attempts`.
  // The status code and prefix are replaced only when `status_code` is not
  // 0. Throws the database error.
  void MarkActionFailed(std::string_view id, std::string_view claim, std::string_view error, std::int64_t status_code,
                        std::string_view response_prefix, std::int64_t next_attempt_at, std::int64_t max_attempts,
                        std::int64_t duration_ms, std::int64_t now);
  // The finished row of a test call ("test", "alert.test"): "ok" when
  // `error` is empty, else "failed" with `error` as given (callers store
  // redacted text). Throws the database error.
  void InsertManualExecution(std::string_view action_id, std::int64_t status_code, std::string_view response_prefix,
                             std::string_view error, std::int64_t duration_ms, std::int64_t now);
  // The finished row of a manual run against `alert_id` by `run_by`
  // ("alert.manual", trigger "manual"); otherwise as InsertManualExecution.
  void InsertAlertRunExecution(std::string_view action_id, std::string_view alert_id, std::string_view run_by,
                               std::int64_t status_code, std::string_view response_prefix, std::string_view error,
                               std::int64_t duration_ms, std::int64_t now);
  // The action's executions, newest first (then highest ID), at most
  // `limit`; none when the action is not the project's. Throws the
  // database error.
  std::vector<ActionExecution> ListActionExecutions(std::string_view project, std::string_view action_id,
                                                    std::int64_t limit);
  // Puts a row that is not "ok" back to pending with no attempts, due at
  // `now`; answers whether one row changed. Nothing in the daemon calls it.
  bool RequeueActionExecution(std::string_view id, std::int64_t now);
  // The action drain: the earliest time a pending execution of an enabled
  // action is due, or, when a claim holds it, its lease ends.
  std::optional<std::int64_t> ActionsDue();

 private:
  friend class StoreTestPeer;
  friend class internal::IngestGroup;
  friend class StoreInternal;

  explicit Store(std::unique_ptr<dialect::TenantScope> scope);
  // The module-internal operations (store/store_internal.h): every Store is
  // opened as a StoreInternal.
  StoreInternal& internals();
  const StoreInternal& internals() const;
  // After an entry write: the report's status-page phases brought in line.
  void syncEntryReport(std::string_view incident_id, std::int64_t now);

  const std::unique_ptr<dialect::TenantScope> scope_;
  dialect::Database* const db_;
  const dialect::Dialect* const dialect_;
  const std::string tenant_id_;
  dialect::Notifier* const alert_notifier_;
  dialect::Notifier* const log_notifier_;

  // Test hook (set through StoreTestPeer before the store is shared): called
  // by recordAlertCause with its arguments, so tests see where and when the
  // cause is recorded. Null in the daemon.
  std::function<void(dialect::Tx&, std::string_view, const AlertCause&)> alert_cause_for_test_;
  // Test hook: called by the release pass with its transaction and the
  // alert's ID before it tests a held alert, so tests can make one release
  // fail. Null in the daemon.
  std::function<void(dialect::Tx&, std::string_view)> release_held_for_test_;
  // Test hook: called by each strip step between its scan and its first
  // write, so tests can commit an edit there. Null in the daemon.
  std::function<void()> before_strip_writes_for_test_;
  // Test hook: called by a timed pass between the read of what is due and
  // its first write, with the pass's name ("ladder", "all alerts
  // resolved"), so tests can run another daemon's pass there. Null in the
  // daemon.
  std::function<void(std::string_view)> after_due_read_for_test_;

  // Test hook (set through StoreTestPeer before the store is shared): every
  // ingested event takes the step-by-step path, as the reference the
  // gathered writes of a group are checked against. False in the daemon.
  bool ingest_full_path_for_test_ = false;

  // Plan limits; 0 or less means unlimited.
  PlanLimitsReader plan_limits_reader_;
  std::atomic<std::int64_t> max_alerts_{0};
  std::atomic<std::int64_t> max_logs_{0};
  std::atomic<std::int64_t> max_projects_{0};
  // Steady-clock seconds before which ingest and maintenance coverage log no
  // further rule that does not decode (each is still counted).
  std::atomic<std::int64_t> bad_rule_log_after_{0};
  // The tick time (Unix seconds) before which the health tick logs no
  // further failures it passed over (each is still counted).
  std::atomic<std::int64_t> health_log_after_{0};
  // Steady-clock seconds before which the maintenance passes log no
  // further failing window (each is still counted).
  std::atomic<std::int64_t> maintenance_log_after_{0};
  // The tick time (Unix seconds) before which the escalation tick logs no
  // further rules it passed over (each is still counted).
  std::atomic<std::int64_t> escalation_log_after_{0};
  // The pass time (Unix seconds) before which the release pass logs no
  // further held alerts it could not release (each is still counted).
  std::atomic<std::int64_t> mute_release_log_after_{0};
  // Group commit of ingest: requests queue here and one of them writes.
  std::unique_ptr<internal::IngestWriter> ingest_writer_;
  // Group commit of check runs (check_history.cpp), the same way.
  std::unique_ptr<internal::IngestWriter> check_run_writer_;
  // What ingest keeps between requests, valid until the next configuration
  // write through this store (invalidateIngestCaches), which also moves the
  // epoch: a value read before a change is never kept after it.
  static constexpr std::size_t kIngestCacheSize = 4096;
  std::atomic<std::uint64_t> ingest_epoch_{0};
  std::mutex ingest_cache_mu_;
  // Project name -> its rules at a version.
  std::map<std::string, std::shared_ptr<const internal::ProjectRules>, std::less<>> project_rules_
      VN_GUARDED_BY(ingest_cache_mu_);
  // Kind and token digest -> the source it identifies (known tokens only).
  std::unordered_map<std::string, SourceIdentity> source_tokens_ VN_GUARDED_BY(ingest_cache_mu_);
  // Template and source activity rows ingest wrote -> the last_seen written.
  std::unordered_map<std::string, std::int64_t> written_ VN_GUARDED_BY(ingest_cache_mu_);
  // Project -> the version the groups that filled written_ read: a group
  // reading another one (a change through any daemon) starts written_ afresh.
  std::unordered_map<std::string, std::int64_t> written_versions_ VN_GUARDED_BY(ingest_cache_mu_);
  // Project and source (NUL between) -> the secret blocks that apply to
  // their events; a block written or removed moves the epoch.
  std::unordered_map<std::string, std::shared_ptr<const internal::BlockList>> block_lists_
      VN_GUARDED_BY(ingest_cache_mu_);
  // Set once blocks stored before they carried a fingerprint were met and
  // logged (secret_blocks.cpp): once per open store.
  std::atomic<bool> older_blocks_logged_{false};
  // Projects known to have no maintenance occurrence running, each until
  // an instant (Unix seconds, exclusive) from the instant it was read at;
  // the look-up of every check run asks it first (maintenanceQuietAt). A
  // write that adds occurrences moves the epoch and clears it, so an answer
  // read before such a write is never kept after it.
  struct QuietSpan {
    std::int64_t from = 0;
    std::int64_t until = 0;
  };
  static constexpr std::size_t kQuietCacheSize = 4096;
  std::atomic<std::uint64_t> quiet_epoch_{0};
  std::mutex quiet_mu_;
  std::map<std::string, QuietSpan, std::less<>> quiet_ VN_GUARDED_BY(quiet_mu_);
  // Decoded rules by name and stored definition, for decodedRules; cleared
  // whole when it passes kRuleCacheSize entries (edits leave old texts
  // behind).
  static constexpr std::size_t kRuleCacheSize = 4096;
  std::mutex rule_cache_mu_;
  std::unordered_map<std::string, std::shared_ptr<const config::Rule>> rule_cache_ VN_GUARDED_BY(rule_cache_mu_);
  // Null: no check limits.
  std::atomic<std::shared_ptr<const CheckQuota>> check_quota_;
  // The sealing cipher; null when no key is configured.
  std::atomic<std::shared_ptr<const credential::Aead>> aead_;
};

}  // namespace vn::store
