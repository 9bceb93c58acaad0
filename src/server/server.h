// Server: the HTTP API server. One value, built once at start-up, of which
// every route handler and every authentication wrapper is an operation. It
// owns the rate limiters, the operator-token digest, the draining signal and
// the router; it shares the control handle and the tenant-store manager with
// the background work.
//
//   std::unique_ptr<Server> api = Server::New(control, manager, "api-1.1.0", "self-host", clock);
//   api->SetOperatorToken(token);
//   api->SetRetention(7, 10000);
//   http::ServerOptions options;
//   options.body_limit = [&](const http::Request& r) { return api->BodyLimit(r); };
//   http::Server front(options, api->Mux());
//   ...
//   api->StartDrain();  // at shutdown: parked long polls return at once
//
// Life cycle: build with New, configure with the setters, then call Mux once;
// from then on the Server is read-only except for its limiters, the draining
// signal and its caches, which guard themselves.
//
// Thread-safety: the setters and Mux on the start-up thread, before the
// listener starts. Everything else (handlers, wrappers, BodyLimit,
// StartDrain, SweepLimiters, audit) may run on any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "compat/compat.h"
#include "control/identity.h"
#include "control/permissions.h"
#include "control/project_access.h"
#include "control/roles.h"
#include "departures/departures.h"
#include "http/handler.h"
#include "httpx/client_ip.h"
#include "obs/server_metrics.h"
#include "placement/check_admission.h"
#include "ratelimit/limiters.h"
#include "server/custom_domains.h"
#include "server/status_cache.h"
#include "server/status_host.h"
#include "portal/bundle.h"
#include "server/browser_runs.h"
#include "server/handler_shares.h"
#include "server/park.h"
#include "server/park_shares.h"
#include "server/park_wakes.h"
#include "server/portal_config.h"
#include "server/pull_memo.h"
#include "server/routes.h"

namespace vn::control {
struct Account;
struct Membership;
struct OwedDeparture;
class Control;
class Lease;
class Manager;
}  // namespace vn::control

namespace vn::http {
class Mux;
}  // namespace vn::http

namespace vn::config {
struct OnCallSchedule;
}  // namespace vn::config

namespace vn::store {
class Store;
struct AlertCause;
struct IngestResult;
struct MaintenanceWindow;
struct OnCallStrip;
struct ProjectPage;
struct SourceIdentity;
}  // namespace vn::store

namespace vn::endpointcoverage {
class FileRecorder;
}  // namespace vn::endpointcoverage

namespace vn::webhook {
class Sender;
}  // namespace vn::webhook

namespace vn::action {
class Executor;
}  // namespace vn::action

namespace vn::tracker {
class Transport;
}  // namespace vn::tracker

namespace vn::server {

class ScopeLease;
class ServerInternal;  // server/server_internal.h
struct MemberJSON;
namespace internal {
struct IngestRequest;
struct AssignmentResult;  // server/agent_results_internal.h
class ResultMemo;         // server/agent_results_internal.h
}  // namespace internal

// Log retention, read by the log search and tail handlers.
struct Retention {
  std::int64_t retainDays = 0;
  std::int64_t maxLinesPerSource = 0;
};

// Registers routes beside the route table (tests; deployments with extra
// routes). Called by Mux with the router before it is wrapped.
using Registrar = std::function<void(http::Mux&)>;

class Server {
 public:
  // Builds the server over `control` and `manager`, which must outlive it.
  // `version` is the build's version text ("api-1.1.0"), `role` "self-host"
  // or "hosted"; an empty `now` means the wall clock. Every limiter reads the
  // time through the server's clock. Never throws.
  static std::unique_ptr<Server> New(control::Control& control, control::Manager& manager, std::string version,
                                     std::string role, base::ClockFn now = {});

  // Virtual because every server is built as a ServerInternal.
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Setters (start-up, before Mux) ------------------------------------------

