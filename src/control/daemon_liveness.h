// Daemon liveness: each daemon sharing one PostgreSQL database keeps a row
// in the control database that says when it was last heard from, by the
// database's clock, so that daemons whose clocks disagree still agree on
// it. A beat refreshes the daemon's own row and removes the rows of daemons
// not heard from for longer than a bound, and of daemons that stopped;
// each removed row is answered to exactly one beat, whose daemon then does
// the work that only the gone daemon knew of. SQLite has one daemon per
// data directory and no use for any of this.
//
//   control::DaemonLiveness live(control);   // a new daemon ID; PostgreSQL only
//   for (const control::GoneDaemon& g : live.Beat(std::chrono::minutes(2))) ...;
//   live.End();                               // at a clean stop
//
// A daemon that was only paused past the bound beats again when it
// resumes, which records it anew; whatever it still holds stays safe
// because every claim it settles is conditional on the claim.
//
// Thread-safety: as Control (any thread); the object itself is immutable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"

namespace vn::control {

class Control;

// A daemon whose row a beat removed.
struct GoneDaemon {
  std::string ID;
  // When it was last heard from (Unix seconds, the database's clock); 0 when
  // it stopped cleanly.
  std::int64_t SeenAt = 0;
  bool operator==(const GoneDaemon&) const = default;
};

class DaemonLiveness {
 public:
  // A new daemon with a random 16-character hexadecimal ID, not recorded
  // until its first Beat. Throws ErrNotPostgres when the control database
  // is not PostgreSQL. `c` must outlive the object.
  explicit DaemonLiveness(Control& c);
  DaemonLiveness(const DaemonLiveness&) = delete;
  DaemonLiveness& operator=(const DaemonLiveness&) = delete;

  const std::string& ID() const { return id_; }

  // In one statement: records this daemon as heard from now, and removes
  // the rows of the other daemons that stopped or were last heard from
  // more than `stale_after` (whole seconds) ago. Answers the removed rows;
  // a row that two daemons' beats find at once is answered to only one of
  // them. Throws the database's error; then nothing changed.
  [[nodiscard]] std::vector<GoneDaemon> Beat(base::Duration stale_after);

  // Marks this daemon as stopped, so that the next beat of another daemon
  // takes over at once. Throws the database's error.
  void End();

 private:
  Control& control_;
  const std::string id_;
};

}  // namespace vn::control
