// The first page of the pull feed, shared by the pulls one write wakes.
//
// A change to a tenant's alerts wakes every pull parked on its store at
// once, and most of them ask from the same cursor: each reading and
// decorating the same alerts would queue them all on the store's one
// connection. The first woken pull to read keeps its page here; the others
// of the same round take it and only filter it for their caller.
//
// A page is kept for one notifier round (the wake signal current when it
// was read: the next change closes it, and the page is no longer handed
// out), one cursor, one batch size and one second of the wall clock (the
// activity decorations are relative to it), and for at most kLife of
// steady time: what it answers is what a pull reading a moment earlier
// would have answered.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace vn::server {

class PullMemo {
 public:
  static constexpr std::chrono::milliseconds kLife{250};

  // One page of the feed for every caller: each alert's view with its
  // project (callers see those of their projects), and the cursor after
  // the page, which passes the alerts a caller does not see as well.
  struct Page {
    std::vector<std::pair<std::string, base::JsonValue>> views;
    std::int64_t next = 0;
  };

  struct Key {
    std::shared_ptr<base::Signal> round;  // the store's wake signal when read
    std::int64_t cursor = 0;
    std::size_t batch = 0;
    std::int64_t now = 0;  // unix seconds the decorations are relative to
  };

  // The page kept under `key`, or null.
  std::shared_ptr<const Page> Find(const Key& key) const;
  // Keeps `page` under `key`, in place of the oldest page kept.
  void Keep(Key key, std::shared_ptr<const Page> page);

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const Page> page;
    std::chrono::steady_clock::time_point made;
  };
  // A few stores' rounds at once; pages are short-lived.
  static constexpr std::size_t kEntries = 8;

  mutable std::mutex mu_;
  std::array<Entry, kEntries> entries_ VN_GUARDED_BY(mu_);
  std::size_t next_ VN_GUARDED_BY(mu_) = 0;
};

}  // namespace vn::server