  // Keeps the lowercase hex SHA-256 of `token`; an empty token keeps an empty
  // digest, which refuses every operator route. The token's form is checked
  // by ValidateOperatorToken at start-up, not here.
  void SetOperatorToken(std::string_view token);
  // Whether password-reset and verification tokens that are not mailed are
  // written to the log. New sets it on unless the role is "hosted".
  void SetLogTokens(bool on);
  bool LogTokens() const { return logTokens_.load(); }
  void SetRetention(std::int64_t retain_days, std::int64_t max_lines_per_source);
  // Trusts `header` (trimmed; empty trusts none) from loopback peers as the
  // client address. Throws httpx::BadClientIPHeaderError and leaves the
  // server unchanged when `header` is not a header name.
  void SetClientIPHeader(std::string_view header);
  // The canonical name of the trusted client-address header; empty when
  // none is trusted.
  const std::string& TrustedClientIPHeader() const { return clientIP_.Header(); }
  // Validates tenants' data-plane URLs and relay URLs as any http or https
  // URL (only with the loopback-webhooks development flag).
  void AllowInsecureDataPlaneURL();
  // Records the route and status of every routed request into `recorder`
  // under `suite`. `recorder` must outlive the server's handler.
  void SetEndpointCoverageObserver(endpointcoverage::FileRecorder& recorder, std::string suite);
  // Serves the web portal at `config`'s origin: on that host, page requests
  // that no route matches get the single-page application from `bundle`
  // (the one compiled into this executable unless given), /v1/web stays on
  // that host, and with secure cookies every answer there carries
  // Strict-Transport-Security. Throws base::Error "portal origin %q:
  // unusable host" when the origin's host cannot be matched against a Host.
  void EnablePortal(const PortalConfig& config);
  void EnablePortal(const PortalConfig& config, portal::Bundle bundle);
  // The sender of notification deliveries, used by the integration test
  // route (which answers 503 "sender not configured" without one). Null
  // unsets it. `sender` must outlive the server.
  void SetSender(const webhook::Sender* sender) { sender_ = sender; }
  // Answers device counts from the control database's push device registry
  // in the member and integration routes (the hosted role).
  void EnablePushRegistry() { pushRegistry_ = true; }
  // The runbook action executor of the test and run routes (null: they
  // answer 503); it must outlive the server.
  void SetActionExecutor(const action::Executor* executor) { actionExecutor_ = executor; }
  // The lookup of check targets (tests: a loopback stand-in, never the
  // network); unset, the system resolver. Set before Mux.
  void SetTargetResolver(placement::TargetResolver resolve) { resolveTarget_ = std::move(resolve); }
  // The HTTP client of issue-tracker calls: the guarded outbound client
  // (null: the tracker API answers 503). `http` must outlive the server.
  void SetIssueHTTPClient(const tracker::Transport* http) { issueHTTP_ = http; }
  // The shares of parked long polls per tenant and per credential (the
  // defaults are kTenantParkShare and kCredentialParkShare).
  void SetParkShares(ParkShares::Limits limits) { parkShares_.SetLimits(limits); }
  // Each tenant's share of the handler threads: requests in handlers at
  // once, and requests waiting past that (without a thread) before the
  // next is answered 503 busy. Default: 128 and kTenantShareQueue.
  void SetHandlerShares(HandlerShares::Limits limits) { handlerShares_.SetLimits(limits); }
  // The tenant's requests in handlers, and queued for its share, now.
  std::size_t TenantHandlersRunning(const std::string& tenant) const { return handlerShares_.Running(tenant); }
  std::size_t TenantHandlersQueued(const std::string& tenant) const { return handlerShares_.Queued(tenant); }
  // The hosted fleet's browser plug points (browser_runs.h); the
  // self-hosted daemon sets neither. Set before Mux.
  void SetBrowserRunNow(BrowserRunNow run_now) { browserRunNow_ = std::move(run_now); }
  void SetArtifactRelay(ArtifactRelay relay) { artifactRelay_ = std::move(relay); }
  // Serves public status pages on hosts made from `text`, whose first label
  // holds "{slug}" once ("{slug}-status.example.com"); empty serves them in
  // path form only. Call after EnablePortal. Throws ErrBadStatusHost or
  // ErrStatusHostClaimsPortal, leaving the server unchanged.
  void SetStatusHost(std::string_view text);
  // Installs the custom-domain facility (none is installed by the daemon's
  // start-up). Call before Mux, after EnablePortal and SetStatusHost.
  void SetCustomDomains(CustomDomainsConfig config);
  // For tests: the pull feed reads `size` alerts per batch (kPullBatch
  // otherwise), and runs `between` after each batch it streamed.
  void SetPullBatchForTest(std::size_t size, std::function<void()> between = {}) {
    pullBatch_ = size;
    pullBetweenBatchesForTest_ = std::move(between);
  }

