/*
 * Implements the rendered-page cache under one mutex. That mutex guards the body map with its
 * running byte total, the not-found marks and the per-tenant generations. A caller reads
 * Generation before rendering and passes it to PutAt or PutNotFoundAt, which store only while the
 * generation is unchanged. DropTenant bumps the generation and erases every key starting with
 * "tenant|", so a render that began before the drop is discarded. Limits are kept by clearing a
 * whole map, never by evicting single entries.
 */
#include "server/status_cache.h"

#include <utility>

namespace vn::server {

StatusCache::Hit StatusCache::Get(std::string_view key, base::TimePoint now) const {
  std::lock_guard lock(mu_);
  const std::string k(key);
  // The body is looked up first, so a live body is returned even when a live mark exists for the
  // same key.
  if (auto it = entries_.find(k); it != entries_.end() && now <= it->second.expires) {
    return Hit{.body = it->second.body, .not_found = false};
  }
  // An expired body falls through to the mark check, and an expired or missing mark yields an
  // empty Hit.
  if (auto it = notFound_.find(k); it != notFound_.end() && now <= it->second) return Hit{.body = {}, .not_found = true};
  return {};
}

std::uint64_t StatusCache::Generation(std::string_view tenant) const {
  std::lock_guard lock(mu_);
  auto it = gens_.find(tenant);
  return it == gens_.end() ? 0 : it->second;
}

void StatusCache::PutAt(std::string_view tenant, std::uint64_t gen, const std::string& key, std::string body,
                        base::TimePoint now) {
  // Oversized bodies are rejected before locking, so they never contend for the mutex.
  if (body.size() > kMaxBody) return;
  std::lock_guard lock(mu_);
  auto it = gens_.find(tenant);
  // A tenant without a generation entry counts as 0, matching what Generation reports.
  if ((it == gens_.end() ? 0 : it->second) != gen) return;
  putLocked(key, std::move(body), now);
}

void StatusCache::putLocked(const std::string& key, std::string body, base::TimePoint now) {
  auto it = entries_.find(key);
  // The old body's size is subtracted before replacement so bytes_ counts each key once; replacing
  // 5 bytes with 3 leaves the total 2 lower.
  if (it != entries_.end()) bytes_ -= it->second.body.size();
  const bool is_new = it == entries_.end();
  // No eviction by age or use: at a limit everything goes, which keeps the
  // bound simple and the lock short.
  if ((is_new && entries_.size() >= kMaxEntries) || bytes_ + body.size() > kMaxBytes) {
    entries_.clear();
    bytes_ = 0;
  }
  bytes_ += body.size();
  entries_[key] = Entry{.body = std::move(body), .expires = now + kBodyLife};
}

void StatusCache::PutNotFoundAt(std::string_view tenant, std::uint64_t gen, const std::string& key,
                                base::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = gens_.find(tenant);
  if ((it == gens_.end() ? 0 : it->second) != gen) return;
  putNotFoundLocked(key, now);
}

void StatusCache::putNotFoundLocked(const std::string& key, base::TimePoint now) {
  // Re-marking an existing key at the limit only refreshes its expiry; a new key at 2000 marks
  // clears them all first.
  if (!notFound_.contains(key) && notFound_.size() >= kMaxNotFound) notFound_.clear();
  notFound_[key] = now + kNotFoundLife;
}

void StatusCache::DropTenant(std::string_view tenant) {
  std::lock_guard lock(mu_);
  auto it = gens_.find(tenant);
  // A tenant never dropped gets an entry at 0 that is then raised to 1, so a render that read 0
  // earlier is no longer stored.
  if (it == gens_.end()) it = gens_.emplace(std::string(tenant), 0).first;
  ++it->second;
  // The "|" in the prefix keeps dropping "t1" from touching keys of "t10".
  const std::string prefix = std::string(tenant) + "|";
  for (auto e = entries_.begin(); e != entries_.end();) {
    if (e->first.starts_with(prefix)) {
      bytes_ -= e->second.body.size();
      e = entries_.erase(e);
    } else {
      ++e;
    }
  }
  std::erase_if(notFound_, [&](const auto& m) { return m.first.starts_with(prefix); });
}

std::size_t StatusCache::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t StatusCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t StatusCache::NotFoundMarks() const {
  std::lock_guard lock(mu_);
  return notFound_.size();
}

}  // namespace vn::server
