#include "server/pull_memo.h"

namespace vn::server {
namespace {

bool sameKey(const PullMemo::Key& a, const PullMemo::Key& b) {
  return a.round == b.round && a.cursor == b.cursor && a.batch == b.batch && a.now == b.now;
}

}  // namespace

std::shared_ptr<const PullMemo::Page> PullMemo::Find(const Key& key) const {
  if (key.round == nullptr || key.round->IsClosed()) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.page != nullptr && sameKey(e.key, key) && now - e.made < kLife) return e.page;
  }
  return nullptr;
}

void PullMemo::Keep(Key key, std::shared_ptr<const Page> page) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Pages past their life go at once rather than when overwritten: one may
  // hold a batch of alerts.
  for (Entry& e : entries_) {
    if (e.page != nullptr && now - e.made >= kLife) e = Entry{};
  }
  entries_[next_] = Entry{std::move(key), std::move(page), now};
  next_ = (next_ + 1) % kEntries;
}

}  // namespace vn::server
