#include "store/ingest_group.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/alert_engine_internal.h"
#include "store/endpoints.h"
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store::internal {
namespace {

std::string key2(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a).push_back('\0');
  k.append(b);
  return k;
}

std::string key3(std::string_view a, std::string_view b, std::string_view c) {
  std::string k = key2(a, b);
  k.push_back('\0');
  k.append(c);
  return k;
}

// Keys of what later groups may take as written: a template row, a source
// activity row.
std::string templateKey(std::string_view project, std::string_view sha) { return key3("t", project, sha); }
std::string sourceKey(std::string_view project, std::string_view source) { return key3("s", project, source); }

}  // namespace

IngestGroup::IngestGroup(Store& store, dialect::Tx& tx) : store_(store), tx_(tx) {}

IngestGroup::~IngestGroup() = default;

void IngestGroup::Refresh(IngestWork& work) {
  const SourceIdentity& source = *work.source;
  const std::string& project = source.Project;
  auto v = versions_.find(project);
  if (v == versions_.end()) {
    std::optional<dialect::Row> row = tx_.QueryOne("SELECT version FROM projects WHERE name = ?", {project});
    v = versions_.emplace(project, row ? row->Int(0) : 0).first;
    store_.internals().noteIngestVersion(project, v->second);
  }
  const std::int64_t version = v->second;

  // Every change of a source's tokens (and of its project) moves the
  // version, and is ordered with this transaction by the sequence row: a
  // token read at another version is judged again here, so one rotated or
  // removed through any daemon stores nothing from the next group on.
  if (!source.Credential.empty() && source.Version != version &&
      !store_.internals().credentialHolds(tx_, source)) {
    for (std::size_t i = 0; i < work.outcomes.size(); ++i) {
      work.prepared[i].reset();
      work.outcomes[i] = IngestOutcome{};
      work.outcomes[i].Err = std::make_exception_ptr(ErrUnknownToken);
    }
    return;
  }

  // Blocks are stored and removed with a bump of the version too: a list
  // read at another version is read again, and the events are prepared
  // anew when it differs, so no event is stored by a list that is no
  // longer the project's.
  bool reprepare = false;
  if (work.blocks && work.blocks->version != version) {
    std::shared_ptr<const BlockList>& fresh = fresh_blocks_[key2(project, source.Name)];
    if (!fresh) {
      auto list = std::make_shared<BlockList>(blockListFor(store_.internals(), tx_, project, source.Name));
      list->version = version;
      fresh = std::move(list);
      store_.internals().keepBlockList(source, fresh);
    }
    auto sorted = [](std::vector<BlockEntry> b) {
      std::sort(b.begin(), b.end());
      return b;
    };
    reprepare = sorted(fresh->blocks) != sorted(work.blocks->blocks);
    work.blocks = fresh;
  }

  const bool rules_moved = !work.rules || work.rules->version != version;
  if (rules_moved) {
    std::shared_ptr<const ProjectRules>& fresh = fresh_rules_[project];
    if (!fresh) fresh = store_.internals().loadProjectRules(tx_, project);
    work.rules = fresh;
  }
  if (reprepare) {
    for (std::size_t i = 0; i < work.items.size(); ++i) store_.internals().prepareEvent(work, i);
  } else if (rules_moved) {
    for (std::optional<PreparedIngest>& ev : work.prepared) {
      if (ev) ev->Matched = matchRules(*work.rules, source, *ev);
    }
  }
}

void IngestGroup::Add(const SourceIdentity& source, const PreparedIngest& ev, std::int64_t now,
                      IngestOutcome& outcome) {
  bool alerted = false;
  try {
    if (!store_.ingest_full_path_for_test_ && addFast(source, ev, now, alerted)) {
      outcome.Result.Alerted = alerted;
      effects_.Alerted |= alerted;
      return;
    }
  } catch (const base::Error&) {
    // Nothing was recorded; the full path below meets the same failure
    // inside its savepoint, where it belongs to this event alone.
  }

  // The full path reads the store as it would be after every earlier event.
  Flush();
  tx_.Exec("SAVEPOINT ingest_event");
  try {
    const IngestEffects one = store_.internals().ingestInTx(tx_, source, ev, now);
    tx_.Exec("RELEASE SAVEPOINT ingest_event");
    effects_.Merge(one);
    outcome.Result.Alerted = one.Alerted;
    health_done_[key2(source.Project, source.Name)] = true;
  } catch (const base::Error&) {
    outcome.Err = std::current_exception();
    tx_.Exec("ROLLBACK TO SAVEPOINT ingest_event");
    tx_.Exec("RELEASE SAVEPOINT ingest_event");
  }
  // The event may have opened, bumped or resolved alerts directly.
  firing_.clear();
}

