// Test-only access to Store's module-internal operations, and the helpers
// every store test shares: opening a tenant's store on the fixture's engine.
// Included by the store's tests only.
//
//   auto s = vn::store::OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
//   dialect::Tx tx = s->DB().Begin();
//   std::int64_t n = vn::store::StoreTestPeer::nextSeq(*s, tx);
//
// Thread-safety: as Store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/rule.h"
#include "dialect/dialect.h"
#include "store/ingest_internal.h"
#include "store/ingest_writer.h"
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "testing/engines.h"
#include "testing/store_template.h"

namespace vn::store {

// Opens the store of `tenant_id` under `root` (ignored on PostgreSQL) on
// `clock` (the wall clock when empty).
inline std::unique_ptr<Store> OpenTestStore(const dialect::Dialect& d, const std::string& root,
                                            std::string_view tenant_id, const base::ClockFn& clock = {}) {
  // With an empty clock the argument is left out, so OpenScope falls back on its own default
  // clock.
  if (!clock) return Store::OpenScope(d.OpenTenant(root, tenant_id));
  return Store::OpenScope(d.OpenTenant(root, tenant_id), clock);
}

// An engine test over one open tenant store, `s_`, closed after each test;
// a fixture that needs more (a project to work in) extends SetUp. On
// PostgreSQL the store's schema comes migrated with the test's database.
class OpenStoreTest : public vn::testing::EngineTest {
 protected:
  explicit OpenStoreTest(std::string tenant_id) : tenant_id_(std::move(tenant_id)) {}
  void SetUp() override {
    // When the engine is unavailable the test is skipped and s_ stays null; TearDown checks for
    // that before closing.
    SetUpFrom(vn::testing::MigratedStore(tenant_id_));
    if (IsSkipped()) return;
    s_ = OpenTestStore(*Dialect(), TenantsRoot(), tenant_id_);
  }
  void TearDown() override {
    // The store is closed before the engine's teardown runs, so its handle no longer points at the
    // database when the base cleans up.
    if (s_) s_->Close();
    EngineTest::TearDown();
  }

  // The tenant id is kept so that SetUp can fetch both the migrated template and the store for the
  // same tenant.
  std::string tenant_id_;
  std::unique_ptr<Store> s_;
};

// Static forwarders into Store's module-internal operations and private members. Most calls only
// pass their arguments through unchanged, and a call that takes a Tx acts inside the caller's
// transaction, so it only takes effect once the caller commits.
class StoreTestPeer {
 public:
  // Draws inside the caller's transaction; whether the number is kept depends on that transaction
  // committing.
  static std::int64_t nextSeq(Store& s, dialect::Tx& tx) { return s.internals().nextSeq(tx); }
  static void wake(Store& s) { s.internals().wake(); }
  // The tenant's notifier of `stream`, for tests that must know when a
  // wake-up has been heard.
  static dialect::Notifier& notifier(Store& s, std::string_view stream) { return s.scope_->Notifier(stream); }
  static void alertOpened(Store& s, dialect::Tx& tx, const std::string& id, std::int64_t now) {
    s.internals().alertOpened(tx, id, now);
  }
  static void lockProject(Store& s, dialect::Tx& tx, std::string_view p) { s.internals().lockProject(tx, p); }
  static bool lockProjectBestEffort(Store& s, dialect::Tx& tx, std::string_view p) {
    return s.internals().lockProjectBestEffort(tx, p);
  }
  static bool hasColumn(Store& s, std::string_view t, std::string_view c) { return s.internals().hasColumn(t, c); }
  static void ensureColumn(Store& s, std::string_view t, std::string_view c, std::string_view alter) {
    s.internals().ensureColumn(t, c, alter);
  }
  static std::string sealSecret(const Store& s, std::string_view v) { return s.internals().sealSecret(v); }
  static std::string openSecret(const Store& s, std::string_view v) { return s.internals().openSecret(v); }
  // The version of the block list the store keeps for the source's
  // ingest; nullopt when it keeps none.
  static std::optional<std::int64_t> keptBlockListVersion(Store& s, const std::string& project,
                                                          const std::string& source) {
    // Holds the same mutex that guards block_lists_ in Store, so this read cannot overlap a change
    // to the cache.
    std::lock_guard<std::mutex> lock(s.ingest_cache_mu_);
    // The key joins project and source with a NUL character, so project "ab" with source "c" and
    // project "a" with source "bc" stay distinct keys.
    auto it = s.block_lists_.find(project + '\0' + source);
    if (it == s.block_lists_.end()) return std::nullopt;
    return it->second->version;
  }
  // The tenant's raw secret-block key, made on first use.
  static std::string secretBlockKey(Store& s) { return internal::secretBlockKey(s.internals()); }
  static std::string sealBound(const Store& s, std::string_view t, std::string_view r, std::string_view c,
                               std::string_view v) {
    return s.internals().sealBound(t, r, c, v);
  }
  static std::string openBound(const Store& s, std::string_view t, std::string_view r, std::string_view c,
                               std::string_view v) {
    return s.internals().openBound(t, r, c, v);
  }
  // Answers from the store's internals without a transaction.
  static bool hasSealedSecret(Store& s) { return s.internals().hasSealedSecret(); }
  static void webhookSendConfig(const Store& s, std::string_view id, std::string_view url, std::string_view secret,
                                IntegrationConfig& cfg) {
    s.internals().webhookSendConfig(id, url, secret, cfg);
  }
  static void insertUnderCap(Store& s, std::string_view project, std::string_view insert,
                             const std::vector<dialect::Value>& args, const ObjectCap& cap) {
    s.internals().insertUnderCap(project, insert, args, cap);
  }
  static void overrideScheduleOpen(Store& s, dialect::Tx& tx, std::string_view project, std::string_view schedule,
                                   std::int64_t now) {
    s.internals().overrideScheduleOpen(tx, project, schedule, now);
  }
  static void pruneTemplates(Store& s, std::int64_t horizon) { s.internals().pruneTemplates(horizon); }

