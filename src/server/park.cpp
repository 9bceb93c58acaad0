// Long-poll parking: a long poll gives its store back while it waits, so
// that a parked tenant's store can be closed under the open-store ceiling,
// and takes a fresh lease (re-checking the caller) when the wait ends.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/signal.h"
#include "control/control.h"
#include "control/manager.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/lease.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "server/web_session.h"

namespace vn::server {
namespace {

using namespace std::chrono_literals;

// How long a returning poll waits for room before it re-opens a store that
// would displace a parked one.
constexpr auto kIdleScopeWait = 500ms;

// Seconds a poll refused for its share is told to wait: parked polls end
// within a minute, most much sooner.
constexpr const char* kParkShareRetryAfter = "5";

// What names the request's credential for its share of parked polls: the
// browser session's digest, else the digest of the bearer token (an API
// key, agent token or bearer session); empty when it has neither.
std::string parkCredential(const http::Request& r) {
  if (const WebAuth* web = webAuthFromContext(r)) return web->session.TokenHash;
  std::optional<std::string> token = httpx::BearerToken(r);
  if (!token || token->empty()) return {};
  return base::Sha256Hex(*token);
}

// Runs `fn` on destruction: the park's closing steps on every way out.
template <class Fn>
class Finally {
 public:
  explicit Finally(Fn fn) : fn_(std::move(fn)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { fn_(); }

 private:
  Fn fn_;
};

// Closes one shared signal when any of the watched signals closes, so one
// wait covers them all; forgets its callbacks when destroyed. Watches at
// most kMax signals, kept in place: a parked poll holds this for its whole
// wait, so it allocates only the shared signal.
class AnyOf {
 public:
  static constexpr std::size_t kMax = 3;

  AnyOf() : any_(base::Signal::Make()) {}
  AnyOf(const AnyOf&) = delete;
  AnyOf& operator=(const AnyOf&) = delete;
  ~AnyOf() {
    for (std::size_t i = 0; i < count_; ++i) watched_[i].signal->RemoveCallback(watched_[i].id);
  }

  // REQUIRES: fewer than kMax signals watched so far.
  void Watch(const std::shared_ptr<base::Signal>& signal) {
    if (signal == nullptr) return;
    // The callback holds the shared signal, not this object: it may run on
    // another thread just as this object goes away.
    std::uint64_t id = signal->OnClose([any = any_] { any->Close(); });
    if (id != 0) watched_[count_++] = {signal.get(), id};
  }

  // True when a watched signal closed before `deadline`.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const { return any_->WaitUntil(deadline); }

 private:
  struct Watched {
    // Outlives this object: the caller holds every watched signal longer.
    const base::Signal* signal = nullptr;
    std::uint64_t id = 0;
  };
  std::shared_ptr<base::Signal> any_;
  std::array<Watched, kMax> watched_{};
  std::size_t count_ = 0;
};

// 429 with Retry-After for a poll past its tenant's or its credential's
// share; false, writing nothing, when the ticket counted.
bool refuseShare(http::ResponseWriter& w, const ParkShares::Ticket& share) {
  if (share.Refused() == ParkShares::Refusal::kNone) return false;
  w.Header().Set("Retry-After", kParkShareRetryAfter);
  httpx::WriteError(w, 429,
                    share.Refused() == ParkShares::Refusal::kTenant ? "too many long-polls open for this tenant"
                                                                     : "too many long-polls open for this credential");
  return true;
}

// How a wait ended that the client outlived: draining first, then news.
ParkOutcome howItEnded(const base::Signal& draining, const base::Signal* wake) {
  if (draining.IsClosed()) return ParkOutcome::kDrained;
  if (wake != nullptr && wake->IsClosed()) return ParkOutcome::kWoken;
  return ParkOutcome::kTimedOut;
}

}  // namespace

// What a poll parked without a thread has counted: its browser session's
// parked poll, its shares, the tenant's parked mark and the parked gauge.
// Given back when the last holder lets go: the continuation after its
// re-checks, or whoever drops a continuation unrun (a client gone, a
// refusal, the server closing).
struct Server::ParkHold {
  explicit ParkHold(Server& s) : server(s) {}
  ParkHold(const ParkHold&) = delete;
  ParkHold& operator=(const ParkHold&) = delete;
  ~ParkHold() {
    if (counted) server.obs_.longpoll_parked.Add({}, -1);
    mark = control::ParkMark();
    share.reset();
    server.internals().leaveWebPark(webDigest);
  }

