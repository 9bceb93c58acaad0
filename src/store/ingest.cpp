// Event ingest: the one road by which an event enters a tenant store.
// Everything that costs CPU (secret rewriting and detection, templating,
// hashing, reading and decoding the rules) happens before the transaction;
// the transaction takes the sequence row first, so the ingests of one
// tenant and its other ordered writers run one after another from there to
// the commit.
#include <algorithm>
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
#include "extract/template.h"
#include "obs/registry.h"
#include "store/rules_internal.h"
#include "store/object_cap.h"
#include "store/store.h"

namespace vn::store {
namespace {

// Stored rules that could not be decoded, each time an ingest met one.
const obs::Counter& ruleDecodeFailures() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_rule_decode_failures_total", "Stored rules skipped by ingest and alert decorations because their definition does not decode.");
  return counter;
}

// One log line per this many seconds at most about rules that do not decode:
// every event of the project meets the same bad rule.
constexpr std::int64_t kBadRuleLogEverySeconds = 60;

std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

std::vector<std::shared_ptr<const config::Rule>> Store::decodedRules(std::string_view project) {
  std::vector<std::shared_ptr<const config::Rule>> rules;
  std::int64_t skipped = 0;
  std::string first_bad;
  for (const dialect::Row& r :
       db_->Query("SELECT name, definition_json FROM rules WHERE project = ?", {dialect::Value(project)})) {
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
    std::int64_t now = steadySeconds();
    std::int64_t after = bad_rule_log_after_.load();
    if (now >= after && bad_rule_log_after_.compare_exchange_strong(after, now + kBadRuleLogEverySeconds)) {
      base::Log("tenant {}: project {}: {} stored rule(s) do not decode and are skipped; first: {}",
                tenant_id_, base::Quote(project), skipped, first_bad);
    }
  }
  std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return rules;
}

bool Store::overLogQuota(dialect::Tx& tx) {
  const std::int64_t quota = max_logs_.load();
  if (quota <= 0) return false;
  // Line ids are unique and only grow, so the span between the lowest and
  // the highest bounds the count from above; both ends come from the
  // primary key on either engine, where a count reads every line. Only a
  // store near its quota (or with holes from deletions) pays for the count.
  std::optional<std::int64_t> span =
      tx.QueryRow("SELECT (SELECT MAX(id) FROM logs) - (SELECT MIN(id) FROM logs) + 1").OptInt(0);
  if (!span || *span < quota) return false;
  return tx.QueryRow("SELECT COUNT(*) FROM logs").Int(0) >= quota;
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
  std::vector<IngestOutcome> outcomes(items.size());
  // Everything that needs no lock happens first, so the sequence row is
  // held only for the writes.
  std::vector<std::optional<PreparedIngest>> prepared(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const IngestItem& item = items[i];
    try {
      IngestEvent event{std::string(item.Message), item.Attributes, item.Tags, item.Fields.resolve(item.Attributes)};
      event = applySecretBlocks(source, std::move(event));
      std::vector<std::string> patterns = detectSecrets(event.Message, event.Attributes);
      CleanedText text = ingestText(event.Message, event.Attributes);
      outcomes[i].Result.TemplateSHA = extract::SHA256(text.Template);
      prepared[i] = PreparedIngest{std::move(event), item.Level, std::move(patterns), std::move(text)};
    } catch (const base::Error&) {
      outcomes[i].Err = std::current_exception();
    }
  }
  const std::vector<std::shared_ptr<const config::Rule>> rules = decodedRules(source.Project);

  IngestEffects effects;
  {
    dialect::Tx tx = db_->Begin();
    dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!prepared[i]) continue;
      // A savepoint per event: one the caps refuse, or whose write fails,
      // leaves nothing behind while the others of the batch are kept.
      tx.Exec("SAVEPOINT ingest_event");
      IngestEffects one;
      try {
        one = ingestInTx(tx, source, *prepared[i], outcomes[i].Result.TemplateSHA, rules, now);
      } catch (const base::Error&) {
        outcomes[i].Err = std::current_exception();
        tx.Exec("ROLLBACK TO SAVEPOINT ingest_event");
      }
      tx.Exec("RELEASE SAVEPOINT ingest_event");
      if (outcomes[i].Err) continue;
      outcomes[i].Result.Alerted = one.Alerted;
      effects.Alerted |= one.Alerted;
      effects.HealthResolved |= one.HealthResolved;
      effects.SecretAlert |= one.SecretAlert;
      effects.StoredLine |= one.StoredLine;
    }
    tx.Commit();
  }

  if (effects.Alerted || effects.HealthResolved || effects.SecretAlert) wake();
  if (effects.StoredLine) {
    try {
      log_notifier_->Notify();
    } catch (...) {
      base::Log("store: log wake notify failed: {}", base::FromCurrentException().what());
    }
  }
  return outcomes;
}

Store::IngestEffects Store::ingestInTx(dialect::Tx& tx, const SourceIdentity& source, const PreparedIngest& ev,
                                       const std::string& template_sha,
                                       const std::vector<std::shared_ptr<const config::Rule>>& rules,
                                       std::int64_t now) {
  IngestEffects effects;
  stampSourceActivity(tx, source.Project, source.Name, now);
  effects.HealthResolved = !resolveSourceHealthAlerts(tx, source.Project, source.Name, now).empty();

  // Most events repeat a known template: refresh it by its key and touch
  // the tenant-wide count only for a new one, which the cap gates. The
  // sequence row keeps other ingests from inserting it in between; the
  // conflict clause covers every other writer.
  if (tx.Exec("UPDATE templates SET last_seen = ? WHERE project = ? AND sha256 = ?",
              {now, source.Project, template_sha})
          .rows_affected == 0) {
    tx.Exec(
        "INSERT INTO templates (project, sha256, template, first_seen, last_seen) "
        "SELECT ?, ?, ?, ?, ? WHERE (SELECT COUNT(*) FROM templates) < ? "
        "ON CONFLICT (project, sha256) DO UPDATE SET last_seen = excluded.last_seen",
        {source.Project, template_sha, cutAtCharBoundary(ev.Text.Template, kStoredTemplateBytes), now, now,
         kMaxTemplates});
  }

  const IngestEvent& event = ev.Event;
  if (source.RetainLogs && !overLogQuota(tx)) {
    tx.Exec(
        "INSERT INTO logs (project, source, level, message, keys_json, tags_json, template_sha256, created_at, "
        "secret_warning, env, host, run, trace_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {source.Project, source.Name, ev.Level, ev.Text.Message, keysJSON(event.Attributes), tagsJSON(event.Tags),
         template_sha, now, ev.Patterns.empty() ? 0 : 1, event.Fields.Env, event.Fields.Host, event.Fields.Run,
         event.Fields.TraceID});
    effects.StoredLine = true;
  }

  if (!ev.Patterns.empty()) effects.SecretAlert = recordSecretFindings(tx, source.Project, source.Name, ev.Patterns, now);

  const RuleEvent rule_event{source.Project, source.Name,       ev.Level, &event.Attributes, template_sha,
                             ev.Text.Template, ev.Text.Message, now};
  for (const std::shared_ptr<const config::Rule>& rule : rules) {
    if (!config::MatchesEvent(*rule, ev.Level, source.Name, event.Tags, ev.Text.Template, event.Attributes)) continue;
    if (evaluateRule(tx, *rule, rule_event)) effects.Alerted = true;
  }
  return effects;
}

}  // namespace vn::store
