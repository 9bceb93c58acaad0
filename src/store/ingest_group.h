// IngestGroup: the events of one group commit inside their one transaction.
//
// Most events only bump alerts that already fire and store a line: those
// are gathered and written together (one update per alert with its count,
// one activity bucket and reporter row per alert and source, one template
// and activity stamp per distinct value, and the lines), so a group costs
// about one statement per distinct thing it changed rather than some
// fifteen per event. An event that may open an alert, record a fire-after
// hit or a secret finding, or whose fast path could not be taken, is written
// as ingest always wrote it, inside a savepoint of its own, after everything
// gathered before it has been written, so that it sees the store exactly as
// if the events before it had been stored one by one; a failure then rolls
// back that event alone.
//
//   internal::IngestGroup g(store, tx);      // tx holds the sequence row
//   g.Refresh(work);                         // rules at the project's current version
//   g.Add(source, event, now, outcome);      // for each event, in order
//   g.Flush();                               // then commit
//
// Thread-safety: one thread (the group's writer), like its transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/ingest_internal.h"

namespace vn::dialect {
class Tx;
}  // namespace vn::dialect

namespace vn::store {

class Store;
struct SourceIdentity;
struct WebhookEvent;

namespace internal {

class IngestGroup {
 public:
  // What the group wrote that later groups may take as known, once its
  // transaction has committed: the last_seen written per template and per
  // source activity row.
  using Published = std::unordered_map<std::string, std::int64_t>;

  // REQUIRES: `tx` holds the tenant's sequence row. Both outlive the group.
  IngestGroup(Store& store, dialect::Tx& tx);
  ~IngestGroup();
  IngestGroup(const IngestGroup&) = delete;
  IngestGroup& operator=(const IngestGroup&) = delete;

  // Brings the work to the project's version as this transaction sees it
  // (one read per project and group): a token read at another version is
  // judged again (gone: every event fails with ErrUnknownToken, nothing is
  // stored), blocks read at another version are read again (changed: the
  // events are prepared anew), and rules that changed are matched again.
  // Throws the database error.
  void Refresh(IngestWork& work);

  // Stores one prepared event: its outcome gets the alerted flag, or the
  // error that left nothing of it stored (ErrQuotaExceeded, a database
  // error rolled back to its savepoint, a stored column that does not
  // decode). Throws only an error that fails the whole transaction.
  void Add(const SourceIdentity& source, const PreparedIngest& ev, std::int64_t now, IngestOutcome& outcome);

  // Writes everything gathered. Throws the database error (the whole
  // transaction then fails).
  void Flush();

  // Forgets what the group knows of alerts, after the caller changed them
  // directly in the transaction (Flush first, so nothing gathered is
  // written over the change).
  void ForgetAlerts() {
    firing_.clear();
    snapshots_.clear();
  }

  const IngestEffects& Effects() const { return effects_; }
  Published TakePublished() { return std::move(published_); }

 private:
  struct Firing {
    std::string id;
    std::int64_t last_seen = 0;
  };
  struct BumpEach {
    std::int64_t now = 0;
    std::int64_t level = 0;
    std::string_view message;
  };
  struct Reporter {
    std::string_view source;
    std::int64_t count = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  struct Bump {
    std::string alert_id;
    std::string_view project;
    std::string_view rule;
    std::int64_t count = 0;
    std::int64_t level = 0;  // highest event level
    std::string_view message;  // the last event's
    std::int64_t last_seen = 0;
    std::vector<BumpEach> each;        // kept only while deliveries are owed for bumps
    std::vector<Reporter> reporters;  // in first-report order
    std::map<std::int64_t, std::int64_t> buckets;  // bucket start -> events
  };
  struct TemplateWrite {
    std::string_view project;
    std::string_view sha;
    std::string_view text;  // the stored cut
    std::int64_t now = 0;
  };
  struct SourceSeen {
    std::string_view project;
    std::string_view source;
    std::int64_t first = 0;  // when health alerts are resolved
    std::int64_t last = 0;   // the activity stamp
  };

  // The fast path: true when the event was taken (only bumps of firing
  // alerts, no secret patterns) and recorded for the flush. Any failure
  // leaves nothing recorded; the caller then takes the full path.
  bool addFast(const SourceIdentity& source, const PreparedIngest& ev, std::int64_t now, bool& alerted);
  // The firing alert of the identity under `rule` within its window at
  // `now`, from this group's knowledge or read.
  const Firing* firing(std::string_view project, const MatchedRule& m, std::int64_t now);
  // Whether any enabled endpoint of the project takes "alert.bumped".
  bool bumpsDelivered(std::string_view project);
  // The alert's announcement as it stands before this group's bumps of it;
  // null when the alert has no row.
  const WebhookEvent* snapshot(const std::string& alert_id);

  void flushSources();
  void flushTemplates();
  void flushLines();
  void flushBumps();
  // The last_seen of a key known to be written already (this group's or
  // published), or nullopt.
  std::optional<std::int64_t> written(const std::string& key) const;

  Store& store_;
  dialect::Tx& tx_;
  IngestEffects effects_;
  Published published_;

  // What this transaction knows of the store; cleared whenever an event
  // takes the full path, which may change any of it.
  std::unordered_map<std::string, Firing> firing_;
  std::map<std::string, bool, std::less<>> bumps_delivered_;
  std::unordered_map<std::string, std::unique_ptr<WebhookEvent>> snapshots_;
  std::map<std::string, std::int64_t, std::less<>> versions_;  // project -> version read here
  std::map<std::string, std::shared_ptr<const ProjectRules>, std::less<>> fresh_rules_;
  // Project and source -> the blocks as this transaction reads them.
  std::map<std::string, std::shared_ptr<const BlockList>, std::less<>> fresh_blocks_;

  // Gathered, not yet written; in first-seen order.
  std::vector<Bump> bumps_;
  std::unordered_map<std::string, std::size_t> bump_index_;
  std::vector<LogLineWrite> lines_;
  std::vector<TemplateWrite> templates_;
  std::unordered_map<std::string, std::size_t> template_index_;
  std::vector<SourceSeen> sources_;
  std::unordered_map<std::string, std::size_t> source_index_;
  // Sources whose health alerts this transaction resolved already.
  std::unordered_map<std::string, bool> health_done_;
};

}  // namespace internal
}  // namespace vn::store