  Server& server;
  // What the continuation needs, kept here so that it captures one pointer.
  store::Store* st = nullptr;
  std::shared_ptr<base::Signal> wake;
  ParkThen then;
  std::string webDigest;  // the browser session counted; empty when none
  std::optional<ParkShares::Ticket> share;
  control::ParkMark mark;  // keeps the parked store object alive meanwhile
  bool counted = false;    // in the parked gauge
};

Parked Server::parkReleased(http::ResponseWriter& w, http::Request& r, store::Store* st,
                            const std::shared_ptr<base::Signal>& wake,
                            std::chrono::steady_clock::time_point deadline) {
  // A browser session's polls are counted first, so a refused one never
  // takes the front's park.
  std::string web_digest;
  if (!internals().enterWebPark(w, r, &web_digest)) return {};
  Finally leave_web([this, &web_digest] { internals().leaveWebPark(web_digest); });

  // Shares before the front's ceiling: one tenant, or one credential, at
  // its share is refused on its own, and the rest of the front's parked
  // slots stay for the other tenants.
  ParkShares::Ticket share = parkShares_.Enter(httpx::TenantIDFromContext(r), parkCredential(r));
  if (refuseShare(w, share)) return {};

  // The front counts a parked handler against its own bound instead of the
  // ceiling on busy handlers, so parked polls never starve other requests.
  http::Request::ParkToken front = r.Park();
  if (!front) {
    writeBusy(w);
    return {};
  }

  // Counted as parked before its store is given back, so whoever sees the
  // store free sees the poll parked.
  obs_.longpoll_parked.Add({}, 1);
  Finally lower([this] { obs_.longpoll_parked.Add({}, -1); });
  ScopeLease* lease = scopeLeaseFromContext(r);
  control::ParkMark mark;
  if (lease != nullptr) {
    // The mark comes first: it keeps the store object alive across the wait
    // (an evicted store is closed, not freed), so the same-store answer
    // below compares live objects.
    mark = manager_.ParkScope(lease->TenantID());
    lease->end();
  }

  const base::Context& ctx = r.Context();
  if (std::optional<base::Context::Clock::time_point> d = ctx.Deadline()) deadline = std::min(deadline, *d);
  {
    AnyOf any;
    any.Watch(ctx.Cancelled());
    any.Watch(draining_);
    any.Watch(wake);
    any.WaitUntil(deadline);
  }
  // The client going away wins: nothing may be written then.
  if (ctx.Done()) return {nullptr, false, ParkOutcome::kGone, false};
  ParkOutcome outcome = howItEnded(*draining_, wake.get());
  front.Unpark();
  return afterPark(w, r, st, outcome);
}

void Server::park(http::ResponseWriter& w, http::Request& r, store::Store* st, std::shared_ptr<base::Signal> wake,
                  std::chrono::steady_clock::time_point deadline, ParkThen then) {
  ScopeLease* lease = scopeLeaseFromContext(r);
  if (lease == nullptr && st != nullptr) {
    // The store is held by the wrapper's own lease, which ends as soon as
    // the handler returns: this poll keeps its thread and waits in place.
    Parked p = parkReleased(w, r, st, wake, deadline);
    if (p.ok) then(w, r, p);
    return;
  }

  // The same admissions as parkReleased, in the same order; what they
  // counted is given back when the hold goes, on every way out.
  auto hold = std::make_shared<ParkHold>(*this);
  if (!internals().enterWebPark(w, r, &hold->webDigest)) return;
  hold->share.emplace(parkShares_.Enter(httpx::TenantIDFromContext(r), parkCredential(r)));
  if (refuseShare(w, *hold->share)) return;
  http::Request::Suspension front = r.Suspend();
  if (!front) {
    writeBusy(w);
    return;
  }
  obs_.longpoll_parked.Add({}, 1);
  hold->counted = true;
  if (lease != nullptr) {
    hold->mark = manager_.ParkScope(lease->TenantID());
    lease->end();
  }

  if (std::optional<base::Context::Clock::time_point> d = r.Context().Deadline()) deadline = std::min(deadline, *d);
  std::shared_ptr<base::Signal> either = parkWakes_.Either(wake, draining_);
  hold->st = st;
  hold->wake = std::move(wake);
  hold->then = std::move(then);
  front.ResumeOn(w, {std::move(either)}, deadline,
                 [this, hold = std::move(hold)](http::ResponseWriter& w, http::Request& r) mutable {
                   // Nothing may be written to a client that went away; the
                   // hold goes with this continuation.
                   if (r.Context().Done()) return;
                   Parked p = afterPark(w, r, hold->st, howItEnded(*draining_, hold->wake.get()));
                   ParkThen then = std::move(hold->then);
                   // Counted as parked until the caller was judged and
                   // leased again, as the blocking form counts it.
                   hold.reset();
                   if (!p.ok) return;
                   then(w, r, p);
                   // The wrapper that took the scope lease has long returned:
                   // the lease taken after the wait ends here.
                   if (ScopeLease* l = scopeLeaseFromContext(r)) l->end();
                 });
}

Parked Server::afterPark(http::ResponseWriter& w, http::Request& r, store::Store* st, ParkOutcome outcome) {
  // The caller is judged again: a session may have ended, an account been
  // suspended or a member left while the poll waited.
  if (!internals().recheckParkedSession(w, r)) return {nullptr, false, outcome, false};
  if (portal_ && !internals().recheckWebAfterPark(w, r)) return {nullptr, false, outcome, false};

  ScopeLease* lease = scopeLeaseFromContext(r);
  if (lease == nullptr) return {st, true, outcome, true};
  control::Lease fresh;
  try {
    // Waits for room and takes it in one step: room seen and then lost to
    // another open would refuse the poll for the ceiling.
    fresh = manager_.AcquireAfterPark(lease->TenantID(), kIdleScopeWait, r.Context());
  } catch (const base::Error& e) {
    writeAcquireErr(w, e);
    return {nullptr, false, outcome, false};
  }
  store::Store& now_store = fresh.Store();
  // The wrapper's closing end releases this lease from now on.
  lease->Replace(std::move(fresh));
  httpx::SetStore(r, now_store);
  if (!internals().recheckParkedKey(w, r, now_store)) return {nullptr, false, outcome, false};
  if (!internals().recheckParkedAgent(w, r, now_store)) return {nullptr, false, outcome, false};
  return {&now_store, &now_store == st, outcome, true};
}

bool ServerInternal::recheckParkedSession(http::ResponseWriter& w, http::Request& r) {
  // Only a request that sessionAuth let in carries the signed-in account.
  std::string account_id = httpx::AccountFromContext(r).ID;
  std::optional<std::string> token = httpx::BearerToken(r);
  if (account_id.empty() || !token || !token->starts_with("vns_")) return true;
  std::optional<control::Account> account;
  try {
    account = control_.SessionAccount(*token, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "session after park", e);
    return false;
  }
  if (!account || account->ID != account_id) {
    httpx::WriteError(w, 401, "invalid or expired session");
    return false;
  }
  try {
    if (accountSuspended(account_id)) {
      internal::refuseSuspended(w);
      return false;
    }
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "load suspended accounts", e);
    return false;
  }
  httpx::WithAccount(r, std::move(*account));
  return true;
}

bool ServerInternal::recheckParkedKey(http::ResponseWriter& w, http::Request& r, store::Store& st) {
  std::optional<std::string> token = httpx::BearerToken(r);
  if (!token || !token->starts_with("vnk_")) return true;
  std::optional<control::APIKeyAccess> key;
  try {
    key = control_.APIKeyAccess(*token);
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "api key after park", e);
    return false;
  }
  if (!key || key->Key.TenantID != httpx::TenantIDFromContext(r) ||
      key->Key.AccountID != httpx::AccountIDFromContext(r)) {
    internal::refuseUnknownAPIKey(w);
    return false;
  }
  // A suspension made during the wait counts too: the poll would otherwise
  // hand a suspended account fresh data.
  try {
    if (accountSuspended(key->Key.AccountID)) {
      internal::refuseSuspended(w);
      return false;
    }
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "load suspended accounts", e);
    return false;
  }
  httpx::SetRole(r, std::move(key->Key.Role));
  httpx::SetStore(r, st);
  return roleGate(w, r, std::move(key->Access), std::move(key->Roles), /*again=*/true);
}

}  // namespace vn::server
