// Creating, listing and deleting secret blocks. Creating one rewrites the
// value out of the history already stored: the project's log lines, then
// the alerts, incident alerts, queued deliveries and templates that carry
// event text, each in chunks of 500 rows under their own transaction so
// ingest and alert writers go on between chunks; then the open findings the
// rewrite cleared become "blocked" and their warnings are resolved.
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/random.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/logs.h"
#include "store/secret_blocks.h"
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

constexpr std::int64_t kRewriteChunk = 500;

// A table other than `logs` that holds event text.
struct HistoryTable {
  const char* table;
  const char* key;
  const char* in_project;  // one placeholder: the project
  const char* in_source;   // placeholders in pairs: project, source
  int source_pairs;
  std::vector<const char*> text;       // redacted as plain text
  std::vector<const char*> json_text;  // redacted as JSON
  bool alerts;                         // changed rows take a new sequence number
};

const std::vector<HistoryTable>& historyTables() {
  static const std::vector<HistoryTable> tables{
      {"alerts", "id", "project = ?",
       "id IN (SELECT alert_id FROM alert_sources WHERE project = ? AND source = ?)", 1,
       {"template", "last_message"}, {"identifiers_json"}, true},
      {"incident_alerts", "id", "project = ?",
       "(alert_id IN (SELECT alert_id FROM alert_sources WHERE project = ? AND source = ?) OR alert_id NOT IN "
       "(SELECT alert_id FROM alert_sources))",
       1, {"message"}, {}, false},
      {"deliveries", "id", "endpoint_id IN (SELECT id FROM webhook_endpoints WHERE project = ?)",
       "alert_id IN (SELECT alert_id FROM alert_sources WHERE project = ? AND source = ?)", 1, {}, {"payload"},
       false},
      {"templates", "sha256", "project = ?",
       "(sha256 IN (SELECT a.template_sha256 FROM alerts a JOIN alert_sources x ON x.alert_id = a.id WHERE "
       "x.project = ? AND x.source = ?) OR sha256 IN (SELECT template_sha256 FROM logs WHERE project = ? AND "
       "source = ?))",
       2, {"template"}, {}, false},
  };
  return tables;
}

// The two LIKE patterns of a value: as it stands in plain columns, and as
// it stands inside the stored JSON of keys and tags.
struct LikePatterns {
  std::string plain;
  std::string json;
};

LikePatterns likePatterns(std::string_view value) {
  std::string quoted;
  base::AppendJSONString(quoted, value, base::JsonForm::kStored);
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  return {"%" + EscapeLike(value) + "%", "%" + EscapeLike(inner) + "%"};
}

std::map<std::string, std::string> decodeKeys(const std::optional<std::string>& stored) {
  std::map<std::string, std::string> keys;
  if (!stored) return keys;
  const base::JsonValue doc = base::ParseJSONDocument(*stored);
  for (const base::JsonValue::Member& m : doc.Members()) {
    const base::JsonValue& v = m.Value();
    keys.insert_or_assign(std::string(m.Key()), v.kind() == base::JsonValue::Kind::kString
                                                    ? std::string(v.Text())
                                                    : base::EncodeJSON(v, base::JsonForm::kStored));
  }
  return keys;
}

std::vector<std::string> decodeTags(const std::optional<std::string>& stored) {
  std::vector<std::string> tags;
  if (!stored) return tags;
  const base::JsonValue doc = base::ParseJSONDocument(*stored);
  for (const base::JsonValue& v : doc.Items()) {
    tags.push_back(v.kind() == base::JsonValue::Kind::kString ? std::string(v.Text())
                                                              : base::EncodeJSON(v, base::JsonForm::kStored));
  }
  return tags;
}

std::string encodeKeys(const std::map<std::string, std::string>& keys) {
  base::JsonValue doc = base::JsonValue::Map();
  doc.Reserve(keys.size());
  for (const auto& [name, value] : keys) doc.Add(name, base::JsonValue::String(value));
  return base::EncodeJSON(doc, base::JsonForm::kStored);
}