  // --- Serving -------------------------------------------------------------------

  // Builds the router from the route table, lets each of `extra` register
  // more routes on it, and returns it wrapped in the middleware chain: the
  // one handler for the listener. Call once, after the setters. The returned
  // handler refers to the Server, which must outlive it. Throws
  // http::ErrDuplicatePattern or http::ErrInvalidPattern (wrapped) when an
  // extra registrar collides with the table.
  http::Handler Mux(const std::vector<Registrar>& extra = {});

  // The body byte limit of a request (for http::ServerOptions::body_limit):
  // http::kBodyNotRead for a streamed upload (a path under
  // /v1/fleet/artifacts/ with an application/octet-stream body), else the
  // matched route's limit, else http::kDefaultBodyLimit. Quick and
  // non-blocking; valid after Mux.
  std::size_t BodyLimit(const http::Request& r) const;

  // The route table, in registration order (routes.cpp).
  static const std::vector<Route>& RouteTable();
  // The routes that only the hosted role serves (push devices, relay keys,
  // box pairings), registered after the route table when the server's role
  // is "hosted"; a self-hosted box answers them 404 (routes.cpp).
  static const std::vector<Route>& HostedRouteTable();

  // --- Lifecycle -----------------------------------------------------------------

  // Raises the draining signal, once; later calls do nothing.
  void StartDrain();
  // Closed by StartDrain; parked long polls wait on it.
  const std::shared_ptr<base::Signal>& Draining() const { return draining_; }

  // Drops rate-limit buckets idle for longer than `idle` in every limiter
  // but the operator-failure one (which only ever holds one bucket).
  void SweepLimiters(base::Duration idle);
  // The limiters themselves, for the evict loop's sweep.
  ratelimit::Limiters& Limiters() { return limits_; }

  // Runs the removal cascade again for every owed departure of a deleted
  // account (departures::Departures::RetryOwed); the prune loop calls it
  // on Departures() at the end of the hourly prune.
  void RetryOwedDepartures();
  // The removal cascade and the owed departures the member and account
  // routes use, shared with the prune loop.
  departures::Departures& Departures() { return departures_; }

  // The portal's canonical origin, or empty when the portal is off.
  std::string PortalOrigin() const;

  // --- Authentication wrappers ---------------------------------------------------

  // The tenant-plane wrappers (auth.cpp, agent_auth.cpp). Each refuses what
  // it cannot accept with a fixed status and text ({"error": ...}); a
  // storage failure while resolving a credential answers 500 "storage
  // failure" (the failure is logged), never 401. A wrapper that leases the
  // tenant's store releases the lease exactly once on every way out, after
  // the handler has returned or thrown.
  //
  // apiKeyAuth: an API key ("Bearer vnk_..."); refuses a suspended account,
  // charges the tenant's data rate, leases the store, puts tenant, account,
  // role, project access and role set on the request and judges the route's
  // authorization rule (roleGate) before the handler runs.
  http::Handler apiKeyAuth(http::Handler next);

  // --- Long polls (park.cpp) -----------------------------------------------------

