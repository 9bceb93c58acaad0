// The one-off copy from the old layout, where each project's configuration
// was a single JSON document in `configs`, into the `projects` and `rules`
// tables. It never merges into existing data, and once it has run (or found
// nothing to do) the marker "configs_backfilled" keeps it from running again.
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store.h"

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

// The rules of one document. Each rule is copied as the JSON object it is,
// with "name" set to "" (the name lives in its own column), in the stored
// form: keys sorted, a repeated key's last value kept.
std::vector<legacyRule> decodeRules(const std::string& project, const std::string& config_json) {
  auto refuse = [&] { return base::Wrapf(errConfigDocument, "store: backfill project {}", project); };
  std::optional<base::JsonValue> doc;
  try {
    doc = base::ParseJSONDocument(config_json);
  } catch (const base::Error&) {
    throw refuse();
  }
  if (doc->kind() != base::JsonValue::Kind::kObject) throw refuse();
  std::vector<legacyRule> out;
  const base::JsonValue* rules = doc->Find("rules");
  if (rules == nullptr || rules->IsNull()) return out;
  if (rules->kind() != base::JsonValue::Kind::kArray) throw refuse();
  for (const base::JsonValue& item : rules->Items()) {
    if (item.kind() != base::JsonValue::Kind::kObject) throw refuse();
    std::string name;
    if (const base::JsonValue* n = item.Find("name"); n != nullptr && !n->IsNull()) {
      if (n->kind() != base::JsonValue::Kind::kString) throw refuse();
      name = n->Text();
    }
    base::JsonValue rule = item;
    rule.Set("name", base::JsonValue::String(""));
    out.push_back({std::move(name), base::EncodeJSON(rule, base::JsonForm::kStored)});
  }
  return out;
}

}  // namespace

bool Store::hasLegacyConfigsTable() { return dialect_->HasColumn(*db_, "configs", "project"); }

bool Store::hasEntityRows() {
  if (db_->QueryOne("SELECT 1 FROM projects LIMIT 1")) return true;
  return db_->QueryOne("SELECT 1 FROM rules LIMIT 1").has_value();
}

void Store::writeBackfillMarker() {
  db_->Exec("INSERT INTO migrations (name) VALUES (?) ON CONFLICT DO NOTHING", {kBackfillMarker});
}

void Store::backfillFromConfigs() {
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
      {static_cast<std::int64_t>(std::time(nullptr))});
  tx.Exec("INSERT INTO migrations (name) VALUES (?) ON CONFLICT DO NOTHING", {kBackfillMarker});
  tx.Commit();
}

}  // namespace vn::store
