// Saved log views: named searches a member keeps, private or shared with
// the tenant, under a cap per kind.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/random.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/logs.h"
#include "store/object_cap.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Thrown by GetView, UpdateView and DeleteView when no row has the id.
const base::Error ErrViewNotFound = base::Error::Sentinel("store: unknown view");

namespace {

// This column order is shared by the INSERT, both SELECTs and scanView's row indexes 0..9.
// Reordering it breaks CreateView's argument list and scanView.
constexpr std::string_view kViewColumns =
    "id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, updated_at";

// The two JSON texts stored for a view's filters and columns.
std::pair<std::string, std::string> jsonParts(const View& v) {
  // Filters are encoded as a JSON object of key to array of strings, such as {"env": ["prod",
  // "dev"]}. Columns are encoded as a JSON array of strings.
  base::JsonValue filters = base::JsonValue::Map();
  for (const auto& [key, values] : v.Filters) {
    std::vector<base::JsonValue> items;
    for (const std::string& value : values) items.push_back(base::JsonValue::String(value));
    filters.Set(key, base::JsonValue::Array(std::move(items)));
  }
  std::vector<base::JsonValue> columns;
  for (const std::string& c : v.Columns) columns.push_back(base::JsonValue::String(c));
  return {base::EncodeJSON(filters, base::JsonForm::kStored),
          base::EncodeJSON(base::JsonValue::Array(std::move(columns)), base::JsonForm::kStored)};
}

// Undecodable JSON leaves the empty map or list.
View scanView(const dialect::Row& row) {
  View v;
  v.ID = row.Text(0);
  v.Name = row.Text(1);
  v.Q = row.Text(2);
  // Filters and columns are decoded separately, so bad filter JSON does not lose the columns and
  // the reverse.
  try {
    base::JsonValue filters = base::ParseJSONDocument(row.Text(3));
    for (const auto& m : filters.Members()) {
      std::vector<std::string>& list = v.Filters[std::string(m.Key())];
      for (const base::JsonValue& item : m.Value().Items()) list.emplace_back(item.Text());
    }
  } catch (const base::Error&) {
    // The map is cleared because a failure partway through may already have added some keys.
    v.Filters.clear();
  }
  v.Range = row.Text(4);
  try {
    const base::JsonValue columns = base::ParseJSONDocument(row.Text(5));
    for (const base::JsonValue& item : columns.Items()) v.Columns.emplace_back(item.Text());
  } catch (const base::Error&) {
    v.Columns.clear();
  }
  v.CreatedBy = row.Text(6);
  // shared is stored as an integer, and any nonzero value reads as true.
  v.Shared = row.Int(7) != 0;
  v.CreatedAt = row.Int(8);
  v.UpdatedAt = row.Int(9);
  return v;
}

}  // namespace

View Store::CreateView(std::int64_t now, View v) {
  // The ID and both timestamps are always assigned here, so any values the caller set are ignored.
  // The tests expect a 24-character ID.
  v.ID = base::RandomHex(12);
  v.CreatedAt = now;
  v.UpdatedAt = now;
  auto [filters, columns] = jsonParts(v);
  const std::vector<dialect::Value> args = {v.ID,      v.Name,      v.Q,           filters,     v.Range,
                                            columns,   v.CreatedBy, v.Shared,      v.CreatedAt, v.UpdatedAt};
  const std::string insert = "INSERT INTO views (" + std::string(kViewColumns) +
                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Shared views count against the tenant's shared cap, and private ones against their creator's
  // own cap.
  if (v.Shared) {
    internals().insertUnderCap("", insert, args, sharedViewsCap());
    return v;
  }
  try {
    internals().insertUnderCap("", insert, args, privateViewsCap(v.CreatedBy));
  } catch (const QuotaError& e) {
    // A private refusal keeps its limit name and gains a hint. A shared refusal propagates
    // unchanged.
    throw QuotaError(e.Limit(), e.Message() + "; delete one to save another");
  }
  return v;
}

std::vector<View> Store::ListViews(std::string_view account_id) {
  std::vector<View> out;
  // A member sees their own views plus every shared one. The most recently updated come first, and
  // id breaks ties so the order is stable.
  for (const dialect::Row& row : db_->Query("SELECT " + std::string(kViewColumns) +
                                                " FROM views WHERE created_by = ? OR shared != 0 "
                                                "ORDER BY updated_at DESC, id",
                                            {account_id})) {
    out.push_back(scanView(row));
  }
  return out;
}

View Store::GetView(std::string_view id) {
  std::optional<dialect::Row> row = db_->QueryOne("SELECT " + std::string(kViewColumns) + " FROM views WHERE id = ?", {id});
  if (!row) throw ErrViewNotFound;
  return scanView(*row);
}

View Store::UpdateView(std::int64_t now, const View& v) {
  auto [filters, columns] = jsonParts(v);
  {
    dialect::Tx tx = db_->Begin();
    // Making a private view shared adds a shared view as surely as creating
    // one, so it is counted against the same cap, under the same lock.
    if (v.Shared) dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
    // A missing id throws before anything is written, and the transaction is left uncommitted.
    std::optional<dialect::Row> stored = tx.QueryOne("SELECT shared FROM views WHERE id = ?", {v.ID});
    if (!stored) throw ErrViewNotFound;
    // The cap is checked only when a private view becomes shared. A view that is already shared is
    // already counted, so it stays editable at the cap.
    if (v.Shared && stored->Int(0) == 0) sharedViewsCap().check(tx);
    // created_by and created_at are never changed by an update.
    tx.Exec(
        "UPDATE views SET name = ?, q = ?, filters_json = ?, time_range = ?, columns_json = ?, shared = ?, "
        "updated_at = ? WHERE id = ?",
        {v.Name, v.Q, filters, v.Range, columns, v.Shared, now, v.ID});
    tx.Commit();
  }
  // The view is re-read after commit, so the caller gets the stored row, including updated_at =
  // now.
  return GetView(v.ID);
}

void Store::DeleteView(std::string_view id) {
  // Zero affected rows means no such id, so a second delete of the same view throws.
  if (db_->Exec("DELETE FROM views WHERE id = ?", {id}).rows_affected == 0) throw ErrViewNotFound;
}

}  // namespace vn::store
