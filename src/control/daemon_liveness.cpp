#include "control/daemon_liveness.h"

#include <chrono>

#include "base/random.h"
#include "control/control.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {
namespace {

constexpr std::size_t kDaemonIDBytes = 8;

// Both the row's time and the judgement of staleness come from the
// database's clock: the daemons' own clocks may disagree by more than the
// bound allows.
constexpr char kBeat[] =
    "WITH beat AS ("
    "INSERT INTO daemons (id, seen_at) VALUES (?, CAST(EXTRACT(EPOCH FROM now()) AS BIGINT)) "
    "ON CONFLICT (id) DO UPDATE SET seen_at = excluded.seen_at) "
    "DELETE FROM daemons WHERE id <> ? AND seen_at < CAST(EXTRACT(EPOCH FROM now()) AS BIGINT) - ? "
    "RETURNING id, seen_at";

}  // namespace

DaemonLiveness::DaemonLiveness(Control& c) : control_(c), id_(base::RandomHex(kDaemonIDBytes)) {
  if (c.Dialect().Name() != "postgres") throw ErrNotPostgres;
}

std::vector<GoneDaemon> DaemonLiveness::Beat(base::Duration stale_after) {
  const std::int64_t bound = std::chrono::duration_cast<std::chrono::seconds>(stale_after).count();
  std::vector<GoneDaemon> gone;
  // A row two beats delete at once is returned by the one whose delete
  // took it: the other waits for that commit and then finds it gone.
  for (const dialect::Row& r : control_.DB().Query(kBeat, {id_, id_, bound})) {
    gone.push_back({r.Text(0), r.Int(1)});
  }
  return gone;
}

void DaemonLiveness::End() { control_.DB().Exec("UPDATE daemons SET seen_at = 0 WHERE id = ?", {id_}); }

}  // namespace vn::control