bool IngestGroup::addFast(const SourceIdentity& source, const PreparedIngest& ev, std::int64_t now, bool& alerted) {
  if (!ev.Patterns.empty()) return false;
  std::vector<Firing*> hits;
  hits.reserve(ev.Matched.size());
  for (const MatchedRule& m : ev.Matched) {
    const Firing* f = firing(source.Project, m, now);
    // No firing alert: the event may open one, or count towards its
    // threshold, which the full path decides.
    if (f == nullptr) return false;
    hits.push_back(const_cast<Firing*>(f));
  }
  const bool deliver = !hits.empty() && bumpsDelivered(source.Project);
  if (deliver) {
    for (const Firing* f : hits) {
      if (snapshot(f->id) == nullptr) return false;
    }
  }

  // Only recording from here on: nothing below reads the store or throws
  // base::Error.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    Firing& f = *hits[i];
    auto [at, inserted] = bump_index_.try_emplace(f.id, bumps_.size());
    if (inserted) {
      bumps_.push_back(Bump{});
      bumps_.back().alert_id = f.id;
      bumps_.back().project = source.Project;
      bumps_.back().rule = ev.Matched[i].rule->name;
    }
    Bump& b = bumps_[at->second];
    ++b.count;
    b.level = std::max(b.level, ev.Level);
    b.message = ev.Text.Message;
    b.last_seen = now;
    if (deliver) b.each.push_back(BumpEach{now, ev.Level, ev.Text.Message});
    auto r = std::find_if(b.reporters.begin(), b.reporters.end(),
                          [&](const Reporter& x) { return x.source == source.Name; });
    if (r == b.reporters.end()) {
      b.reporters.push_back(Reporter{source.Name, 1, now, now});
    } else {
      ++r->count;
      r->last = now;
    }
    ++b.buckets[alertBucketStart(now)];
    f.last_seen = now;
  }

  const std::string skey = key2(source.Project, source.Name);
  auto [s, new_source] = source_index_.try_emplace(skey, sources_.size());
  if (new_source) sources_.push_back(SourceSeen{source.Project, source.Name, now, now});
  sources_[s->second].last = std::max(sources_[s->second].last, now);

  const std::string tkey = key2(source.Project, ev.TemplateSHA);
  auto [t, new_template] = template_index_.try_emplace(tkey, templates_.size());
  if (new_template) {
    templates_.push_back(TemplateWrite{source.Project, ev.TemplateSHA,
                                       cutAtCharBoundary(ev.Text.Template, kStoredTemplateBytes), now});
  }
  templates_[t->second].now = now;

  if (source.RetainLogs) lines_.push_back(LogLineWrite{&source, &ev, now});
  alerted = !hits.empty();
  return true;
}

const IngestGroup::Firing* IngestGroup::firing(std::string_view project, const MatchedRule& m, std::int64_t now) {
  const config::Rule& rule = *m.rule;
  const std::string key = key3(project, rule.name, m.id.Identity);
  auto it = firing_.find(key);
  if (it == firing_.end()) {
    std::optional<FiringAlert> found = store_.internals().firingAlertSeen(tx_, project, m.id.Identity, now, rule);
    if (!found) return nullptr;
    it = firing_.emplace(key, Firing{std::move(found->ID), found->LastSeen}).first;
  }
  // What the lookup would answer now: the alert known firing here is the
  // latest seen of its identity, and it counts only within the window.
  if (it->second.last_seen < now - rule.EffectiveDedupWindowMinutes() * 60) return nullptr;
  return &it->second;
}

bool IngestGroup::bumpsDelivered(std::string_view project) {
  auto it = bumps_delivered_.find(project);
  if (it != bumps_delivered_.end()) return it->second;
  bool any = false;
  for (const StoreInternal::WebhookTarget& t : store_.internals().webhookTargets(tx_, project)) {
    if (alertEventAdmitted(t.filter, "alert.bumped")) any = true;
  }
  return bumps_delivered_.emplace(std::string(project), any).first->second;
}

const WebhookEvent* IngestGroup::snapshot(const std::string& alert_id) {
  auto it = snapshots_.find(alert_id);
  if (it != snapshots_.end()) return it->second.get();
  std::optional<WebhookEvent> ev = store_.internals().loadWebhookEvent(tx_, alert_id, "alert.bumped", 0);
  if (!ev) return nullptr;
  return snapshots_.emplace(alert_id, std::make_unique<WebhookEvent>(std::move(*ev))).first->second.get();
}

