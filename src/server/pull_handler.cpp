// The pull feed: every alert change after the client's cursor, waiting up
// to a minute for one when there is none, with the configuration versions
// of the projects the caller sees.
//
// The answer may carry tens of thousands of alerts, so it is read from the
// store a batch at a time and, past the first batch, streamed: the reply
// holds one batch in memory whatever the alert count. An answer of one
// batch goes whole, as any other reply.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authz/visibility.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/alert_handlers_internal.h"
#include "server/auth_internal.h"
#include "server/park.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/alert_transitions.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// The longest a pull may wait for a change, in seconds.
constexpr int kMaxPullWait = 60;

// The feed's first batch after `cursor` and the ceiling it is read under;
// false after 500 "storage failure".
bool firstBatch(http::ResponseWriter& w, store::Store& st, std::int64_t cursor, std::size_t size,
                std::int64_t& ceiling, std::vector<store::AlertSnapshot>& batch) {
  try {
    ceiling = st.PullCeiling();
    batch = st.PullBatch({cursor, ""}, ceiling, size);
    return true;
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "pull", e);
    return false;
  }
}

// The configuration versions of the projects the caller sees; false after
// 500 "storage failure".
bool callerVersions(http::ResponseWriter& w, const http::Request& r, store::Store& st,
                    std::map<std::string, std::int64_t>& versions) {
  try {
    versions = st.ConfigVersions();
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "pull: config versions", e);
    return false;
  }
  std::erase_if(versions, [&r](const auto& v) { return !authz::callerSees(r, v.first); });
  return true;
}

// `batch` (the whole answer after `cursor`) decorated for every caller.
// Throws the store's error.
PullMemo::Page pageOf(store::Store& st, std::int64_t cursor, std::vector<store::AlertSnapshot> batch,
                      std::int64_t now) {
  PullMemo::Page page;
  page.next = batch.empty() ? cursor : batch.back().UpdatedSeq;
  internal::decorateAlerts(st, batch, now);
  std::vector<base::JsonValue> views = internal::withIncidents(st, batch);
  page.views.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) page.views.emplace_back(std::move(batch[i].Project), std::move(views[i]));
  return page;
}

// The answer of one page: its alerts the caller sees, in order.
void writePage(http::ResponseWriter& w, const http::Request& r, const std::map<std::string, std::int64_t>& versions,
               const PullMemo::Page& page) {
  std::string out = "{\"alerts\":[";
  bool first = true;
  for (const auto& [project, view] : page.views) {
    if (!authz::callerSees(r, project)) continue;
    if (!first) out.push_back(',');
    first = false;
    base::AppendJSON(out, view);
  }
  out += "],\"config_versions\":";
  base::AppendJSON(out, valid::ToJSON(versions));
  out += ",\"cursor\":";
  base::AppendJSON(out, base::JsonValue::Int(page.next));
  out += "}\n";
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(out);
}

}  // namespace

void ServerInternal::handlePull(http::ResponseWriter& w, http::Request& r) {
  auto [cursor, bad_cursor] = httpx::QueryInt64(r, "cursor", 0, 0);
  if (bad_cursor) return httpx::WriteInvalid(w, {*bad_cursor});
  auto [wait, bad_wait] = httpx::QueryInt(r, "wait", 0, 0, kMaxPullWait);
  if (bad_wait) return httpx::WriteInvalid(w, {*bad_wait});

  const std::size_t batch_size = std::max<std::size_t>(1, pullBatch_);
  store::Store* st = httpx::StoreFromContext(r);
  std::int64_t ceiling = 0;
  std::vector<store::AlertSnapshot> batch;
  if (!firstBatch(w, *st, cursor, batch_size, ceiling, batch)) return;
  if (batch.empty() && wait > 0) {
    // The signal is taken before the second read, so a change committed
    // after that read still ends the wait.
    std::shared_ptr<base::Signal> wake;
    try {
      wake = st->WakeChannel();
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "pull: wake channel", e);
    }
    if (!firstBatch(w, *st, cursor, batch_size, ceiling, batch)) return;
    if (batch.empty()) {
      // The poll waits without its thread; the rest runs when it ends.
      return park(w, r, st, wake, std::chrono::steady_clock::now() + std::chrono::seconds(wait),
                  [this, cursor, batch_size, ceiling](http::ResponseWriter& w, http::Request& r, const Parked& parked) {
                    if (parked.outcome == ParkOutcome::kWoken) {
                      return answerWokenPull(w, r, *parked.store, cursor, batch_size);
                    }
                    // Timed out or draining: the empty answer with the given
                    // cursor.
                    answerPull(w, r, *parked.store, cursor, batch_size, ceiling, {});
                  });
    }
  }
  answerPull(w, r, *st, cursor, batch_size, ceiling, std::move(batch));
}

