// The version history: upserts, readers, the yearly forgetting and the
// throttled recorder in front of them.
#include "control/versions.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "control/control.h"
#include "dialect/database.h"

namespace vn::control {

namespace {

// Joins project and source into one Key::kind, for example "api" and "prom" become "api\0prom";
// write and bound split kind again at the first separator.
constexpr char kAgentKindSeparator = '\0';

// Expects five columns in the order subject, kind, version, first_seen, last_seen; box and server
// queries select '' as the kind.
std::vector<VersionSeen> readVersions(Control& c, const std::string& sql, const std::string& subject) {
  std::vector<VersionSeen> out;
  for (const dialect::Row& r : c.DB().Query(sql, {subject})) {
    out.push_back(VersionSeen{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4)});
  }
  return out;
}

// 1 to 64 bytes, each printable ASCII.
bool acceptableVersion(const std::string& v) {
  // "1.2.3" passes. An empty string, 65 bytes, a tab and any byte above 0x7E are all refused.
  if (v.empty() || v.size() > 64) return false;
  for (unsigned char ch : v) {
    if (ch < 0x20 || ch > 0x7E) return false;
  }
  return true;
}

}  // namespace

void SeeClientVersion(Control& c, const std::string& account_id, const std::string& client_kind,
                      const std::string& version, std::int64_t now) {
  // On first sight both timestamps are now. On a repeat, only last_seen moves, so first_seen keeps
  // the earliest sighting.
  c.DB().Exec(
      "INSERT INTO client_versions (account_id, client_kind, version, first_seen, last_seen) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, client_kind, version) DO UPDATE SET last_seen = excluded.last_seen",
      {account_id, client_kind, version, now, now});
}

void SeeAgentVersion(Control& c, const std::string& tenant_id, const std::string& project, const std::string& source,
                     const std::string& version, std::int64_t now) {
  c.DB().Exec(
      "INSERT INTO agent_versions (tenant_id, project, source, version, first_seen, last_seen) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (tenant_id, project, source, version) DO UPDATE SET last_seen = excluded.last_seen",
      {tenant_id, project, source, version, now, now});
}

void SeeBoxVersion(Control& c, const std::string& tenant_id, const std::string& version, std::int64_t now) {
  c.DB().Exec(
      "INSERT INTO box_versions (tenant_id, version, first_seen, last_seen) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (tenant_id, version) DO UPDATE SET last_seen = excluded.last_seen",
      {tenant_id, version, now, now});
}

void SeeServerVersion(Control& c, const std::string& server_id, const std::string& version, std::int64_t now) {
  c.DB().Exec(
      "INSERT INTO server_versions (server_id, version, first_seen, last_seen) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (server_id, version) DO UPDATE SET last_seen = excluded.last_seen",
      {server_id, version, now, now});
}

std::vector<VersionSeen> ClientVersions(Control& c, const std::string& account_id) {
  return readVersions(c,
                      "SELECT account_id, client_kind, version, first_seen, last_seen FROM client_versions "
                      "WHERE account_id = ? ORDER BY first_seen, client_kind, version",
                      account_id);
}

std::vector<VersionSeen> AgentVersions(Control& c, const std::string& tenant_id) {
  std::vector<VersionSeen> out;
  for (const dialect::Row& r : c.DB().Query("SELECT tenant_id, project, source, version, first_seen, last_seen "
                                            "FROM agent_versions WHERE tenant_id = ? "
                                            "ORDER BY first_seen, project, source, version",
                                            {tenant_id})) {
    // Project and source come back joined by "/", so "api" and "prom" read as "api/prom".
    out.push_back(VersionSeen{r.Text(0), r.Text(1) + "/" + r.Text(2), r.Text(3), r.Int(4), r.Int(5)});
  }
  return out;
}

std::vector<VersionSeen> BoxVersions(Control& c, const std::string& tenant_id) {
  return readVersions(c,
                      "SELECT tenant_id, '', version, first_seen, last_seen FROM box_versions "
                      "WHERE tenant_id = ? ORDER BY first_seen, version",
                      tenant_id);
}

std::vector<VersionSeen> ServerVersions(Control& c, const std::string& server_id) {
  return readVersions(c,
                      "SELECT server_id, '', version, first_seen, last_seen FROM server_versions "
                      "WHERE server_id = ? ORDER BY first_seen, version",
                      server_id);
}

// Removes rows whose last_seen is strictly before cutoff from all four tables and returns the
// total count removed. Each DELETE is a separate statement.
std::int64_t PruneVersionHistory(Control& c, std::int64_t cutoff) {
  std::int64_t deleted = 0;
  for (const char* table : {"client_versions", "agent_versions", "box_versions", "server_versions"}) {
    deleted += c.DB().Exec(std::string("DELETE FROM ") + table + " WHERE last_seen < ?", {cutoff}).rows_affected;
  }
  return deleted;
}

VersionRecorder::VersionRecorder(Control& c, base::ClockFn clock, std::function<void(std::string_view)> write_hook)
    : c_(c), clock_(std::move(clock)), write_hook_(std::move(write_hook)) {}

void VersionRecorder::Client(const std::string& account_id, const std::string& client_kind,
                             const std::string& version) {
  // An empty subject or version is dropped before any lock, claim or write.
  if (account_id.empty() || version.empty()) return;
  record(Key{"client_versions", account_id, client_kind, version});
}

