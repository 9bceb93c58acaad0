// Where ingest meets secret blocks: the first step of every event. Detection
// and findings are in secret_findings.cpp.
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "dialect/database.h"
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// The key of block_lists_.
std::string blockListKey(const SourceIdentity& source) {
  std::string key;
  key.reserve(source.Project.size() + source.Name.size() + 1);
  key.append(source.Project).push_back('\0');
  key.append(source.Name);
  return key;
}

}  // namespace

std::shared_ptr<const internal::BlockList> StoreInternal::ingestBlocks(const SourceIdentity& source) {
  std::string key = blockListKey(source);
  const std::uint64_t epoch = ingest_epoch_.load();
  {
    std::lock_guard<std::mutex> lock(ingest_cache_mu_);
    if (auto it = block_lists_.find(key); it != block_lists_.end()) return it->second;
  }
  // The version first: a block stored between the two reads leaves the
  // list newer than its version, which only costs the group another read.
  std::optional<dialect::Row> version = db_->QueryOne("SELECT version FROM projects WHERE name = ?", {source.Project});
  auto list = std::make_shared<internal::BlockList>(internal::blockListFor(*this, *db_, source.Project, source.Name));
  list->version = version ? version->Int(0) : 0;
  std::shared_ptr<const internal::BlockList> read = std::move(list);
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  // A block stored or removed since the read above moved the epoch while
  // its transaction held the connection: the list read may predate it.
  if (ingest_epoch_.load() == epoch) {
    if (block_lists_.size() >= kIngestCacheSize) block_lists_.clear();
    block_lists_.emplace(std::move(key), read);
  }
  return read;
}

void StoreInternal::keepBlockList(const SourceIdentity& source, std::shared_ptr<const internal::BlockList> list) {
  // No change through this store can fall between the group's read and
  // this: the group's transaction holds the connection such a change
  // needs, and a change through another daemon waits for the group's
  // sequence row before it commits.
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  if (block_lists_.size() >= kIngestCacheSize) block_lists_.clear();
  block_lists_.insert_or_assign(blockListKey(source), std::move(list));
}

void StoreInternal::noteOlderBlocks(std::string_view project, std::int64_t count) {
  if (older_blocks_logged_.exchange(true)) return;
  base::Log(
      "WARNING tenant {}: project {} holds {} blocked values stored before blocks carried a fingerprint; ingest "
      "looks for them inside longer words only within a bound per event. Post each value again, or delete and "
      "re-create its block, to give it one (docs/operating.md)",
      TenantID(), base::LogQuote(project), count);
}

IngestEvent StoreInternal::applySecretBlocks(const internal::BlockList& list, IngestEvent event) {
  if (list.blocks.empty()) return event;
  // The list's tables are built once with it; only the digest state is
  // the event's own.
  internal::BlockSet set(list.tables);
  auto [line, changed] = set.RedactLine(event);
  if (!changed) return event;
  return std::move(line);
}

}  // namespace vn::store