void ServerInternal::answerWokenPull(http::ResponseWriter& w, http::Request& r, store::Store& st,
                                     std::int64_t cursor, std::size_t batch_size) {
  // The round is taken before the read: a change committed during it closes
  // the round, and the page is not handed out again.
  PullMemo::Key key{nullptr, cursor, batch_size, base::UnixSeconds(now_())};
  try {
    key.round = st.WakeChannel();
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "pull: wake channel", e);
  }
  std::shared_ptr<const PullMemo::Page> page = pullMemo_.Find(key);
  if (page == nullptr) {
    std::int64_t ceiling = 0;
    std::vector<store::AlertSnapshot> batch;
    if (!firstBatch(w, st, cursor, batch_size, ceiling, batch)) return;
    // An answer of several batches is streamed, and read by each pull.
    if (batch.size() >= batch_size) return answerPull(w, r, st, cursor, batch_size, ceiling, std::move(batch));
    try {
      page = std::make_shared<const PullMemo::Page>(pageOf(st, cursor, std::move(batch), key.now));
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "pull: decorate alerts", e);
    }
    pullMemo_.Keep(std::move(key), page);
  }
  std::map<std::string, std::int64_t> versions;
  if (!callerVersions(w, r, st, versions)) return;
  writePage(w, r, versions, *page);
}

void ServerInternal::answerPull(http::ResponseWriter& w, http::Request& r, store::Store& st, std::int64_t cursor,
                                std::size_t batch_size, std::int64_t ceiling, std::vector<store::AlertSnapshot> batch) {
  std::map<std::string, std::int64_t> versions;
  if (!callerVersions(w, r, st, versions)) return;
  const std::int64_t now = base::UnixSeconds(now_());
  if (batch.size() < batch_size) {
    // One batch is the whole answer, made as a woken pull makes it.
    PullMemo::Page page;
    try {
      page = pageOf(st, cursor, std::move(batch), now);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "pull: decorate alerts", e);
    }
    return writePage(w, r, versions, page);
  }

  // The answer's bytes are those of the one encoded object
  // {"alerts":[...],"config_versions":{...},"cursor":N}, written a batch at
  // a time. Until the first part is sent a failure is answered 500; after
  // it, the reply is cut off, so no client takes a partial list for the
  // whole feed.
  std::string out = "{\"alerts\":[";
  bool streaming = false;
  bool first_view = true;
  store::PullPosition at{cursor, ""};
  auto fail = [&](std::string_view what, const base::Error& e) {
    if (!streaming) return internal::refuseStorageFailure(w, what, e);
    base::Log("{}: {}; reply cut off", what, e.what());
    w.Abort();
  };
  for (;;) {
    bool last = batch.size() < batch_size;
    if (!batch.empty()) at = {batch.back().UpdatedSeq, batch.back().ID};
    // The cursor still passes the alerts dropped here: the caller is done
    // with changes it may not see.
    std::erase_if(batch, [&r](const store::AlertSnapshot& a) { return !authz::callerSees(r, a.Project); });
    try {
      internal::decorateAlerts(st, batch, now);
      for (const base::JsonValue& view : internal::withIncidents(st, batch)) {
        if (!first_view) out.push_back(',');
        first_view = false;
        base::AppendJSON(out, view);
      }
    } catch (const base::Error& e) {
      return fail("pull: decorate alerts", e);
    }
    if (last) break;

    if (!streaming) {
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(200);
      streaming = true;
    }
    w.Write(out);
    out.clear();
    w.Flush();
    // A client that went away takes no more; what it had is no answer.
    if (r.Context().Done()) return w.Abort();
    if (pullBetweenBatchesForTest_) pullBetweenBatchesForTest_();
    try {
      batch = st.PullBatch(at, ceiling, batch_size);
    } catch (const base::Error& e) {
      return fail("pull", e);
    }
  }

  out += "],\"config_versions\":";
  base::AppendJSON(out, valid::ToJSON(versions));
  out += ",\"cursor\":";
  base::AppendJSON(out, base::JsonValue::Int(at.Seq));
  out += "}\n";
  if (!streaming) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
  }
  w.Write(out);
}

}  // namespace vn::server