std::string encodeTags(const std::vector<std::string>& tags) {
  base::JsonValue doc = base::JsonValue::Array();
  doc.Reserve(tags.size());
  for (const std::string& t : tags) doc.Push(base::JsonValue::String(t));
  return base::EncodeJSON(doc, base::JsonForm::kStored);
}

// (source, pattern) -> the count of an open finding when the block was
// stored.
using FindingCounts = std::map<std::pair<std::string, std::string>, std::int64_t>;

// What the log walk changed: lines rewritten, and per source the finding
// patterns of the changed lines before and after redaction.
struct RewriteTally {
  std::int64_t rewritten = 0;
  std::map<std::string, std::set<std::string>> was;
  std::map<std::string, std::set<std::string>> still;
};

// The insertion, under the project's row lock: the open findings' counts.
FindingCounts insertSecretBlock(StoreInternal& st, const SecretBlock& block, std::string_view digest,
                                std::int64_t fingerprint) {
  FindingCounts counts;
  dialect::Tx tx = st.DB().Begin();
  // The project's row orders creations: two cannot pass the cap together.
  st.lockProject(tx, block.Project);
  if (tx.QueryRow("SELECT COUNT(*) FROM secret_blocks WHERE project = ?", {block.Project}).Int(0) >=
      kMaxBlocksPerProject) {
    throw ErrBlockCapReached;
  }
  // The conflict is taken in the statement, not as an error, so the
  // transaction stays usable on either engine.
  if (tx.Exec("INSERT INTO secret_blocks (id, project, source, digest, length, created_at, created_by, fingerprint) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (project, source, digest) DO NOTHING",
              {block.ID, block.Project, block.Source, digest, block.Length, block.CreatedAt, block.CreatedBy,
               fingerprint})
          .rows_affected == 0) {
    // The value of a block stored before blocks carried a fingerprint,
    // given again: it is already blocked, and now its block gets the
    // fingerprint, so ingest stops looking for it at every offset. Its
    // history was rewritten when it was made.
    if (tx.Exec("UPDATE secret_blocks SET fingerprint = ? WHERE project = ? AND source = ? AND digest = ? AND "
                "fingerprint IS NULL",
                {fingerprint, block.Project, block.Source, digest})
            .rows_affected > 0) {
      st.bumpProjectVersion(tx, block.Project);
      tx.Commit();
    }
    throw ErrBlockExists;
  }
  // Before the commit: an ingest reading the blocks after it misses what it
  // kept and reads them anew, and an ingest group on any daemon that read
  // them before finds the version moved and reads them again.
  st.bumpProjectVersion(tx, block.Project);
  const std::string sql = std::string("SELECT source, pattern, count FROM secret_findings WHERE project = ? AND "
                                      "state = 'open'") +
                          (block.Source.empty() ? "" : " AND source = ?");
  const std::vector<dialect::Value> args = block.Source.empty()
                                               ? std::vector<dialect::Value>{block.Project}
                                               : std::vector<dialect::Value>{block.Project, block.Source};
  for (const dialect::Row& r : tx.Query(sql, args)) counts[{r.Text(0), r.Text(1)}] = r.Int(2);
  tx.Commit();
  return counts;
}