  // Waits for `wake` (may be null: no wake-up source), the server's
  // draining signal, `deadline` or the client's going away, whichever comes
  // first, without holding the request's store: the scope lease is released
  // for the wait (the tenant is marked parked meanwhile) and a fresh one is
  // taken afterwards, for which an API key is judged again (revoked or
  // moved: 401 "unknown api key"; role lowered: the role gate's refusal). A
  // bearer session is judged again too (ended: 401 "invalid or expired
  // session"), and so is the account's suspension (403); an agent token
  // must still name the same source (re-minted: 401 "unknown token"). A poll past its
  // tenant's or its credential's share of parked polls (parkShares_) is
  // refused before it parks: 429 "too many long-polls open for this tenant"
  // or "... for this credential", with Retry-After.
  // `st` is the store the caller used before (null when it has none); it
  // must not be touched after the call, only the answer's store. With ok false the request is
  // finished (a refusal was written, or the client is gone and nothing was
  // written). Call from a handler behind apiKeyAuth or agentAuth, or any
  // handler without a scope lease (then only the wait happens).
  Parked parkReleased(http::ResponseWriter& w, http::Request& r, store::Store* st,
                      const std::shared_ptr<base::Signal>& wake, std::chrono::steady_clock::time_point deadline);

  // The same wait without a thread (see park.h): the handler returns right
  // after this call, writing nothing more; the request waits as a record
  // and, when the wait ends, `then(w, r, parked)` runs on a worker after the
  // same re-checks and with a fresh lease, exactly as parkReleased
  // continues. `then` runs only when parked.ok (the refusals and the
  // client's going are answered, or not, here); the scope lease it holds is
  // released when it returns. Refusals before the wait are those of
  // parkReleased, written before this returns; the front's bound on waiting
  // requests answers busy. A request whose store is held by its wrapper
  // alone (no scope lease: agent tokens), and one served without the front,
  // waits in place instead, and `then` runs before this returns.
  void park(http::ResponseWriter& w, http::Request& r, store::Store* st, std::shared_ptr<base::Signal> wake,
            std::chrono::steady_clock::time_point deadline, ParkThen then);

 private:
  // What follows every wait of a long poll, in place or resumed: the
  // caller judged again, a fresh lease taken, the API key judged again.
  Parked afterPark(http::ResponseWriter& w, http::Request& r, store::Store* st, ParkOutcome outcome);
  struct ParkHold;

  friend class ServerInternal;
  friend class ServerTestPeer;

  Server(control::Control& control, control::Manager& manager, std::string version, std::string role,
         base::ClockFn now);

  // The module-internal operations (server/server_internal.h): every
  // Server is built as a ServerInternal.
  ServerInternal& internals();
  const ServerInternal& internals() const;

  // health.cpp; not in ServerInternal because the chain benchmark reaches
  // it through its own peer.
  void handleHealthz(http::ResponseWriter& w, http::Request& r);

  // The web portal's state (portal_front.cpp); see portal_.
  struct WebPortal;


  // The fields, in the order of the server's record.

