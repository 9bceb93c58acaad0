// Event ingest: the one road by which an event enters a tenant store.
// Everything that costs CPU (secret rewriting and detection, templating,
// hashing, the stored JSON, matching the project's rules) happens on the
// request's own thread before the transaction. The events of requests that
// arrive together are then written by one of them in one transaction with
// one durable commit (group commit, ingest_writer.h); the transaction takes
// the sequence row first, so ingests and the tenant's other ordered writers
// run one after another from there to the commit.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/notifier.h"
#include "dialect/placeholders.h"
#include "extract/template.h"
#include "obs/registry.h"
#include "store/ingest_group.h"
#include "store/ingest_internal.h"
#include "store/ingest_writer.h"
#include "store/object_cap.h"
#include "store/row_counts.h"
#include "store/rules_internal.h"
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

std::string keysJSON(const std::map<std::string, std::string>& attributes) {
  base::JsonValue keys = base::JsonValue::Map();
  keys.Reserve(attributes.size());
  for (const auto& [name, value] : attributes) keys.Add(name, base::JsonValue::String(value));
  return base::EncodeJSON(keys, base::JsonForm::kStored);
}

std::string tagsJSON(const std::vector<std::string>& tags) {
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(tags.size());
  for (const std::string& tag : tags) list.Push(base::JsonValue::String(tag));
  return base::EncodeJSON(list, base::JsonForm::kStored);
}

}  // namespace

namespace internal {

std::vector<MatchedRule> matchRules(const ProjectRules& rules, const SourceIdentity& source,
                                    const PreparedIngest& ev) {
  std::vector<MatchedRule> matched;
  for (const std::shared_ptr<const config::Rule>& rule : rules.rules) {
    if (!config::MatchesEvent(*rule, ev.Level, source.Name, ev.Event.Tags, ev.Text.Template, ev.Event.Attributes)) {
      continue;
    }
    matched.push_back(MatchedRule{rule.get(), ruleIdentity(ev.TemplateSHA, ev.Event.Attributes, *rule)});
  }
  return matched;
}

bool upsertTemplate(dialect::Tx& tx, std::string_view project, std::string_view sha, std::string_view full_template,
                    std::int64_t now) {
  // Most events repeat a known template: refresh it by its key and read
  // the tenant-wide count only for a new one, which the cap gates. The
  // sequence row keeps other ingests from inserting it in between (and
  // keeps the stored count exact); the conflict clause covers every other
  // writer.
  if (tx.Exec("UPDATE templates SET last_seen = ? WHERE project = ? AND sha256 = ?", {now, project, sha})
          .rows_affected > 0) {
    return true;
  }
  static const std::string kInsert =
      "INSERT INTO templates (project, sha256, template, first_seen, last_seen) SELECT ?, ?, ?, ?, ? WHERE " +
      countedRowsSQL(CountedTable::kTemplates) +
      " < ? ON CONFLICT (project, sha256) DO UPDATE SET last_seen = excluded.last_seen";
  return tx
             .Exec(kInsert,
                   {project, sha, cutAtCharBoundary(full_template, kStoredTemplateBytes), now, now, kMaxTemplates})
             .rows_affected > 0;
}

namespace {

constexpr std::size_t kLogColumns = 13;

// "<verb> logs (...) VALUES (?, ...), ..." with `rows` rows.
std::string insertLogsSQL(std::string_view verb, std::size_t rows) {
  std::string sql(verb);
  sql +=
      " logs (project, source, level, message, keys_json, tags_json, template_sha256, created_at, "
      "secret_warning, env, host, run, trace_id) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    sql += dialect::Placeholders(kLogColumns);
    sql += ")";
  }
  return sql;
}

struct LogStatement {
  std::size_t rows;
  std::string sql;
};

// Several rows a statement: the statement's cursors stay open from one row
// to the next, so an index that grows at its end is appended to without a
// search from its root each time. A few fixed sizes keep the prepared
// statements few.
using LogStatements = std::array<LogStatement, 4>;

LogStatements logStatements(std::string_view verb) {
  return {{{64, insertLogsSQL(verb, 64)},
           {16, insertLogsSQL(verb, 16)},
           {4, insertLogsSQL(verb, 4)},
           {1, insertLogsSQL(verb, 1)}}};
}

}  // namespace