// One chunk of the log walk: the last id read and the rows read.
std::pair<std::int64_t, std::int64_t> rewriteBlockChunk(StoreInternal& st, internal::BlockSet& set,
                                                        const SecretBlock& block, std::string_view value,
                                                        std::int64_t after, RewriteTally& tally) {
  const LikePatterns like = likePatterns(value);
  std::string sql =
      "SELECT id, source, message, keys_json, tags_json, env, host, run, trace_id FROM logs WHERE project = ? AND "
      "(message LIKE ? ESCAPE '\\' OR keys_json LIKE ? ESCAPE '\\' OR tags_json LIKE ? ESCAPE '\\' OR env LIKE ? "
      "ESCAPE '\\' OR host LIKE ? ESCAPE '\\' OR run LIKE ? ESCAPE '\\' OR trace_id LIKE ? ESCAPE '\\') AND id > ?";
  std::vector<dialect::Value> args{block.Project, like.plain, like.json, like.json, like.plain,
                                   like.plain,    like.plain, like.plain, after};
  if (!block.Source.empty()) {
    sql += " AND source = ?";
    args.emplace_back(block.Source);
  }
  sql += " ORDER BY id LIMIT ?";
  args.emplace_back(kRewriteChunk);

  std::int64_t last = after;
  std::int64_t read = 0;
  std::int64_t changed_lines = 0;
  std::map<std::string, std::set<std::string>> was;
  std::map<std::string, std::set<std::string>> still;
  dialect::Tx tx = st.DB().Begin();
  st.lockProject(tx, block.Project);
  for (const dialect::Row& r : tx.Query(sql, args)) {
    ++read;
    last = r.Int(0);
    internal::BlockedLine line;
    line.Message = r.Text(2);
    line.Attributes = decodeKeys(r.OptText(3));
    line.Tags = decodeTags(r.OptText(4));
    line.Fields = EventFields{r.OptText(5).value_or(""), r.OptText(6).value_or(""), r.OptText(7).value_or(""),
                              r.OptText(8).value_or("")};
    auto [redacted, changed] = set.RedactLine(line);
    if (!changed) continue;
    const std::vector<std::string> before = st.detectSecrets(line.Message, line.Attributes);
    const std::vector<std::string> now_found = st.detectSecrets(redacted.Message, redacted.Attributes);
    const EventFields& f = redacted.Fields;
    tx.Exec(
        "UPDATE logs SET message = ?, keys_json = ?, tags_json = ?, env = ?, host = ?, run = ?, trace_id = ?, "
        "secret_warning = ? WHERE id = ?",
        {redacted.Message, encodeKeys(redacted.Attributes), encodeTags(redacted.Tags), f.Env, f.Host, f.Run,
         f.TraceID, now_found.empty() ? 0 : 1, last});
    const std::string source = r.Text(1);
    was[source].insert(before.begin(), before.end());
    still[source].insert(now_found.begin(), now_found.end());
    ++changed_lines;
  }
  tx.Commit();
  // Counted only once the chunk is durable.
  tally.rewritten += changed_lines;
  for (auto& [source, names] : was) tally.was[source].merge(names);
  for (auto& [source, names] : still) tally.still[source].merge(names);
  return {last, read};
}

// The log walk from `after`: the last id read.
std::int64_t rewriteBlockWalk(StoreInternal& st, internal::BlockSet& set, const SecretBlock& block,
                              std::string_view value, std::int64_t after, RewriteTally& tally) {
  for (;;) {
    auto [last, read] = rewriteBlockChunk(st, set, block, value, after, tally);
    after = last;
    if (read < kRewriteChunk) return after;
  }
}