  Retention retention_;
  control::Control& control_;
  control::Manager& manager_;
  // The suspended-account set lives in the control handle
  // (control::Control::AccountSuspended), so a suspension is seen at once.
  std::mutex tenantCreateMu_;  // held around the owned-tenant cap check and the insert
  // Held by a project rename or delete across its store change and its
  // grant change, so a rename's move-back cannot restore grants that a
  // concurrent delete of the same project has just dropped.
  std::mutex projectMoveMu_;
  // The e-mail keys of account deletions under way. A second deletion with
  // the same address waits for the first and then proves its password
  // afresh, so it meets a deleted account (401) instead of deleting it a
  // second time alongside.
  std::mutex deletionsMu_;
  std::condition_variable deletionsDone_;
  std::set<std::string> deletions_ VN_GUARDED_BY(deletionsMu_);
  const std::string version_;
  const std::string role_;
  const base::ClockFn now_;
  const webhook::Sender* sender_ = nullptr;  // the delivery sender; null: test sends answer 503
  const action::Executor* actionExecutor_ = nullptr;  // null: action tests and runs answer 503
  // The eleven limiters of the request and credential plane, the status and
  // report limiters, the agent-tool limiters, issueWebhookFailLimit,
  // reverifyLimit, operatorFailLimit and relayTestLimit, built in that order
  // with the server's clock.
  ratelimit::Limiters limits_;
  // The removal cascade and the owed departures, auditing through audit().
  departures::Departures departures_;
  httpx::ClientIP clientIP_;
  // resetMail_: the reset and verification mail queue (with the account
  // routes); until then the token-logging flag it will hold lives here.
  std::atomic<bool> logTokens_{true};
  bool emailVerification_ = false;  // sign-up requires e-mail verification; off in this daemon
  // The rendered public status pages, the status host template (absent:
  // pages are served in path form only), and the optional custom-domain
  // facility (null: not installed, as in this daemon).
  StatusCache statusCache_;
  std::optional<StatusHost> statusHost_;
  std::unique_ptr<CustomDomains> customDomains_;
  const tracker::Transport* issueHTTP_ = nullptr;  // tracker calls; null: the tracker API answers 503
  endpointcoverage::FileRecorder* coverageObserver_ = nullptr;  // null: no coverage file
  std::string coverageSuite_;
  // evaluateStatusPage_ (with the status pages).
  bool insecureDataPlaneURL_ = false;
  // Whether the control database answers as the push device registry: the
  // members and "apns" integrations then carry their device counts. Set by
  // the hosted role (EnablePushRegistry); off on a self-hosted box.
  bool pushRegistry_ = false;
  const std::shared_ptr<base::Signal> draining_;  // closed once, by StartDrain
  // sourceGate_, checkAdmission_, singlePlacer_, checkRelease_: hooks of
  // the hosted check plane; absent here.
  BrowserRunNow browserRunNow_;  // empty: run-now answers 501
  ArtifactRelay artifactRelay_;  // empty: a recorded artifact answers 503
  placement::TargetResolver resolveTarget_;  // empty: egress::SystemResolve
  std::string operatorTokenHash_;  // lowercase hex SHA-256, or empty
  std::vector<std::function<std::string()>> metrics_;  // extra /metrics renderers; none here
  // portal_: the web portal (origin, host, cookie names, anti-forgery key,
  // file handler, parked-poll counts); null while the portal is off.
  std::unique_ptr<WebPortal> portal_;
  // Parked long polls per tenant and per credential (park.cpp).
  ParkShares parkShares_;
  // Requests of each tenant in handlers (tenant_share.cpp).
  HandlerShares handlerShares_;
  // What a poll parked without a thread waits for: its wake signal or the
  // drain, joined once per wake signal.
  ParkWakes parkWakes_;
  // Alerts the pull feed reads per batch: what one pull holds in memory.
  static constexpr std::size_t kPullBatch = 500;
  std::size_t pullBatch_ = kPullBatch;
  std::function<void()> pullBetweenBatchesForTest_;  // empty outside tests
  PullMemo pullMemo_;  // first pages shared by the pulls one change wakes
  compat::Table clientMins_;  // the server's own copy of the client minimums
  compat::VersionRecorder* versions_ = nullptr;  // a hook of the hosted deployment; absent here
  // When the agent floor line was last logged per tenant, project, source
  // and check kind (NUL-separated; the server's clock); see
  // internal::agentFloorDue for its bound.
  std::mutex agentFloorMu_;
  std::map<std::string, base::TimePoint> agentFloorLog_ VN_GUARDED_BY(agentFloorMu_);
  // The agent version last written per "tenant\nproject\nsource", and when
  // (the server's clock); cleared whole past kAgentVersionCacheSize entries.
  struct AgentVersionNote {
    std::string version;
    base::TimePoint written;
  };
  static constexpr std::size_t kAgentVersionCacheSize = 8192;
  std::mutex agentVersionsMu_;
  std::map<std::string, AgentVersionNote> agentVersions_ VN_GUARDED_BY(agentVersionsMu_);
  // What recorded agent results answered, so a repeat records nothing
  // (agent_results.cpp; made on first use).
  std::once_flag resultMemoOnce_;
  std::shared_ptr<internal::ResultMemo> resultMemo_;

  // Serving state, built by Mux.
  const obs::ServerMetrics obs_;
  obs::Counter auditFailures_;
  std::unique_ptr<http::Mux> router_;
  std::map<std::string, std::size_t, std::less<>> bodyLimits_;  // raised limits by pattern
};

}  // namespace vn::server