void insertLogLines(dialect::Tx& tx, const dialect::Dialect& engine, std::span<const LogLineWrite> lines) {
  // On SQLite, a statement of several rows that could stop halfway copies
  // every page it changes first, so as to undo its own earlier rows. OR
  // FAIL stops at the failing row and leaves that undoing to the caller's
  // transaction or savepoint, which has it to do anyway.
  static const LogStatements kSqlite = logStatements("INSERT OR FAIL INTO");
  static const LogStatements kPostgres = logStatements("INSERT INTO");
  const LogStatements& statements = engine.Name() == "sqlite" ? kSqlite : kPostgres;
  std::vector<dialect::Value> args;
  const LogStatement* st = statements.data();
  for (std::size_t at = 0; at < lines.size(); at += st->rows) {
    while (lines.size() - at < st->rows) ++st;
    args.clear();
    args.reserve(st->rows * kLogColumns);
    for (const LogLineWrite& line : lines.subspan(at, st->rows)) {
      const PreparedIngest& ev = *line.ev;
      const EventFields& f = ev.Event.Fields;
      args.emplace_back(line.source->Project);
      args.emplace_back(line.source->Name);
      args.emplace_back(ev.Level);
      args.emplace_back(ev.Text.Message);
      args.emplace_back(ev.KeysJSON);
      args.emplace_back(ev.TagsJSON);
      args.emplace_back(ev.TemplateSHA);
      args.emplace_back(line.now);
      args.emplace_back(ev.Patterns.empty() ? 0 : 1);
      args.emplace_back(f.Env);
      args.emplace_back(f.Host);
      args.emplace_back(f.Run);
      args.emplace_back(f.TraceID);
    }
    tx.Exec(st->sql, args);
  }
}

}  // namespace internal

std::vector<std::shared_ptr<const config::Rule>> StoreInternal::decodedRules(dialect::Executor& q,
                                                                             std::string_view project) {
  std::vector<std::shared_ptr<const config::Rule>> rules;
  std::int64_t skipped = 0;
  std::string first_bad;
  for (const dialect::Row& r :
       q.Query("SELECT name, definition_json FROM rules WHERE project = ?", {dialect::Value(project)})) {
    std::string name = r.Text(0);
    std::string definition = r.Text(1);
    std::string key = name;
    key.push_back('\0');
    key += definition;
    {
      std::lock_guard<std::mutex> lock(rule_cache_mu_);
      auto it = rule_cache_.find(key);
      if (it != rule_cache_.end()) {
        rules.push_back(it->second);
        continue;
      }
    }
    std::shared_ptr<const config::Rule> rule;
    try {
      rule = std::make_shared<const config::Rule>(decodeStoredRule(definition, name));
    } catch (const base::Error& e) {
      // One broken row must not stop every event of the project: the rules
      // that decode still alert, and the event is still stored.
      ruleDecodeFailures().Inc();
      if (skipped++ == 0) first_bad = fmt::format("{}: {}", base::Quote(name), e.what());
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(rule_cache_mu_);
      if (rule_cache_.size() >= kRuleCacheSize) rule_cache_.clear();
      rule_cache_.emplace(std::move(key), rule);
    }
    rules.push_back(std::move(rule));
  }
  if (skipped > 0) {
    if (badRuleLogDue(bad_rule_log_after_)) {
      base::Log("tenant {}: project {}: {} stored rule(s) do not decode and are skipped; first: {}",
                tenant_id_, base::Quote(project), skipped, first_bad);
    }
  }
  std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return rules;
}

std::shared_ptr<const internal::ProjectRules> StoreInternal::cachedProjectRules(std::string_view project) {
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  auto it = project_rules_.find(project);
  return it == project_rules_.end() ? nullptr : it->second;
}

std::shared_ptr<const internal::ProjectRules> StoreInternal::loadProjectRules(dialect::Executor& q,
                                                                              std::string_view project) {
  // The version first: a rule written between the two reads leaves the
  // entry older than its rules, which only costs another read later.
  auto loaded = std::make_shared<internal::ProjectRules>();
  std::optional<dialect::Row> row = q.QueryOne("SELECT version FROM projects WHERE name = ?", {project});
  loaded->version = row ? row->Int(0) : 0;
  loaded->rules = decodedRules(q, project);
  std::shared_ptr<const internal::ProjectRules> out = std::move(loaded);
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  if (project_rules_.size() >= kIngestCacheSize) project_rules_.clear();
  project_rules_.insert_or_assign(std::string(project), out);
  return out;
}

