// The version history in the control database: which releases of apps
// (per account and client kind), agents (per tenant source), boxes (per
// tenant) and fleet servers were seen, first and last. Sightings arrive
// through a VersionRecorder, which writes each at most once an hour and
// keeps each subject to its 16 newest releases; the hourly prune forgets
// releases not seen for a year.
//
//   control::VersionRecorder rec(c, clock);
//   rec.Client(account_id, "ios", "2.4.1");   // from request authentication
//   rec.Trim(now);                            // hourly, after the prune
//   std::vector<control::VersionSeen> seen = control::ClientVersions(c, account_id);
//
// Thread-safety: the functions as Control; VersionRecorder is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace vn::control {

class Control;

// One release as seen; Kind is the client kind for apps, project "/"
// source for agents, empty for boxes and servers.
struct VersionSeen {
  std::string Subject;
  std::string Kind;
  std::string Version;
  std::int64_t FirstSeen = 0;  // Unix seconds
  std::int64_t LastSeen = 0;   // Unix seconds
  bool operator==(const VersionSeen&) const = default;
};

// How many releases a subject keeps, and how long a sighting is not written
// again.
inline constexpr std::size_t kVersionsPerSubject = 16;
inline constexpr std::int64_t kVersionThrottleSeconds = 3600;
// How long a release not seen again is kept.
inline constexpr std::int64_t kVersionHistoryDays = 365;

// Upserts of one sighting at `now`: a new row is first and last seen now;
// a known one has only last_seen moved. Throw the storage error.
void SeeClientVersion(Control& c, const std::string& account_id, const std::string& client_kind,
                      const std::string& version, std::int64_t now);
void SeeAgentVersion(Control& c, const std::string& tenant_id, const std::string& project, const std::string& source,
                     const std::string& version, std::int64_t now);
void SeeBoxVersion(Control& c, const std::string& tenant_id, const std::string& version, std::int64_t now);
void SeeServerVersion(Control& c, const std::string& server_id, const std::string& version, std::int64_t now);

// The subject's rows by first seen, then kind and version. Throw the
// storage error.
std::vector<VersionSeen> ClientVersions(Control& c, const std::string& account_id);
std::vector<VersionSeen> AgentVersions(Control& c, const std::string& tenant_id);
std::vector<VersionSeen> BoxVersions(Control& c, const std::string& tenant_id);
std::vector<VersionSeen> ServerVersions(Control& c, const std::string& server_id);

// Deletes the rows last seen before `cutoff` from the four tables in turn
// and answers how many went. Throws the first failing delete's error, the
// rows deleted before it then being lost to the count.
std::int64_t PruneVersionHistory(Control& c, std::int64_t cutoff);

// Writes sightings from the request path, throttled: one key (table,
// subject, kind, version) at most once an hour, and at most 16 distinct
// versions of one subject and kind within that hour. Never reports to its
// caller: a malformed or throttled version is dropped silently, and storage
// failures are logged. The mutex guards only the two maps and is never
// held across a database write.
class VersionRecorder {
 public:
  // `c` must outlive the recorder. `write_hook`, when set, is told the
  // table before each write (tests count writes with it).
  VersionRecorder(Control& c, base::ClockFn clock, std::function<void(std::string_view table)> write_hook = {});
  VersionRecorder(const VersionRecorder&) = delete;
  VersionRecorder& operator=(const VersionRecorder&) = delete;

  // Nothing for an empty subject or version.
  void Client(const std::string& account_id, const std::string& client_kind, const std::string& version);
  void Agent(const std::string& tenant_id, const std::string& project, const std::string& source,
             const std::string& version);
  void Box(const std::string& tenant_id, const std::string& version);
  void Server(const std::string& server_id, const std::string& version);
  // Forgets throttle entries written more than an hour before `now`.
  void Trim(std::int64_t now);

 private:
  struct Key {
    std::string table;
    std::string subject;
    std::string kind;  // agents: project, NUL, source
    std::string version;
    auto operator<=>(const Key&) const = default;
  };
  void record(Key key);
  bool claim(const Key& key, std::int64_t now);
  void write(const Key& key, std::int64_t now);
  void bound(const Key& key);

  Control& c_;
  const base::ClockFn clock_;
  const std::function<void(std::string_view)> write_hook_;
  std::mutex mu_;
  std::map<Key, std::int64_t> written_ VN_GUARDED_BY(mu_);     // key -> when last written (Unix seconds)
  std::map<Key, std::size_t> subjects_ VN_GUARDED_BY(mu_);     // key without version -> versions in written_
};

}  // namespace vn::control
