// Runbook action definitions: create, update, list, read and delete. Writes
// lock the project's row first, so the cap and name checks of one project
// never race; the unique (project, name) index backs the name check up
// against a writer the lock did not cover. Headers and body are sealed, and
// so is a URL that carries a credential, as an endpoint's is.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/random.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/actions.h"
#include "store/actions_internal.h"
#include "store/rules.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

const base::Error ErrActionExists = base::Error::Sentinel("store: action already exists");
const base::Error ErrActionCapReached = base::Error::Sentinel("store: action limit reached");

namespace {

constexpr const char* kActionColumns =
    "id, project, name, method, url, headers_json, body, timeout_seconds, event_filter, enabled, created_at";

Action scanAction(const StoreInternal& st, const dialect::Row& r) {
  Action a;
  a.ID = r.Text(0);
  a.Project = r.Text(1);
  a.Name = r.Text(2);
  a.Method = r.Text(3);
  a.URL = openActionURL(st, a.ID, r.Text(4));
  a.Headers = openActionHeaders(st, r.Text(5));
  for (const auto& [name, value] : a.Headers) a.HeaderKeys.push_back(name);
  a.Body = st.openSecret(r.Text(6));
  a.HasBody = !a.Body.empty();
  a.TimeoutSeconds = r.Int(7);
  a.EventFilter = r.Text(8);
  a.Enabled = r.Int(9) == 1;
  a.CreatedAt = r.Int(10);
  return a;
}

bool refersTo(const config::Rule& rule, std::string_view ref) {
  return !ref.empty() && std::find(rule.actions.begin(), rule.actions.end(), ref) != rule.actions.end();
}

}  // namespace

std::string sealActionHeaders(const StoreInternal& st, const std::map<std::string, std::string>& headers) {
  base::JsonValue obj = base::JsonValue::Map();
  for (const auto& [name, value] : headers) obj.Set(name, base::JsonValue::String(value));
  return st.sealSecret(base::EncodeJSON(obj, base::JsonForm::kStored));
}

std::string openActionURL(const StoreInternal& st, std::string_view id, std::string_view stored) {
  return st.openURL("actions", id, stored);
}

std::map<std::string, std::string> openActionHeaders(const StoreInternal& st, std::string_view stored) {
  const std::string text = st.openSecret(stored);
  std::map<std::string, std::string> out;
  if (text.empty() || text == "null") return out;
  base::JsonValue doc;
  try {
    doc = base::ParseJSONDocument(text);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: decode action headers");
  }
  if (doc.IsNull()) return out;
  if (doc.kind() != base::JsonValue::Kind::kObject) {
    throw base::Wrap(base::ErrJSONType, "store: decode action headers");
  }
  for (const base::JsonValue::Member& m : doc.Members()) {
    if (m.Value().kind() != base::JsonValue::Kind::kString) {
      throw base::Wrap(base::ErrJSONType, "store: decode action headers");
    }
    out[std::string(m.Key())] = std::string(m.Value().Text());
  }
  return out;
}

std::string Store::CreateAction(const Action& a, std::int64_t max_actions, std::int64_t now) {
  // Sealed before the transaction: a sealing failure writes nothing. The
  // URL is sealed for its row, so the id is drawn first.
  const std::string id = base::RandomHex(16);
  const std::string url = internals().sealURL("actions", id, a.URL);
  const std::string headers = sealActionHeaders(internals(), a.Headers);
  const std::string body = internals().sealSecret(a.Body);
  dialect::Tx tx = db_->Begin();
  internals().lockProject(tx, a.Project);
  // The cap first, so a full project answers the cap whatever the name.
  if (tx.QueryRow("SELECT COUNT(*) FROM actions WHERE project = ?", {a.Project}).Int(0) >= max_actions) {
    throw ErrActionCapReached;
  }
  if (tx.QueryOne("SELECT 1 FROM actions WHERE project = ? AND name = ?", {a.Project, a.Name})) {
    throw ErrActionExists;
  }
  try {
    tx.Exec(
        "INSERT INTO actions (id, project, name, method, url, headers_json, body, timeout_seconds, event_filter, "
        "enabled, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, a.Project, a.Name, a.Method, url, headers, body, a.TimeoutSeconds, a.EventFilter, a.Enabled ? 1 : 0,
         now});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e)) throw ErrActionExists;
    throw;
  }
  tx.Commit();
  return id;
}

bool Store::UpdateAction(std::string_view project, std::string_view id, const Action& a) {
  const std::string url = internals().sealURL("actions", id, a.URL);
  const std::string headers = sealActionHeaders(internals(), a.Headers);
  const std::string body = internals().sealSecret(a.Body);
  dialect::Tx tx = db_->Begin();
  internals().lockProject(tx, project);
  std::optional<dialect::Row> row = tx.QueryOne("SELECT name FROM actions WHERE project = ? AND id = ?", {project, id});
  if (!row) return false;
  const std::string old_name = row->Text(0);
  if (a.Name != old_name) {
    if (tx.QueryOne("SELECT 1 FROM actions WHERE project = ? AND name = ? AND id <> ?", {project, a.Name, id})) {
      throw ErrActionExists;
    }
    // Only references by name would lose their action; an ID stays valid.
    std::vector<std::string> rules =
        rulesReferencing(tx, project, [&](const config::Rule& r) { return refersTo(r, old_name); });
    if (!rules.empty()) throw ReferencedError("action", std::move(rules));
  }
  dialect::ExecResult res;
  try {
    res = tx.Exec(
        "UPDATE actions SET name = ?, method = ?, url = ?, headers_json = ?, body = ?, timeout_seconds = ?, "
        "event_filter = ?, enabled = ? WHERE project = ? AND id = ?",
        {a.Name, a.Method, url, headers, body, a.TimeoutSeconds, a.EventFilter, a.Enabled ? 1 : 0, project, id});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e)) throw ErrActionExists;
    throw;
  }
  if (res.rows_affected == 0) return false;
  tx.Commit();
  return true;
}

std::vector<Action> Store::ListActions(std::string_view project) {
  std::vector<Action> out;
  for (const dialect::Row& r : db_->Query(std::string("SELECT ") + kActionColumns +
                                              " FROM actions WHERE project = ? ORDER BY created_at, id",
                                          {project})) {
    out.push_back(scanAction(internals(), r));
  }
  return out;
}

std::optional<Action> Store::GetAction(std::string_view project, std::string_view id) {
  std::optional<dialect::Row> r = db_->QueryOne(
      std::string("SELECT ") + kActionColumns + " FROM actions WHERE project = ? AND id = ?", {project, id});
  if (!r) return std::nullopt;
  return scanAction(internals(), *r);
}

bool Store::DeleteAction(std::string_view project, std::string_view id) {
  dialect::Tx tx = db_->Begin();
  internals().lockProject(tx, project);
  std::optional<dialect::Row> row = tx.QueryOne("SELECT name FROM actions WHERE project = ? AND id = ?", {project, id});
  if (!row) return false;
  const std::string name = row->Text(0);
  std::vector<std::string> rules = rulesReferencing(
      tx, project, [&](const config::Rule& r) { return refersTo(r, id) || refersTo(r, name); });
  if (!rules.empty()) throw ReferencedError("action", std::move(rules));
  tx.Exec("DELETE FROM actions WHERE project = ? AND id = ?", {project, id});
  tx.Commit();
  return true;
}

}  // namespace vn::store