void StoreInternal::invalidateIngestCaches() {
  // Bumped while the caller still holds the connection (inside its
  // transaction), so no read can slip between the change and the bump.
  ingest_epoch_.fetch_add(1);
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  project_rules_.clear();
  source_tokens_.clear();
  written_.clear();
  written_versions_.clear();
  block_lists_.clear();
}

bool StoreInternal::overLogQuota(dialect::Tx& tx) { return logRoom(tx, 1) == 0; }

std::int64_t StoreInternal::logRoom(dialect::Tx& tx, std::int64_t wanted) {
  const std::int64_t quota = limitsNow().MaxLogs;
  if (quota <= 0) return wanted;
  // The stored count: exact here, as the caller holds the sequence row.
  const std::int64_t count = internal::countedRows(tx, internal::CountedTable::kLogs);
  return std::clamp<std::int64_t>(quota - count, 0, wanted);
}

IngestResult Store::Ingest(const SourceIdentity& source, std::string_view message, std::int64_t level,
                           const std::map<std::string, std::string>& attributes, const std::vector<std::string>& tags,
                           std::int64_t now, const std::vector<EventFields>& fields) {
  const IngestItem item{message, level, attributes, tags, fields.empty() ? EventFields{} : fields.front()};
  IngestOutcome outcome = std::move(IngestBatch(source, std::span(&item, 1), now).front());
  if (outcome.Err) std::rethrow_exception(outcome.Err);
  return outcome.Result;
}

std::vector<IngestOutcome> Store::IngestBatch(const SourceIdentity& source, std::span<const IngestItem> items,
                                              std::int64_t now) {
  if (items.empty()) return {};
  // Held from the read of the blocks to the commit: a block created
  // meanwhile waits for it before its last pass over the new lines.
  internal::BlockReadTicket reading(internal::blockReadGate());
  internal::IngestWork work = internals().prepareIngest(source, items, now);
  internal::IngestTicket ticket;
  ticket.size = items.size();
  ticket.work = &work;
  ingest_writer_->Run(ticket,
                      [this](std::span<internal::IngestTicket* const> group) { internals().writeIngestGroup(group); });
  if (ticket.group_error) std::rethrow_exception(ticket.group_error);
  return std::move(work.outcomes);
}

internal::IngestWork StoreInternal::prepareIngest(const SourceIdentity& source, std::span<const IngestItem> items,
                                                  std::int64_t now) {
  internal::IngestWork work;
  work.source = &source;
  work.now = now;
  work.items = items;
  work.outcomes.resize(items.size());
  work.prepared.resize(items.size());
  work.rules = cachedProjectRules(source.Project);
  // Read outside the transaction; the writer checks the version again.
  if (!work.rules) work.rules = loadProjectRules(*db_, source.Project);
  // A block applies to each event whose read comes after the block's
  // commit: the block's transaction clears what ingest keeps before it
  // commits, so a read after the commit finds the list anew, and the group
  // reads it again when the project's version moved. A failed read fails
  // the events, so nothing is stored unredacted for want of the list.
  try {
    work.blocks = ingestBlocks(source);
  } catch (const base::Error&) {
    for (IngestOutcome& o : work.outcomes) o.Err = std::current_exception();
    return work;
  }
  internal::secretBlockStep("blocks read");
  // Everything that needs no lock happens here, on the request's own
  // thread, so the group's writer spends its time on writes.
  for (std::size_t i = 0; i < items.size(); ++i) prepareEvent(work, i);
  return work;
}

void StoreInternal::prepareEvent(internal::IngestWork& work, std::size_t i) {
  const IngestItem& item = work.items[i];
  const SourceIdentity& source = *work.source;
  work.prepared[i].reset();
  try {
    internal::PreparedIngest ev;
    ev.Event = applySecretBlocks(
        *work.blocks,
        IngestEvent{std::string(item.Message), item.Attributes, item.Tags, item.Fields.resolve(item.Attributes)});
    // The fields are stored as text columns too: a NUL or a stray byte
    // must not fail the event on one engine only.
    for (std::string* f :
         {&ev.Event.Fields.Env, &ev.Event.Fields.Host, &ev.Event.Fields.Run, &ev.Event.Fields.TraceID}) {
      *f = replaceUnstorableText(*f);
    }
    ev.Level = item.Level;
    ev.Patterns = detectSecrets(ev.Event.Message, ev.Event.Attributes);
    ev.Text = ingestText(ev.Event.Message, ev.Event.Attributes);
    ev.TemplateSHA = extract::SHA256(ev.Text.Template);
    ev.KeysJSON = keysJSON(ev.Event.Attributes);
    ev.TagsJSON = tagsJSON(ev.Event.Tags);
    ev.Matched = internal::matchRules(*work.rules, source, ev);
    work.outcomes[i] = IngestOutcome{};
    work.outcomes[i].Result.TemplateSHA = ev.TemplateSHA;
    work.prepared[i] = std::move(ev);
  } catch (const base::Error&) {
    work.outcomes[i].Err = std::current_exception();
  }
}