// Every history table, chunk by chunk: the rows changed.
std::int64_t rewriteHistory(StoreInternal& st, internal::BlockSet& set, const SecretBlock& block,
                            std::string_view value) {
  const LikePatterns like = likePatterns(value);
  std::int64_t changed = 0;
  bool alerts_changed = false;
  for (const HistoryTable& t : historyTables()) {
    std::vector<const char*> columns = t.text;
    columns.insert(columns.end(), t.json_text.begin(), t.json_text.end());
    std::string terms;
    std::string selected;
    for (const char* c : columns) {
      terms += fmt::format("{}{} LIKE ? ESCAPE '\\'", terms.empty() ? "" : " OR ", c);
      selected += fmt::format(", {}", c);
    }
    std::string sql = fmt::format("SELECT {}{} FROM {} WHERE {} AND ({}) AND {} > ?", t.key, selected, t.table,
                                  t.in_project, terms, t.key);
    if (!block.Source.empty()) sql += fmt::format(" AND {}", t.in_source);
    sql += fmt::format(" ORDER BY {} LIMIT ?", t.key);
    std::string update = fmt::format("UPDATE {} SET ", t.table);
    for (std::size_t i = 0; i < columns.size(); ++i) update += fmt::format("{}{} = ?", i ? ", " : "", columns[i]);
    if (t.alerts) update += ", updated_seq = ?";
    update += fmt::format(" WHERE {} = ? AND {}", t.key, t.in_project);

    std::string after;
    for (;;) {
      std::vector<dialect::Value> args{block.Project};
      for (std::size_t i = 0; i < t.text.size(); ++i) args.emplace_back(like.plain);
      for (std::size_t i = 0; i < t.json_text.size(); ++i) args.emplace_back(like.json);
      args.emplace_back(after);
      if (!block.Source.empty()) {
        for (int i = 0; i < t.source_pairs; ++i) {
          args.emplace_back(block.Project);
          args.emplace_back(block.Source);
        }
      }
      args.emplace_back(kRewriteChunk);

      std::int64_t read = 0;
      dialect::Tx tx = st.DB().Begin();
      st.lockProject(tx, block.Project);
      st.Dialect().LockRow(tx, "seq", "id", dialect::Value(1));
      for (const dialect::Row& r : tx.Query(sql, args)) {
        ++read;
        after = r.Text(0);
        std::vector<dialect::Value> values;
        bool row_changed = false;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          std::optional<std::string> v = r.OptText(i + 1);
          if (!v) {
            values.emplace_back(std::nullopt);
            continue;
          }
          auto [out, c] = i < t.text.size() ? set.Redact(*v) : set.RedactJSON(*v);
          row_changed |= c;
          values.emplace_back(std::move(out));
        }
        if (!row_changed) continue;
        if (t.alerts) values.emplace_back(st.nextSeq(tx));
        values.emplace_back(after);
        values.emplace_back(block.Project);
        tx.Exec(update, values);
        ++changed;
        alerts_changed |= t.alerts;
      }
      tx.Commit();
      if (read < kRewriteChunk) break;
    }
  }
  if (alerts_changed) st.wake();
  return changed;
}

// Marks blocked the cleared findings whose count did not move and resolves
// their warnings: the findings changed.
std::int64_t finishSecretBlock(StoreInternal& st, std::string_view project,
                               const std::map<std::string, std::set<std::string>>& cleared,
                               const FindingCounts& counts, std::int64_t now) {
  std::int64_t resolved_findings = 0;
  std::int64_t resolved_alerts = 0;
  {
    dialect::Tx tx = st.DB().Begin();
    st.Dialect().LockRow(tx, "seq", "id", dialect::Value(1));
    std::vector<SourcePattern> pairs;
    for (const auto& [source, patterns] : cleared) {
      for (const std::string& pattern : patterns) {
        auto it = counts.find({source, pattern});
        if (it == counts.end()) continue;
        // A finding seen again since the block was stored (its count
        // moved) may carry the value in a line this rewrite never saw.
        const std::int64_t n =
            tx.Exec("UPDATE secret_findings SET state = 'blocked' WHERE project = ? AND source = ? AND pattern = ? "
                    "AND state = 'open' AND count = ?",
                    {project, source, pattern, it->second})
                .rows_affected;
        if (n == 0) continue;
        resolved_findings += n;
        pairs.push_back(SourcePattern{source, pattern});
      }
    }
    resolved_alerts = st.resolveSecretAlerts(tx, project, pairs, now);
    tx.Commit();
  }
  if (resolved_alerts > 0) st.wake();
  return resolved_findings;
}