  // Alert transitions.
  static void onAlertCause(Store& s, std::function<void(dialect::Tx&, std::string_view, const AlertCause&)> hook) {
    // Each hook is stored on the Store itself; setting one again replaces the earlier hook.
    s.alert_cause_for_test_ = std::move(hook);
  }
  // Rule mutes.
  static bool withheldByMute(Store& s, dialect::Tx& tx, std::int64_t now, std::string_view event,
                             std::string_view alert_id, std::string_view project, std::string_view rule) {
    // Packs the loose arguments into GateEvent in this order: event, alert id, project, rule.
    return s.internals().withheldByMute(tx, now, StoreInternal::GateEvent{event, alert_id, project, rule});
  }
  static void enqueueForAlerts(Store& s, dialect::Tx& tx, const std::vector<std::string>& ids,
                               std::string_view event, std::int64_t now) {
    s.internals().enqueueForAlerts(tx, ids, event, now);
  }
  static void enqueueActionsForAlerts(Store& s, dialect::Tx& tx, std::string_view project,
                                      const std::vector<std::string>& ids, std::string_view event,
                                      const config::Rule& rule, std::int64_t now) {
    s.internals().enqueueActionsForAlerts(tx, project, ids, event, rule, now);
  }
  static void onReleaseHeld(Store& s, std::function<void(dialect::Tx&, std::string_view)> hook) {
    s.release_held_for_test_ = std::move(hook);
  }
  // On-call strip.
  static void beforeStripWrites(Store& s, std::function<void()> hook) {
    s.before_strip_writes_for_test_ = std::move(hook);
  }
  // Timed passes: between their read of what is due and their writes.
  static void afterDueRead(Store& s, std::function<void(std::string_view)> hook) {
    // The hook gets a string naming the pass, and it runs between that pass's read of what is due
    // and its writes.
    s.after_due_read_for_test_ = std::move(hook);
  }

