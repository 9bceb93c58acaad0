// The alerts the pull benchmarks read: `count` firing alerts over 5
// projects, each with an identifier, one reporting source and three
// activity buckets, written in one transaction.
//
//   vn::bench::SeedPullAlerts(lease.Store(), now, 50'000);
//
// Thread-safety: one thread, the store's.
#pragma once

#include <cstdint>
#include <string>

#include "credential/tokens.h"
#include "dialect/database.h"
#include "store/store.h"

namespace vn::bench {

inline constexpr int kPullProjects = 5;

inline void SeedPullAlerts(store::Store& st, std::int64_t now, int count) {
  dialect::Tx tx = st.DB().Begin();
  for (int p = 0; p < kPullProjects; ++p) {
    tx.Exec("INSERT INTO projects (name, created_at) VALUES (?, 1)", {"project-" + std::to_string(p)});
  }
  const std::int64_t bucket = now / 300;
  for (int i = 0; i < count; ++i) {
    const std::string id = credential::randomHex(16);
    const std::string project = "project-" + std::to_string(i % kPullProjects);
    tx.Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, level, "
        "count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq, "
        "page_accounts) VALUES (?, ?, 'api-errors', 'h', 'request <*> failed with status <*>', ?, ?, 'firing', 3, "
        "4, 0, 0, 'request 81 failed with status 502', ?, ?, ?, ?, '[]')",
        {id, project, "i" + std::to_string(i), "{\"host\":\"web-" + std::to_string(i % 50) + "\"}", now - 3600, now,
         now - 3600, static_cast<std::int64_t>(i + 1)});
    tx.Exec("INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) "
            "VALUES (?, ?, 'web-logs', 4, ?, ?)",
            {id, project, now - 3600, now});
    for (int b = 0; b < 3; ++b) {
      tx.Exec("INSERT INTO alert_buckets (alert_id, project, bucket, count) VALUES (?, ?, ?, 1)",
              {id, project, bucket - b});
    }
  }
  tx.Exec("UPDATE seq SET value = ? WHERE id = 1", {static_cast<std::int64_t>(count)});
  tx.Commit();
}

}  // namespace vn::bench