BlockResult rewriteAndFinish(StoreInternal& st, const SecretBlock& block, internal::BlockSet& set,
                             std::string_view value, const FindingCounts& counts, std::int64_t now,
                             std::uint64_t mark) {
  RewriteTally tally;
  std::int64_t after = rewriteBlockWalk(st, set, block, value, 0, tally);
  // An ingest that read the block list before the block was stored may
  // commit its line after the walk passed it: wait until every such ingest
  // is done, then walk on from where the walk ended. Lines get ids in
  // commit order (ingest holds the sequence row), so everything it missed
  // lies beyond that point. The history tables come after this, so they
  // see those ingests' alerts and templates too.
  internal::secretBlockStep("walked");
  internal::blockReadGate().WaitBefore(mark);
  rewriteBlockWalk(st, set, block, value, after, tally);

  std::map<std::string, std::set<std::string>> cleared;
  for (const auto& [source, before] : tally.was) {
    const auto it = tally.still.find(source);
    for (const std::string& p : before) {
      if (it == tally.still.end() || !it->second.contains(p)) cleared[source].insert(p);
    }
  }
  BlockResult result;
  result.HistoryRewritten = rewriteHistory(st, set, block, value);
  result.FindingsResolved = finishSecretBlock(st, block.Project, cleared, counts, now);
  result.LinesRewritten = tally.rewritten;
  result.Block = block;
  result.Notice = kBlockNotice;
  return result;
}

}  // namespace

BlockResult CreateSecretBlock(Store& s, std::string_view project, std::string_view source, std::string_view value,
                              std::string_view created_by, std::int64_t now) {
  if (!ValidBlockValue(value)) throw ErrBlockValueInvalid;
  // Every store is opened as a StoreInternal.
  StoreInternal& st = static_cast<StoreInternal&>(s);
  const std::string key = internal::secretBlockKey(st);
  SecretBlock block;
  block.ID = base::RandomHex(12);
  block.Project = std::string(project);
  block.Source = std::string(source);
  block.Length = static_cast<std::int64_t>(value.size());
  block.CreatedAt = now;
  block.CreatedBy = std::string(created_by);
  const std::string digest = internal::blockDigest(key, value);
  const std::int64_t fingerprint = internal::blockFingerprint(key, value);
  const FindingCounts counts = insertSecretBlock(st, block, digest, fingerprint);
  // Ingests that take a ticket from here on read the block list after the
  // commit above, and so redact the value themselves.
  const std::uint64_t mark = internal::blockReadGate().Mark();
  // Only the new value: the project's other blocks were rewritten when
  // they were made.
  internal::BlockSet set(key, {{digest, block.Length, fingerprint}});
  try {
    return rewriteAndFinish(st, block, set, value, counts, now, mark);
  } catch (const base::Error&) {
    try {
      dialect::Tx tx = st.DB().Begin();
      // Before the block's row, as DeleteSecretBlock does.
      st.lockProjectForBump(tx, block.Project);
      tx.Exec("DELETE FROM secret_blocks WHERE id = ?", {block.ID});
      st.bumpProjectVersion(tx, block.Project);
      tx.Commit();
    } catch (const base::Error& e) {
      base::Log("tenant {}: secret block {} of project {} stays after its rewrite failed: {}", st.TenantID(),
                block.ID, base::LogQuote(project), e.what());
    }
    throw;
  }
}

std::vector<SecretBlock> SecretBlocks(Store& s, std::string_view project) {
  std::vector<SecretBlock> out;
  for (const dialect::Row& r : s.DB().Query("SELECT id, project, source, length, created_at, created_by FROM "
                                          "secret_blocks WHERE project = ? ORDER BY created_at DESC, id",
                                          {project})) {
    out.push_back(SecretBlock{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4), r.Text(5)});
  }
  return out;
}

void DeleteSecretBlock(Store& s, std::string_view project, std::string_view id) {
  dialect::Tx tx = s.DB().Begin();
  // Before the block's row: a delete of its source or project holds the
  // project row while it waits for the block's row.
  static_cast<StoreInternal&>(s).lockProjectForBump(tx, project);
  if (tx.Exec("DELETE FROM secret_blocks WHERE project = ? AND id = ?", {project, id}).rows_affected == 0) {
    throw ErrBlockNotFound;
  }
  // Ingest stops redacting the value from the commit on, on every daemon.
  static_cast<StoreInternal&>(s).bumpProjectVersion(tx, project);
  tx.Commit();
}

}  // namespace vn::store