  // Projects and sources.
  static void bumpProjectVersion(Store& s, dialect::Tx& tx, std::string_view p) {
    s.internals().bumpProjectVersion(tx, p);
  }
  static std::vector<std::string> projectNames(Store& s) { return s.internals().projectNames(); }
  static void stampSourceActivity(Store& s, dialect::Tx& tx, std::string_view p, std::string_view src,
                                  std::int64_t now) {
    s.internals().stampSourceActivity(tx, p, src, now);
  }
  static void resolveAlertIDs(Store& s, dialect::Tx& tx, const std::vector<std::string>& ids, std::int64_t now) {
    s.internals().resolveAlertIDs(tx, ids, now);
  }
  static std::vector<std::string> resolveSourceHealthAlerts(Store& s, dialect::Tx& tx, std::string_view p,
                                                            std::string_view src, std::int64_t now) {
    return s.internals().resolveSourceHealthAlerts(tx, p, src, now);
  }
  // Runs inside the caller's transaction like the other forwarders.
  static void admitAlertCap(Store& s, dialect::Tx& tx) { s.internals().admitAlertCap(tx); }
  // Secret findings.
  static bool recordSecretFinding(Store& s, dialect::Tx& tx, std::string_view p, std::string_view src,
                                  std::string_view pattern, std::int64_t now) {
    return s.internals().recordSecretFinding(tx, p, src, pattern, now);
  }
  static std::int64_t resolveSecretAlerts(Store& s, dialect::Tx& tx, std::string_view p,
                                          const std::vector<SourcePattern>& pairs, std::int64_t now) {
    return s.internals().resolveSecretAlerts(tx, p, pairs, now);
  }
  static bool ackSourceMonitoring(Store& s, dialect::Tx& tx, std::string_view p, std::string_view src,
                                  std::int64_t now) {
    return s.internals().ackSourceMonitoring(tx, p, src, now);
  }
  static bool syncSourceMonitors(Store& s, dialect::Tx& tx, std::string_view p, const config::Rule* previous,
                                 std::int64_t now, const config::Rule& rule) {
    return s.internals().syncSourceMonitors(tx, p, previous, now, rule);
  }
  // Alert engine.
  using RuleEvent = StoreInternal::RuleEvent;
  // RuleEvent is StoreInternal's own type, re-exported so tests can build one.
  static bool evaluateRule(Store& s, dialect::Tx& tx, const config::Rule& rule, const RuleEvent& event) {
    return s.internals().evaluateRule(tx, rule, event);
  }
  static std::string firingAlert(Store& s, dialect::Tx& tx, std::string_view p, std::string_view identity,
                                 std::int64_t now, const config::Rule& rule) {
    return s.internals().firingAlert(tx, p, identity, now, rule);
  }

  // Event ingest.
  static bool overLogQuota(Store& s, dialect::Tx& tx) { return s.internals().overLogQuota(tx); }
  // Sets a flag the store reads; nothing here resets it, so it lasts for that store's life.
  static void setIngestFullPathOnly(Store& s) { s.ingest_full_path_for_test_ = true; }
  // Counts what the ingest writer currently holds in its queue.
  static std::size_t queuedIngests(Store& s) { return s.ingest_writer_->QueuedForTest(); }
  // Reads the project's rules into what ingest keeps, as a first event does.
  static void loadProjectRules(Store& s, std::string_view project) { s.internals().loadProjectRules(*s.db_, project); }
  // Writes the requests in one group, as concurrent requests that queued
  // together are written; one list of outcomes per request.
  struct IngestRequest {
    SourceIdentity source;
    std::vector<IngestItem> items;
    std::int64_t now = 0;
  };
  // Both vectors are filled completely before any pointer into them is taken and are never grown
  // afterwards, so the pointers in the tickets and in the group stay valid through the write.
  static std::vector<std::vector<IngestOutcome>> ingestGroup(Store& s, const std::vector<IngestRequest>& requests) {
    std::vector<internal::IngestWork> works;
    works.reserve(requests.size());
    for (const IngestRequest& r : requests) works.push_back(s.internals().prepareIngest(r.source, r.items, r.now));
    std::vector<internal::IngestTicket> tickets(works.size());
    std::vector<internal::IngestTicket*> group;
    for (std::size_t i = 0; i < works.size(); ++i) {
      // A ticket's size is its request's item count; for two requests of 3 and 5 items, the group
      // holds tickets sized 3 and 5.
      tickets[i].size = requests[i].items.size();
      tickets[i].work = &works[i];
      group.push_back(&tickets[i]);
    }
    // The whole group is written in one call, as if the requests had queued together.
    s.internals().writeIngestGroup(group);
    std::vector<std::vector<IngestOutcome>> out;
    // Outcomes are moved out in request order, so out[i] belongs to requests[i].
    for (internal::IngestWork& w : works) out.push_back(std::move(w.outcomes));
    return out;
  }
  static std::vector<std::shared_ptr<const config::Rule>> decodedRules(Store& s, std::string_view project) {
    // Decodes from the store's own database handle, without a transaction.
    return s.internals().decodedRules(*s.db_, project);
  }
  static void dropFromMaintenanceScope(Store& s, dialect::Tx& tx, std::string_view p, std::string_view kind,
                                       std::string_view target) {
    s.internals().dropFromMaintenanceScope(tx, p, kind, target);
  }
};

}  // namespace vn::store
