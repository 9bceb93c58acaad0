// The one-off copy from the old layout, where each project's configuration
// was a single JSON document in `configs`, into the `projects` and `rules`
// tables. It never merges into existing data, and once it has run (or found
// nothing to do) the marker "configs_backfilled" keeps it from running again.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "valid/record.h"

namespace vn::store {

const base::Error errConfigDocument = base::Error::Sentinel("store: configuration document does not decode");

namespace {

constexpr const char* kBackfillMarker = "configs_backfilled";

struct legacyConfig {
  std::string project;
  std::int64_t version = 0;
  std::string config_json;
  std::int64_t updated_at = 0;
};

struct legacyRule {
  std::string name;
  std::string definition_json;  // the rule with its name emptied
};

// The old layout's document: its rules under "rules", everything else
// ignored.
struct legacyDocument {
  std::vector<config::Rule> rules;

  static const valid::Fields<legacyDocument>& Describe() {
    static const valid::Fields<legacyDocument> fields{{&legacyDocument::rules, "rules"}};
    return fields;
  }
};

// The rules of one document, each decoded as a rule and encoded again as the
// rules store writes definitions, with the name emptied (the name lives in
// its own column). Keys a rule does not know are dropped on the way.
std::vector<legacyRule> decodeRules(const std::string& project, const std::string& config_json) {
  legacyDocument doc;
  try {
    valid::Decode(config_json, doc);
    for (config::Rule& rule : doc.rules) config::FinishDecodedRule(rule);
  } catch (const base::Error& e) {
    base::Log("store: backfill project {}: {}", base::LogQuote(project), e.Message());
    throw base::Wrapf(errConfigDocument, "store: backfill project {}", project);
  }
  std::vector<legacyRule> out;
  out.reserve(doc.rules.size());
  for (config::Rule& rule : doc.rules) {
    std::string name = std::move(rule.name);
    rule.name.clear();
    out.push_back({std::move(name), config::EncodeRule(rule)});
  }
  return out;
}

}  // namespace

bool StoreInternal::hasLegacyConfigsTable() { return dialect_->HasColumn(*db_, "configs", "project"); }

bool StoreInternal::hasEntityRows() {
  if (db_->QueryOne("SELECT 1 FROM projects LIMIT 1")) return true;
  return db_->QueryOne("SELECT 1 FROM rules LIMIT 1").has_value();
}

void StoreInternal::writeBackfillMarker() {
  db_->Exec("INSERT INTO migrations (name) VALUES (?) ON CONFLICT DO NOTHING", {kBackfillMarker});
}

void StoreInternal::backfillFromConfigs(std::int64_t now) {
  if (db_->QueryOne("SELECT 1 FROM migrations WHERE name = ?", {kBackfillMarker})) return;
  if (!hasLegacyConfigsTable() || hasEntityRows()) {
    writeBackfillMarker();
    return;
  }
  std::vector<legacyConfig> configs;
  for (const dialect::Row& r : db_->Query("SELECT project, version, config_json, updated_at FROM configs")) {
    configs.push_back({r.Text(0), r.Int(1), r.Text(2), r.Int(3)});
  }

  dialect::Tx tx = db_->Begin();
  for (const legacyConfig& c : configs) {
    std::vector<legacyRule> rules = decodeRules(c.project, c.config_json);
    tx.Exec("INSERT INTO projects (name, version, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
            {c.project, c.version, c.updated_at});
    for (const legacyRule& rule : rules) {
      tx.Exec(
          "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT DO NOTHING",
          {c.project, rule.name, rule.definition_json, c.updated_at, c.updated_at});
    }
  }
  // Sources of projects that never had a document get a project too, so
  // nothing in the tenant refers to a missing project.
  tx.Exec(
      "INSERT INTO projects (name, version, created_at) "
      "SELECT DISTINCT project, 1, CAST(? AS BIGINT) FROM sources WHERE project NOT IN (SELECT name FROM projects) "
      "ON CONFLICT DO NOTHING",
      {now});
  tx.Exec("INSERT INTO migrations (name) VALUES (?) ON CONFLICT DO NOTHING", {kBackfillMarker});
  tx.Commit();
}

}  // namespace vn::store
