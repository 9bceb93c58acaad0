// Alert rows written straight into a tenant store's database, for tests of
// what reads and changes alerts (transitions, the pull feed, their routes)
// before anything that opens alerts is involved.
//
//   vn::testing::InsertAlert(store.DB(), {.id = "a1", .state = "acked", .seq = 3});
//
// The sequence row is raised to the row's change number, so the next change
// the store draws is above every inserted alert's.
//
// Thread-safety: as the executor it writes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dialect/database.h"

namespace vn::testing {

struct AlertRow {
  std::string id;
  std::string project = "web";
  std::string rule = "errors";
  std::string state = "firing";
  std::int64_t seq = 1;  // updated_seq
  std::int64_t first_seen = 50;
  std::int64_t last_seen = 100;
  std::optional<std::string> identifiers = std::nullopt;    // identifiers_json as stored
  std::optional<std::string> page_accounts = std::nullopt;  // as stored
};

inline void InsertAlert(dialect::Executor& db, const AlertRow& a) {
  db.Exec(
      "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, level, "
      "count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq, "
      "page_accounts) "
      "VALUES (?, ?, ?, 'h', 'db <*> down', 'h', ?, ?, 3, 2, 0, 0, 'db 1 down', ?, ?, ?, ?, ?)",
      {a.id, a.project, a.rule, a.identifiers, a.state, a.first_seen, a.last_seen, a.first_seen, a.seq,
       a.page_accounts});
  db.Exec("UPDATE seq SET value = ? WHERE id = 1 AND value < ?", {a.seq, a.seq});
}

}  // namespace vn::testing
