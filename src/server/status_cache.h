// The cache of rendered public status pages: bodies for 30 seconds and
// not-found marks for 10, keyed by "tenant|base|path[?variant]", with a
// generation per tenant so that a render which overlapped an invalidation
// of its tenant is never stored.
//
//   std::uint64_t gen = cache.Generation(tenant);      // before rendering
//   std::string body = render();
//   cache.PutAt(tenant, gen, key, body, now);            // dropped if stale
//   StatusCache::Hit hit = cache.Get(key, now);
//
// Memory is bounded: at most 2000 bodies of at most 8 MiB each and 64 MiB
// in all, and 2000 marks; at a limit the whole map is discarded rather than
// evicting entries one by one. Generations live as long as the process.
//
// Thread-safety: every member may be called from any number of threads at
// once; one mutex guards all state and is never held while rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace vn::server {

class StatusCache {
 public:
  static constexpr std::size_t kMaxBody = 8u << 20;     // bytes; larger bodies are served, not stored
  static constexpr std::size_t kMaxEntries = 2000;
  static constexpr std::size_t kMaxBytes = 64u << 20;   // over all bodies
  static constexpr std::size_t kMaxNotFound = 2000;
  static constexpr std::chrono::seconds kBodyLife{30};
  static constexpr std::chrono::seconds kNotFoundLife{10};

  StatusCache() = default;
  StatusCache(const StatusCache&) = delete;
  StatusCache& operator=(const StatusCache&) = delete;

  // What Get found for a key: a live body, a live not-found mark, or
  // nothing (both empty).
  struct Hit {
    std::optional<std::string> body;
    bool not_found = false;
  };
  // An entry counts while `now` is not after its expiry; a body wins over a
  // mark. Expired entries stay until replaced or dropped.
  Hit Get(std::string_view key, base::TimePoint now) const;

  // The tenant's generation; 0 for a tenant never dropped.
  std::uint64_t Generation(std::string_view tenant) const;

  // Stores `body` under `key` for 30 s when the tenant's generation still is
  // `gen` and the body is at most kMaxBody bytes; otherwise stores nothing.
  void PutAt(std::string_view tenant, std::uint64_t gen, const std::string& key, std::string body,
             base::TimePoint now);
  // Marks `key` as not found for 10 s when the generation still is `gen`.
  void PutNotFoundAt(std::string_view tenant, std::uint64_t gen, const std::string& key, base::TimePoint now);

  // Bumps the tenant's generation and forgets its bodies and marks.
  void DropTenant(std::string_view tenant);

  // For tests and the memory report: bodies held, their bytes, marks held.
  std::size_t Entries() const;
  std::size_t Bytes() const;
  std::size_t NotFoundMarks() const;

 private:
  struct Entry {
    std::string body;
    base::TimePoint expires;
  };
  // REQUIRES: mu_ held.
  void putLocked(const std::string& key, std::string body, base::TimePoint now);
  void putNotFoundLocked(const std::string& key, base::TimePoint now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_ VN_GUARDED_BY(mu_);
  std::size_t bytes_ VN_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, base::TimePoint> notFound_ VN_GUARDED_BY(mu_);
  std::map<std::string, std::uint64_t, std::less<>> gens_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::server