void VersionRecorder::Agent(const std::string& tenant_id, const std::string& project, const std::string& source,
                            const std::string& version) {
  if (tenant_id.empty() || version.empty()) return;
  // The separator keeps project and source apart inside one key.
  record(Key{"agent_versions", tenant_id, project + kAgentKindSeparator + source, version});
}

void VersionRecorder::Box(const std::string& tenant_id, const std::string& version) {
  if (tenant_id.empty() || version.empty()) return;
  record(Key{"box_versions", tenant_id, "", version});
}

void VersionRecorder::Server(const std::string& server_id, const std::string& version) {
  if (server_id.empty() || version.empty()) return;
  record(Key{"server_versions", server_id, "", version});
}

// Drops remembered writes older than the throttle window. Each one also lowers its subject's count
// of distinct versions, and the subject's entry is erased once the count would reach zero, so the
// subject can claim new versions again. It uses <= like claim, so an entry exactly
// kVersionThrottleSeconds old is kept.
void VersionRecorder::Trim(std::int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = written_.begin(); it != written_.end();) {
    if (now - it->second <= kVersionThrottleSeconds) {
      ++it;
      continue;
    }
    // The subject is the key without its version.
    Key subject = it->first;
    subject.version.clear();
    if (auto s = subjects_.find(subject); s != subjects_.end()) {
      if (s->second <= 1) {
        subjects_.erase(s);
      } else {
        --s->second;
      }
    }
    it = written_.erase(it);
  }
}

// Refuses a key written within the throttle window. For example, with a window of T and a write at
// 100, a call at 100+T is refused and one at 101+T is claimed; a repeat of a known key does not
// raise the subject count. A key not yet remembered is refused once its subject already holds
// kVersionsPerSubject versions in memory.
bool VersionRecorder::claim(const Key& key, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = written_.find(key);
  if (it != written_.end() && now - it->second <= kVersionThrottleSeconds) return false;
  if (it == written_.end()) {
    Key subject = key;
    subject.version.clear();
    std::size_t& count = subjects_[subject];
    if (count >= kVersionsPerSubject) return false;
    ++count;
  }
  // The time is recorded before the write, so concurrent callers with the same key are refused. A
  // write that then fails still holds its claim until the window passes.
  written_[key] = now;
  return true;
}

void VersionRecorder::record(Key key) {
  // An unacceptable version is dropped before it takes a claim.
  if (!acceptableVersion(key.version)) return;
  const std::int64_t now = base::UnixSeconds(clock_());
  if (!claim(key, now)) return;
  // The hook receives the table name once per claimed write, before the write.
  if (write_hook_) write_hook_(key.table);
  try {
    // A failed write is logged and bound is skipped. Only base::Error is caught, so these failures
    // never reach the caller.
    write(key, now);
  } catch (const base::Error& e) {
    base::Log("record {}: {}", key.table, e.what());
    return;
  }
  try {
    bound(key);
  } catch (const base::Error& e) {
    base::Log("bound {}: {}", key.table, e.what());
  }
}

void VersionRecorder::write(const Key& key, std::int64_t now) {
  // Any table not matched here is written as an agent version.
  if (key.table == "client_versions") return SeeClientVersion(c_, key.subject, key.kind, key.version, now);
  if (key.table == "box_versions") return SeeBoxVersion(c_, key.subject, key.version, now);
  if (key.table == "server_versions") return SeeServerVersion(c_, key.subject, key.version, now);
  const std::size_t cut = key.kind.find(kAgentKindSeparator);
  SeeAgentVersion(c_, key.subject, key.kind.substr(0, cut), key.kind.substr(cut + 1), key.version, now);
}

// Deletes the subject's rows whose version is outside the newest kVersionsPerSubject. Version ties
// are broken by text order, so with equal last_seen "9" ranks above "10".
void VersionRecorder::bound(const Key& key) {
  // Keeps the subject's newest releases: by last_seen, then version, both
  // descending.
  const std::string keep = " ORDER BY last_seen DESC, version DESC LIMIT " + std::to_string(kVersionsPerSubject);
  if (key.table == "client_versions") {
    c_.DB().Exec("DELETE FROM client_versions WHERE account_id = ? AND client_kind = ? AND version NOT IN "
                 "(SELECT version FROM client_versions WHERE account_id = ? AND client_kind = ?" + keep + ")",
                 {key.subject, key.kind, key.subject, key.kind});
  } else if (key.table == "agent_versions") {
    // Splits the kind that Agent built, at the separator.
    const std::size_t cut = key.kind.find(kAgentKindSeparator);
    const std::string project = key.kind.substr(0, cut);
    const std::string source = key.kind.substr(cut + 1);
    c_.DB().Exec("DELETE FROM agent_versions WHERE tenant_id = ? AND project = ? AND source = ? AND version NOT IN "
                 "(SELECT version FROM agent_versions WHERE tenant_id = ? AND project = ? AND source = ?" + keep + ")",
                 {key.subject, project, source, key.subject, project, source});
  } else if (key.table == "box_versions") {
    // Box and server subjects have no kind, so only the ID scopes the delete.
    c_.DB().Exec("DELETE FROM box_versions WHERE tenant_id = ? AND version NOT IN "
                 "(SELECT version FROM box_versions WHERE tenant_id = ?" + keep + ")",
                 {key.subject, key.subject});
  } else if (key.table == "server_versions") {
    c_.DB().Exec("DELETE FROM server_versions WHERE server_id = ? AND version NOT IN "
                 "(SELECT version FROM server_versions WHERE server_id = ?" + keep + ")",
                 {key.subject, key.subject});
  }
}

}  // namespace vn::control
