// The incident state machine (accept, resolve, reopen) and the "INC-n"
// cross-references of entries. Each change is one update that names the
// state it starts from, so the check and the change cannot be split by a
// racing request.
#include <cctype>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "dialect/database.h"
#include "store/incidents.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Only an incident in triage can be accepted; any other state, or a missing incident, throws.
// Issues are queued after the commit.
void Store::AcceptIncident(std::string_view id, std::string_view by, std::int64_t now) {
  {
    dialect::Tx tx = internals().statusTx();
    if (tx.Exec("UPDATE reports SET state = 'open', updated_at = ? WHERE id = ? AND state = 'triage'", {now, id})
            .rows_affected == 0) {
      throw ErrIncidentState;
    }
    internals().recordIncidentEvent(tx, id, "accepted", by, "human", now, nullptr);
    tx.Commit();
  }
  internals().queueIssuesOnOpen(id, now);
}

// Returns false for an incident that is missing or already resolved. Open and triage incidents can
// both be resolved here.
bool StoreInternal::resolveInTx(dialect::Tx& tx, std::string_view id, const Resolution& res, std::string_view by,
                                std::string_view actor_type, std::int64_t now) {
  // A resolution that names no cause or fix keeps what was recorded: a plain
  // resolve must not wipe a cause someone wrote down earlier.
  const std::string cause = SanitizeIncidentText(res.Cause);
  const std::string fix = SanitizeIncidentText(res.Fix);
  // Each sanitized text is bound twice, once for the empty test and once as the new value.
  // duplicate_of is written whatever the reason is.
  if (tx.Exec("UPDATE reports SET state = 'resolved', close_reason = ?, duplicate_of = ?, "
              "cause = CASE WHEN ? = '' THEN cause ELSE ? END, fix = CASE WHEN ? = '' THEN fix ELSE ? END, "
              "resolved_at = ?, updated_at = ? WHERE id = ? AND state <> 'resolved'",
              {res.Reason, res.DuplicateOf, cause, cause, fix, fix, now, now, id})
          .rows_affected == 0) {
    return false;
  }
  base::JsonValue data = base::JsonValue::Map();
  data.Add("reason", base::JsonValue::String(res.Reason));
  // These flags tell whether the request carried a cause or a fix, tested on the unsanitized
  // input.
  data.Add("cause_recorded", base::JsonValue::Bool(!res.Cause.empty()));
  data.Add("fix_recorded", base::JsonValue::Bool(!res.Fix.empty()));
  if (res.Reason == "duplicate") data.Add("duplicate_of", base::JsonValue::String(IncidentReference(res.DuplicateOf)));
  recordIncidentEvent(tx, id, "resolved", by, actor_type, now, &data);
  return true;
}

void Store::ResolveIncident(std::string_view id, const Resolution& res, std::string_view by,
                            std::string_view actor_type, std::int64_t now) {
  {
    dialect::Tx tx = internals().statusTx();
    if (!internals().resolveInTx(tx, id, res, by, actor_type, now)) throw ErrIncidentState;
    tx.Commit();
  }
  // Only the reason "resolved" queues a resolve follow-up; every other reason queues a decline.
  internals().queueIssueFollowUp(id, res.Reason == "resolved" ? "resolve" : "decline", now);
  // The project is read after the commit; phase sync is skipped if the row no longer exists.
  std::optional<dialect::Row> row = db_->QueryOne("SELECT project FROM reports WHERE id = ?", {id});
  if (row) SyncReportPhases(row->Text(0), id, now);
}

void Store::ReopenIncident(std::string_view id, std::string_view by, std::int64_t now) {
  {
    dialect::Tx tx = internals().statusTx();
    // Reopening clears the close reason, the duplicate link and resolved_at, but keeps the
    // recorded cause and fix.
    if (tx.Exec("UPDATE reports SET state = 'open', close_reason = '', duplicate_of = 0, resolved_at = 0, "
                "updated_at = ? WHERE id = ? AND state = 'resolved'",
                {now, id})
            .rows_affected == 0) {
      throw ErrIncidentState;
    }
    internals().recordIncidentEvent(tx, id, "reopened", by, "human", now, nullptr);
    tx.Commit();
  }
  internals().queueIssueFollowUp(id, "reopen", now);
  std::optional<dialect::Row> row = db_->QueryOne("SELECT project FROM reports WHERE id = ?", {id});
  if (row) SyncReportPhases(row->Text(0), id, now);
}

// Only a state error becomes false; every other error is rethrown.
bool Store::ResolveOpenIncidentAt(std::string_view id, std::string_view by, std::int64_t at) {
  try {
    ResolveIncident(id, Resolution{.Reason = "resolved"}, by, "human", at);
  } catch (const base::Error& e) {
    if (e.Is(ErrIncidentState)) return false;
    throw;
  }
  return true;
}

// Finds "INC-" tokens that are not glued to word characters and have one to nine digits, reads at
// most ten digits, and keeps the number within int64 for stoll. In "INC-42 INC-42 xINC-7 INC-12a",
// 42 gets one event, and xINC-7 and INC-12a are skipped. The limit of 20 counts valid tokens,
// self-mentions and repeats included.
void Store::RecordMentions(std::int64_t from_number, std::string_view text, std::string_view actor,
                           std::string_view actor_type, std::int64_t at) {
  constexpr int kMaxMentions = 20;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::set<std::int64_t> seen;
  int matches = 0;
  for (std::size_t i = text.find("INC-"); i != std::string_view::npos && matches < kMaxMentions;
       i = text.find("INC-", i + 1)) {
    if (i > 0 && word(text[i - 1])) continue;
    std::size_t j = i + 4;
    while (j < text.size() && j - (i + 4) < 10 && text[j] >= '0' && text[j] <= '9') ++j;
    const std::size_t digits = j - (i + 4);
    if (digits < 1 || digits > 9 || (j < text.size() && word(text[j]))) continue;
    ++matches;
    const std::int64_t number = std::stoll(std::string(text.substr(i + 4, digits)));
    // A self-mention or a repeated number is counted toward the limit but records no event.
    if (number == from_number || !seen.insert(number).second) continue;
    IncidentRef ref;
    try {
      ref = IncidentByNumber(number);
    } catch (const base::Error&) {
      // A mention of no incident, or one that cannot be looked up, is skipped.
      continue;
    }
    base::JsonValue data = base::JsonValue::Map();
    data.Add("from", base::JsonValue::Int(from_number));
    data.Add("reference", base::JsonValue::String(IncidentReference(from_number)));
    RecordIncidentEvent(ref.ID, "referenced", actor, actor_type, at, &data);
  }
}

}  // namespace vn::store