void StoreInternal::writeIngestGroup(std::span<internal::IngestTicket* const> group) {
  internal::IngestEffects effects;
  std::uint64_t epoch = 0;
  internal::IngestGroup::Published published;
  bool recovered = false;
  {
    // The plan comes from another database, so reading it inside the
    // transaction would order nothing and only lengthen the time the
    // sequence row is held, which every ingest of the tenant waits on.
    const GroupLimits limits(*this);
    dialect::Tx tx = db_->Begin();
    dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
    // Read while this transaction holds the connection: a configuration
    // write bumps it while holding the connection too.
    epoch = ingest_epoch_.load();
    internal::IngestGroup g(*this, tx);
    for (internal::IngestTicket* ticket : group) {
      auto& work = *static_cast<internal::IngestWork*>(ticket->work);
      g.Refresh(work);
      // A check result's run goes in ahead of its event, as if recorded
      // first on its own.
      if (work.check_run != nullptr && writeGroupedCheckRun(tx, g, work)) recovered = true;
      for (std::size_t i = 0; i < work.prepared.size(); ++i) {
        if (!work.prepared[i]) continue;
        g.Add(*work.source, *work.prepared[i], work.now, work.outcomes[i]);
      }
    }
    g.Flush();
    effects = g.Effects();
    published = g.TakePublished();
    tx.Commit();
  }
  publishWritten(epoch, std::move(published));

  if (effects.Alerted || effects.HealthResolved || effects.SecretAlert || recovered) wake();
  if (effects.StoredLine) {
    try {
      log_notifier_->Notify();
    } catch (...) {
      base::Log("store: log wake notify failed: {}", base::FromCurrentException().what());
    }
  }
}

internal::IngestEffects StoreInternal::ingestInTx(dialect::Tx& tx, const SourceIdentity& source,
                                                  const internal::PreparedIngest& ev, std::int64_t now) {
  internal::IngestEffects effects;
  stampSourceActivity(tx, source.Project, source.Name, now);
  effects.HealthResolved = !resolveSourceHealthAlerts(tx, source.Project, source.Name, now).empty();
  internal::upsertTemplate(tx, source.Project, ev.TemplateSHA, ev.Text.Template, now);
  if (source.RetainLogs && !overLogQuota(tx)) {
    internal::insertLogLine(tx, *dialect_, source, ev, now);
    effects.StoredLine = true;
  }
  if (!ev.Patterns.empty()) effects.SecretAlert = recordSecretFindings(tx, source.Project, source.Name, ev.Patterns, now);

  const RuleEvent rule_event{source.Project,  source.Name,      ev.Level, &ev.Event.Attributes, ev.TemplateSHA,
                             ev.Text.Template, ev.Text.Message, now};
  for (const internal::MatchedRule& m : ev.Matched) {
    if (evaluateRule(tx, *m.rule, m.id, rule_event)) effects.Alerted = true;
  }
  return effects;
}

void StoreInternal::noteIngestVersion(const std::string& project, std::int64_t version) {
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  if (written_versions_.size() >= kIngestCacheSize) {
    written_.clear();
    written_versions_.clear();
  }
  auto [it, inserted] = written_versions_.try_emplace(project, version);
  if (inserted || it->second == version) return;
  written_.clear();
  written_versions_.clear();
  written_versions_.emplace(project, version);
}

std::optional<std::int64_t> StoreInternal::writtenByIngest(const std::string& key) {
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  auto it = written_.find(key);
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

void StoreInternal::publishWritten(std::uint64_t epoch, std::unordered_map<std::string, std::int64_t> written) {
  if (written.empty()) return;
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  // A change since the group began may have removed what it wrote.
  if (ingest_epoch_.load() != epoch) return;
  if (written_.size() + written.size() > kIngestCacheSize) written_.clear();
  for (auto& [key, seen] : written) {
    std::int64_t& known = written_[key];
    known = std::max(known, seen);
  }
}

}  // namespace vn::store