std::optional<std::int64_t> IngestGroup::written(const std::string& key) const {
  if (auto it = published_.find(key); it != published_.end()) return it->second;
  return store_.internals().writtenByIngest(key);
}

void IngestGroup::Flush() {
  flushSources();
  flushTemplates();
  flushLines();
  flushBumps();
  snapshots_.clear();
}

void IngestGroup::flushSources() {
  for (const SourceSeen& s : sources_) {
    const std::string key = sourceKey(s.project, s.source);
    if (std::optional<std::int64_t> seen = written(key); !seen || *seen < s.last) {
      store_.internals().stampSourceActivity(tx_, s.project, s.source, s.last);
      published_[key] = std::max(s.last, seen.value_or(s.last));
    }
    bool& done = health_done_[key2(s.project, s.source)];
    if (!done) {
      // The first event of the source in this transaction resolves its
      // health alerts; the later ones find none.
      if (!store_.internals().resolveSourceHealthAlerts(tx_, s.project, s.source, s.first).empty())
        effects_.HealthResolved = true;
      done = true;
    }
  }
  sources_.clear();
  source_index_.clear();
}

void IngestGroup::flushTemplates() {
  for (const TemplateWrite& t : templates_) {
    const std::string key = templateKey(t.project, t.sha);
    // A template whose last_seen already reads this second needs no write.
    if (std::optional<std::int64_t> seen = written(key); seen && *seen >= t.now) continue;
    if (upsertTemplate(tx_, t.project, t.sha, t.text, t.now)) published_[key] = t.now;
  }
  templates_.clear();
  template_index_.clear();
}

void IngestGroup::flushLines() {
  if (lines_.empty()) return;
  const std::int64_t room = store_.internals().logRoom(tx_, static_cast<std::int64_t>(lines_.size()));
  insertLogLines(tx_, store_.Dialect(), std::span(lines_).first(static_cast<std::size_t>(room)));
  if (room > 0) effects_.StoredLine = true;
  lines_.clear();
}

void IngestGroup::flushBumps() {
  if (bumps_.empty()) return;
  // One change number for every alert this flush bumps: readers of the
  // feed see them all change together, as they do at the commit.
  const std::int64_t seq = store_.internals().nextSeq(tx_);
  for (const Bump& b : bumps_) {
    tx_.Exec(
        "UPDATE alerts SET count = count + ?, level = CASE WHEN level < ? THEN ? ELSE level END, "
        "last_message = ?, last_seen = ?, updated_seq = ? WHERE id = ?",
        {b.count, b.level, b.level, b.message, b.last_seen, seq, b.alert_id});

    if (!b.each.empty()) {
      // One announcement per event, each as the alert stood after it.
      WebhookEvent ev = *snapshots_.at(b.alert_id);
      const std::vector<StoreInternal::WebhookTarget> targets = store_.internals().webhookTargets(tx_, b.project);
      std::optional<std::int64_t> gate_now;
      bool withheld = false;
      for (const BumpEach& e : b.each) {
        ev.Count += 1;
        ev.Level = std::max(ev.Level, e.level);
        ev.Message = std::string(e.message);
        ev.At = e.now;
        // The gate keeps nothing for a bump, and answers alike within a
        // second.
        if (gate_now != e.now) {
          withheld = store_.internals().withheldByMute(
              tx_, e.now, StoreInternal::GateEvent{"alert.bumped", b.alert_id, b.project, b.rule});
          gate_now = e.now;
        }
        if (!withheld) store_.internals().insertAdmittedDeliveries(tx_, targets, e.now, ev);
      }
    }

    for (const auto& [bucket, count] : b.buckets) {
      tx_.Exec(
          "INSERT INTO alert_buckets (alert_id, project, bucket, count) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (alert_id, bucket) DO UPDATE SET count = alert_buckets.count + excluded.count",
          {b.alert_id, b.project, bucket, count});
    }

    std::optional<std::int64_t> known;  // the alert's reporter rows, read when first needed
    for (const Reporter& r : b.reporters) {
      if (tx_.Exec("UPDATE alert_sources SET count = count + ?, last_seen = ? WHERE alert_id = ? AND source = ?",
                   {r.count, r.last, b.alert_id, r.source})
              .rows_affected > 0) {
        continue;
      }
      if (!known) {
        known = tx_.QueryRow("SELECT COUNT(*) FROM alert_sources WHERE alert_id = ?", {b.alert_id}).Int(0);
      }
      if (*known >= kMaxAlertReporters) continue;
      tx_.Exec(
          "INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {b.alert_id, b.project, r.source, r.count, r.first, r.last});
      ++*known;
    }
  }
  bumps_.clear();
  bump_index_.clear();
}

}  // namespace vn::store::internal
