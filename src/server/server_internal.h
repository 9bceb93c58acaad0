// Internals of the server module shared by its .cpp files and tests: the
// audit write's retry, and ServerInternal, the operations the route handlers
// and wrappers share and nothing outside src/server may call (replies and
// audit, owner and grant checks, the tenant gate, the wrappers other than
// apiKeyAuth, the middleware chain, the portal's sessions, and every route
// handler). Every Server is built as a ServerInternal, so a Server method
// reaches them through internals(), and a handler defined here reaches the
// public operations and the server's members directly.
//
//   internals().writeError(w, 404, "unknown project");
//
// Thread-safety: retryBriefly is a pure function; ServerInternal is as
// Server.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "server/server.h"
#include "control/status_domains.h"
#include "control/status_slugs.h"
#include "store/status_pages.h"
#include "server/status_public.h"

namespace vn::config {
struct Check;
}  // namespace vn::config

namespace vn::control {
struct AuditEntry;
}  // namespace vn::control

namespace vn::store {
struct Action;
struct AlertSnapshot;
struct CheckInfo;   // store/checks.h
struct CheckPause;  // store/checks.h
struct CheckRun;    // store/check_history.h
}  // namespace vn::store

namespace vn::valid {
struct FieldError;
}  // namespace vn::valid
namespace vn::httpx {
struct AgentIdentity;  // httpx/context.h
}  // namespace vn::httpx

namespace vn::server::internal {

// The pauses between the attempts of an audit write: three attempts within
// a quarter of a second, short enough that the request waiting on it is
// barely held up, long enough to ride out a locked database file.
inline constexpr std::array<base::Duration, 2> kAuditBackoff = {std::chrono::milliseconds(50),
                                                                std::chrono::milliseconds(200)};

// Calls `write` until it returns, at most kAuditBackoff.size() + 1 times,
// calling `sleep` with each pause in between. Answers nullopt once a call
// returned, else the last call's failure. Never throws.
std::optional<base::Error> retryBriefly(const std::function<void()>& write,
                                       const std::function<void(base::Duration)>& sleep);

}  // namespace vn::server::internal

namespace vn::server {

struct IntegrationView;  // server/integration_views.h

// Adds no state to Server: it is the same object seen with its
// module-internal operations.
class ServerInternal final : public Server {
 public:
  ServerInternal(control::Control& control, control::Manager& manager, std::string version, std::string role,
                 base::ClockFn now);

  // --- Replies and audit (for handlers) ------------------------------------------

  // `status` with {"error": message}.
  void writeError(http::ResponseWriter& w, int status, std::string_view message) const;
  // 429 {"error":"rate limit exceeded"} with Retry-After in whole seconds,
  // rounded up, when the wait is positive.
  void writeThrottled(http::ResponseWriter& w, base::Duration retry_after) const;

  // Writes one audit entry (tenant, actor, action, detail, the server's
  // time). The change it records is already committed, so a failure never
  // fails the request: the write is retried briefly, and if it still fails
  // the whole entry goes to the log as an ERROR line and is counted in
  // vigilnest_audit_write_failures_total. Never throws.
  void audit(const std::string& tenant_id, const std::string& actor, const std::string& action,
             const std::string& detail);

  // --- Owner checks (for handlers; reprove.cpp) ----------------------------------
  // Proves the account's current password again: an empty one answers 400
  // "validation failed" with `missing` as the field's message; the
  // re-verification limiter (by account and session) answers 429 when spent;
  // a wrong password answers 401 "invalid password" and keeps its token
  // spent, a right one gives it back. True when proven; otherwise answered.
  bool reproveOwnerAct(http::ResponseWriter& w, const http::Request& r, const std::string& password,
                       const std::string& missing, const std::string& account_id);
  bool reproveOwnerRemoval(http::ResponseWriter& w, const http::Request& r, const std::string& password,
                           const std::string& account_id);
  // True when granting `role` needs no re-proof (it is not "owner" and lacks
  // members:write in the request's role set) or the re-proof succeeded.
  bool reproveGrant(http::ResponseWriter& w, const http::Request& r, const std::string& account_id,
                    const control::Role& role, const std::string& password);
  // The tenant's owners in membership order; none when unreadable (logged).
  std::vector<control::Membership> owners(const std::string& tenant_id);
  bool soleOwner(const std::string& tenant_id);
  std::vector<std::string> coOwners(const std::string& tenant_id, const std::string& account_id);
  // Logs a tenant deleted while it had other owners; nothing when none.
  void logTenantDeletedOverCoOwners(const std::string& tenant_id, const std::string& account_id,
                                    const std::vector<std::string>& co_owners);
  // (present, go on): whether the request has a body that is not blank, and
  // false for go-on when a body over 256 KiB was answered 400.
  std::pair<bool, bool> bodyPresent(http::ResponseWriter& w, const http::Request& r);

  // --- Tenant gate (for handlers; tenant_gate.cpp) -------------------------------
  // The signed-in caller's membership of the tenant, having put the caller's
  // project access and the tenant's role set on the request and judged the
  // matched route's rule against them. Otherwise answered (403 "not a
  // member of this tenant", the rule's 403, or 500) and nullopt.
  std::optional<control::Membership> requireMembership(http::ResponseWriter& w, http::Request& r,
                                                       const std::string& tenant_id);
  // False after answering 409 {"error": reason} for a tenant whose data
  // lives on its own box, or 500 when the tenant cannot be read.
  bool requireHostedTenant(http::ResponseWriter& w, const std::string& tenant_id, std::string_view reason);

  // --- Project grant checks (for handlers; grant_checks.cpp) ----------------------
  // An absent list passes as it is. A present one is validated (422 on the
  // field "projects"), each role must exist (400 "unknown role") and be
  // grantable by `granter` (403), and each project must exist in the
  // tenant's store (422 "unknown_project"). Answers (the list sorted by
  // project, go on); go-on false means the refusal is written.
  std::pair<std::optional<std::vector<control::ProjectGrant>>, bool> checkGrants(
      http::ResponseWriter& w, const http::Request& r, const std::string& tenant_id, const control::Role& granter,
      const std::optional<std::vector<control::ProjectGrant>>& grants);
  // (outranks, go on): whether `caller` may act on the member `target`
  // (their role and every grant role); go-on false after a 500 for an
  // unreadable project access.
  std::pair<bool, bool> outranksMember(http::ResponseWriter& w, const http::Request& r, const control::Role& caller,
                                       const control::Membership& target);

  // --- Rules and on-call participants (for handlers) ------------------------------
  // Every member of the tenant: account ID -> e-mail address. Throws the
  // control plane's read error.
  std::map<std::string, std::string> tenantMembers(const std::string& tenant_id);
  // The members whose tenant role lacks "alerts:write" (a role the tenant
  // does not define has no permissions). Throws the read error of the
  // members or of the role set.
  std::set<std::string> tenantViewers(const std::string& tenant_id);
  // True when every account may be paged: a member of the request's tenant
  // whose role holds "alerts:write". Otherwise answers 422 with one sentence
  // per account that may not, in order (or 500 when the members cannot be
  // read) and is false. An empty list passes without a read.
  bool checkParticipants(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& account_ids);
  // Answers a failed rule write: 409 for a taken name, 422 with the
  // problems of a RefError, 429 for a cap, 404 "unknown project", else 500.
  void writeRuleErr(http::ResponseWriter& w, const base::Error& err);

  // --- Authentication wrappers (auth.cpp, agent_auth.cpp) --------------------------


  // Passes requests bearing the operator token ("Bearer vno_..."); refuses
  // everything else with 401 "operator credential required", or 429 once
  // the shared budget of failed attempts (10, refilled at 1/s) is spent. A
  // correct token is never throttled.
  http::Handler operatorAuth(http::Handler next);

  // True when an operator token is configured and `token` hashes to its
  // digest (compared in constant time).
  bool operatorTokenMatches(std::string_view token) const;

  // The other tenant-plane wrappers, as apiKeyAuth (server/server.h).
  // ingestAuth: a source's ingest token ("Bearer vni_<tenant>_<hex>"); puts
  // the leased store and the source on the request.
  http::Handler ingestAuth(http::Handler next);
  // sessionAuth: a bearer session token ("Bearer vns_..."); puts the
  // signed-in account on the request. No tenant, no store.
  http::Handler sessionAuth(http::Handler next);
  // agentAuth: an agent token ("Bearer vnp_<tenant>_<hex>"); leases the
  // store, charges the tenant's ingest rate and puts the store, the tenant
  // and the agent's source on the request. Every refusal of the credential
  // itself is 401 "unknown token".
  http::Handler agentAuth(http::Handler next);

  // Wraps a route's handler in its wrapper (routes.cpp).
  http::Handler wrap(Wrapper wrapper, http::Handler handler);

  // The middleware chain around the router, outermost first (chain.cpp).
  http::Handler chain(http::Handler router);
  http::Handler versionHandshake(http::Handler next);
  http::Handler statusHostFront(http::Handler next);
  http::Handler noStoreAPI(http::Handler next);
  http::Handler portalFront(http::Handler next);
  http::Handler obsHTTP(http::Handler next);
  // Ends a request's waits for a store's connection with the request
  // (store_waits.cpp).
  http::Handler storeWaits(http::Handler next);
  http::Handler coverage(http::Handler next);

  // --- Portal front (portal_front.cpp) ---------------------------------------------

  // The request arrived on the portal's host and port (always false while
  // the portal is off).
  bool onHost(const http::Request& r) const;
  // A GET or HEAD outside /v1 and /public, other than /healthz, that no
  // route matches: a page of the single-page application.
  bool servesSPA(const http::Request& r) const;

  // --- Portal sessions (web_session.cpp) ------------------------------------------

  // Which cookie form of a wrapper judges a portal request.
  enum class PortalForm {
    kData,     // apiKeyAuth's: the tenant named by X-Vigilnest-Tenant
    kSession,  // sessionAuth's: the account alone
  };
  // True when the request carries a portal session cookie (webCookie) and
  // was therefore judged, in `form`, by the cookie alone: answered, or
  // passed to `next`. False: the bearer checks judge it.
  bool portalJudges(http::ResponseWriter& w, http::Request& r, const http::Handler& next, PortalForm form);
  // The session cookie's value, only while the portal is on, for a request
  // without an Authorization header that arrived on the portal host; nullopt
  // when absent or empty.
  std::optional<std::string> webCookie(const http::Request& r) const;
  // Judges the session named by `token`: 401 "invalid or expired session"
  // (clearing the cookies on /v1/web/logout and /v1/web/session), 403 "csrf
  // check failed" for an unsafe request without the anti-forgery proof, 403
  // "account suspended", 500 when storage fails. Records activity (at most
  // once a minute), renewing a persistent session's cookies when it did,
  // and puts the account and the WebAuth on the request. False when it
  // answered.
  bool authenticateWeb(http::ResponseWriter& w, http::Request& r, const std::string& token);
  // The cookie forms of sessionAuth and apiKeyAuth.
  void webSessionAuth(http::ResponseWriter& w, http::Request& r, const std::string& token, const http::Handler& next);
  void webDataAuth(http::ResponseWriter& w, http::Request& r, const std::string& token, const http::Handler& next);
  // Counts a parked poll of the request's browser session: false (429
  // written) when the session already has its maximum parked; true and
  // nothing counted for any other request. `*digest` is set to the counted
  // session's digest (left empty when nothing was counted); pass it to
  // leaveWebPark when the park ends.
  bool enterWebPark(http::ResponseWriter& w, const http::Request& r, std::string* digest);
  void leaveWebPark(const std::string& digest);
  // After a park: whether the request's browser session still stands (live,
  // same account, not suspended, still a member of the request's tenant).
  // False when it answered, withdrawing any cookie set before.
  bool recheckWebAfterPark(http::ResponseWriter& w, http::Request& r);
  // Replaces the request's browser session with a fresh one of the same
  // persistence and sets its cookies; when that fails, ends the session and
  // clears the cookies (logged). Nothing for other requests.
  void rotateWebSession(http::ResponseWriter& w, const http::Request& r);
  // The portal's cookies on the response (each set at most once).
  void setSessionCookies(http::ResponseWriter& w, const std::string& token, bool persistent);
  void setXSRFCookie(http::ResponseWriter& w, const std::string& digest, bool persistent);
  void clearCookies(http::ResponseWriter& w);

  // --- Portal account routes (web_account.cpp) -------------------------------------

  // 404 while the portal is off; 403 "csrf check failed" unless Origin is
  // exactly the portal's origin. True when the request may go on.
  bool webPreSession(http::ResponseWriter& w, const http::Request& r);
  // Ends the browser's earlier session (when its cookie names a live one),
  // opens a new one for `account` and sets its cookies; answers the
  // account's memberships, or nullopt after writing 500.
  std::optional<std::vector<control::Membership>> startWebSession(http::ResponseWriter& w, const http::Request& r,
                                                                  bool remember, const control::Account& account);
  // 200/201 with the account and its memberships.
  void answerWebAccount(http::ResponseWriter& w, int status, const control::Account& account,
                        const std::vector<control::Membership>& memberships);
  void handleWebLogin(http::ResponseWriter& w, http::Request& r);
  void handleWebSignup(http::ResponseWriter& w, http::Request& r);
  void handleWebSignupVerify(http::ResponseWriter& w, http::Request& r);
  void handleWebLogout(http::ResponseWriter& w, http::Request& r);
  void handleWebSession(http::ResponseWriter& w, http::Request& r);

  // --- Tenant plane (auth.cpp, role_gate.cpp, suspension.cpp, park.cpp) ------------

  // What an authenticated tenant-plane credential grants, with the caller's
  // project access and the tenant's role set read along with it.
  struct TenantGrant {
    std::string accountID;
    std::string tenantID;
    control::Role role;
    std::optional<std::vector<std::string>> scopes;  // absent for API keys
    control::ProjectAccess access;
    control::TenantRoles roles;
  };
  // Enters the grant's tenant and runs `next`; `deny` answers a tenant whose
  // data lives on its own box. The grant's texts move onto the request.
  // Waits (without a thread) for the tenant's share of handler threads.
  void enterTenantPlane(http::ResponseWriter& w, http::Request& r, TenantGrant grant,
                        void (*deny)(http::ResponseWriter&), const http::Handler& next);
  // enterTenantPlane once the request holds its place in the share.
  void enterLeasedTenant(http::ResponseWriter& w, http::Request& r, TenantGrant grant,
                         void (*deny)(http::ResponseWriter&), const http::Handler& next, HandlerShares::Slot share);

  // What runs once a request holds its place in its tenant's share; the
  // place is given on when the slot goes.
  using InShare = std::function<void(http::ResponseWriter&, http::Request&, HandlerShares::Slot)>;
  // Runs `rest` at once when `tenant` is within its share of handler
  // threads; else suspends the request in the tenant's queue (holding no
  // thread) and runs `rest` on a worker once a place is handed to it. A
  // full queue, no room for another suspended request, a drain or the
  // request's deadline answer writeBusy; a client gone is answered nothing
  // (tenant_share.cpp).
  void inTenantShare(http::ResponseWriter& w, http::Request& r, const std::string& tenant, InShare rest);
  // What storeWaits does around `next`, for continuations that run after
  // the layers have returned (store_waits.cpp).
  static void serveBoundingStoreWaits(http::ResponseWriter& w, http::Request& r, const http::Handler& next);
  // A lease on the store of the tenant that a source credential names after
  // `prefix` ("vni_" or "vnp_"); an empty lease when it answered instead:
  // 401 "unknown token" for a token naming no tenant served here, 500 for a
  // storage failure, or writeAcquireErr's answer.
  control::Lease leaseTokenTenant(http::ResponseWriter& w, std::string_view token, std::string_view prefix);
  // Judges the request against its route's authorization rule, given the
  // caller's project access and the tenant's role set as just read (with
  // the credential), and puts both on it; false when it wrote a refusal.
  // `again` when the request was judged before (after a park): values it
  // carries from then are replaced.
  bool roleGate(http::ResponseWriter& w, http::Request& r, control::ProjectAccess access, control::TenantRoles roles,
                bool again = false);
  // Whether the account is suspended. Throws the control plane's failure to
  // read the suspended set.
  bool accountSuspended(const std::string& account_id);
  // Re-validates an API key after a park, against the fresh store `st`.
  bool recheckParkedKey(http::ResponseWriter& w, http::Request& r, store::Store& st);
  // Re-validates a bearer session after a park.
  bool recheckParkedSession(http::ResponseWriter& w, http::Request& r);

  // --- Route handlers --------------------------------------------------------------
  void handleMetrics(http::ResponseWriter& w, http::Request& r);  // metrics.cpp
  // The hosted role's push devices, relay keys and box pairings
  // (hosted_handlers.cpp; Server::HostedRouteTable).
  void handleListDevices(http::ResponseWriter& w, http::Request& r);
  void handleRegisterDevice(http::ResponseWriter& w, http::Request& r);
  void handleUnregisterDevice(http::ResponseWriter& w, http::Request& r);
  void handleRotateRelayKey(http::ResponseWriter& w, http::Request& r);
  void handleListBoxPairings(http::ResponseWriter& w, http::Request& r);
  void handleRevokeBoxPairing(http::ResponseWriter& w, http::Request& r);
  void handleRoles(http::ResponseWriter& w, http::Request& r);    // roles_handler.cpp
  // Accounts (account_handlers.cpp, account_recovery.cpp).
  void handleSignup(http::ResponseWriter& w, http::Request& r);
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleMe(http::ResponseWriter& w, http::Request& r);
  void handleUpdateProfile(http::ResponseWriter& w, http::Request& r);
  void handleChangeEmail(http::ResponseWriter& w, http::Request& r);
  void handleChangePassword(http::ResponseWriter& w, http::Request& r);
  void handleSignupVerify(http::ResponseWriter& w, http::Request& r);
  void handleEmailChangeVerify(http::ResponseWriter& w, http::Request& r);
  void handleRequestPasswordReset(http::ResponseWriter& w, http::Request& r);
  void handleResetPassword(http::ResponseWriter& w, http::Request& r);
  // The shared sign-up and login bodies (also the portal's): the account, or
  // nullopt when the refusal has been written.
  std::optional<control::Account> signupAccount(http::ResponseWriter& w, const http::Request& r,
                                                const std::string& email, const std::string& password);
  std::optional<control::Account> loginAccount(http::ResponseWriter& w, const http::Request& r,
                                               const std::string& email, const std::string& password);
  // Mints a bearer session and answers `status` with the account and the
  // token; 500 "storage failure" when the session cannot be stored.
  void answerWithSession(http::ResponseWriter& w, int status, const control::Account& account);
  // Answers 404 when e-mail verification is off (always, in this daemon).
  bool refuseUnlessVerifying(http::ResponseWriter& w) const;
  // Tenants and plans (tenant_handlers.cpp, plan_handlers.cpp).
  void handleCreateTenant(http::ResponseWriter& w, http::Request& r);
  void handleListTenants(http::ResponseWriter& w, http::Request& r);
  void handleRenameTenant(http::ResponseWriter& w, http::Request& r);
  void handleDeleteTenant(http::ResponseWriter& w, http::Request& r);
  void handleGetPlan(http::ResponseWriter& w, http::Request& r);
  void handleSetPlan(http::ResponseWriter& w, http::Request& r);
  // Custom roles (custom_role_handlers.cpp).
  void handleListTenantRoles(http::ResponseWriter& w, http::Request& r);
  void handleCreateTenantRole(http::ResponseWriter& w, http::Request& r);
  void handleUpdateTenantRole(http::ResponseWriter& w, http::Request& r);
  void handleDeleteTenantRole(http::ResponseWriter& w, http::Request& r);
  // Alert rules (rule_handlers.cpp).
  void handleListRules(http::ResponseWriter& w, http::Request& r);
  void handleCreateRule(http::ResponseWriter& w, http::Request& r);
  void handleGetRule(http::ResponseWriter& w, http::Request& r);
  void handleUpdateRule(http::ResponseWriter& w, http::Request& r);
  void handleDeleteRule(http::ResponseWriter& w, http::Request& r);
  // Checks (check_handlers.cpp; admission in placement/check_admission.h).
  void handleListChecks(http::ResponseWriter& w, http::Request& r);
  void handleCreateCheck(http::ResponseWriter& w, http::Request& r);
  void handleGetCheck(http::ResponseWriter& w, http::Request& r);
  void handleUpdateCheck(http::ResponseWriter& w, http::Request& r);
  void handleDeleteCheck(http::ResponseWriter& w, http::Request& r);
  // A failed check write: 409 for a taken name, 422 with a reference
  // error's problems, 429 "<limit>: <message>" (no Retry-After) or "check
  // quota exceeded", else the storage mapping.
  void writeCheckErr(http::ResponseWriter& w, const base::Error& err);
  // Admission of `check` against `prior` (null: none); false after writing
  // the refusal: 422 "validation failed" when a field error's rule is
  // single_placement or agent_only, 400 for other field errors, 422 with
  // the problems otherwise.
  bool admitCheck(http::ResponseWriter& w, const http::Request& r, store::Store& st, const std::string& project,
                  config::Check& check, const config::Check* prior);
  // Rule mutes (mute_handlers.cpp).
  void handleMuteRule(http::ResponseWriter& w, http::Request& r);
  void handleUnmuteRule(http::ResponseWriter& w, http::Request& r);
  void handleListMutes(http::ResponseWriter& w, http::Request& r);
  // Invites and API keys (invite_handlers.cpp, api_key_handlers.cpp).
  void handleCreateInvite(http::ResponseWriter& w, http::Request& r);
  void handleListInvites(http::ResponseWriter& w, http::Request& r);
  void handleRevokeInvite(http::ResponseWriter& w, http::Request& r);
  void handleRedeemInvite(http::ResponseWriter& w, http::Request& r);
  void handleCreateKey(http::ResponseWriter& w, http::Request& r);
  void handleListKeys(http::ResponseWriter& w, http::Request& r);
  // The audit log (audit_handlers.cpp). auditForLimited keeps of `page`
  // (read with `action` and `limit`) the entries AuditFilter shows the
  // limited `access`, reading older pages until `limit` are kept or the log
  // ends; it leases the tenant's store unless the tenant's data lives on its
  // own box. auditProjectNames: every project name that "project.create"
  // and "project.rename" entries hold, with the projects of `st` when
  // given. Both throw the first read or lease failure.
  void handleListAudit(http::ResponseWriter& w, http::Request& r);
  std::vector<control::AuditEntry> auditForLimited(const std::string& tenant_id, const control::ProjectAccess& access,
                                                   const std::string& action, std::vector<control::AuditEntry> page,
                                                   int limit);
  std::set<std::string> auditProjectNames(const std::string& tenant_id, store::Store* st);
  // The team-wide lists (team_lists.cpp).
  void handleTeamSources(http::ResponseWriter& w, http::Request& r);
  void handleTeamOnCallSchedules(http::ResponseWriter& w, http::Request& r);
  void handleTeamIntegrations(http::ResponseWriter& w, http::Request& r);
  void handleRevokeKey(http::ResponseWriter& w, http::Request& r);
  // Projects and sources (project_handlers.cpp, source_handlers.cpp).
  void handleListProjects(http::ResponseWriter& w, http::Request& r);
  void handleCreateProject(http::ResponseWriter& w, http::Request& r);
  void handleDeleteProject(http::ResponseWriter& w, http::Request& r);
  void handleRenameProject(http::ResponseWriter& w, http::Request& r);
  void handleListSources(http::ResponseWriter& w, http::Request& r);
  void handleCreateSource(http::ResponseWriter& w, http::Request& r);
  void handleUpdateSource(http::ResponseWriter& w, http::Request& r);
  void handleDeleteSource(http::ResponseWriter& w, http::Request& r);
  void handleRotateSourceToken(http::ResponseWriter& w, http::Request& r);
  // Logs: search, facets and histogram, one line, tails, deletion and saved
  // views (log_search_handlers.cpp, log_line_handlers.cpp,
  // log_tail_handlers.cpp, view_handlers.cpp).
  void handleLogSearch(http::ResponseWriter& w, http::Request& r);
  void handleLogFacets(http::ResponseWriter& w, http::Request& r);
  void handleLogHistogram(http::ResponseWriter& w, http::Request& r);
  void handleLogLine(http::ResponseWriter& w, http::Request& r);
  void handleDeleteLogLine(http::ResponseWriter& w, http::Request& r);
  void handleDeleteSourceLogs(http::ResponseWriter& w, http::Request& r);
  void handleLogTail(http::ResponseWriter& w, http::Request& r);
  void handleTenantLogTail(http::ResponseWriter& w, http::Request& r);
  void handleListViews(http::ResponseWriter& w, http::Request& r);
  void handleCreateView(http::ResponseWriter& w, http::Request& r);
  void handleUpdateView(http::ResponseWriter& w, http::Request& r);
  void handleDeleteView(http::ResponseWriter& w, http::Request& r);
  // Secret findings and blocked values (secret_handlers.cpp).
  void handleListSecretFindings(http::ResponseWriter& w, http::Request& r);
  void handleTenantSecretFindings(http::ResponseWriter& w, http::Request& r);
  void handleDismissSecretFinding(http::ResponseWriter& w, http::Request& r);
  void handleListSecretBlocks(http::ResponseWriter& w, http::Request& r);
  void handleCreateSecretBlock(http::ResponseWriter& w, http::Request& r);
  void handleDeleteSecretBlock(http::ResponseWriter& w, http::Request& r);
  // Alerts: the pull feed and the transitions (pull_handler.cpp,
  // alert_handlers.cpp).
  void handlePull(http::ResponseWriter& w, http::Request& r);
  // The pull feed's answer from `batch` (the first batch after `cursor`,
  // read under `ceiling`) on: at once, or once a parked pull resumed.
  void answerPull(http::ResponseWriter& w, http::Request& r, store::Store& st, std::int64_t cursor,
                  std::size_t batch_size, std::int64_t ceiling, std::vector<store::AlertSnapshot> batch);
  // A woken pull's answer: the page another pull woken by the same change
  // read from the same cursor this second, else its own read.
  void answerWokenPull(http::ResponseWriter& w, http::Request& r, store::Store& st, std::int64_t cursor,
                       std::size_t batch_size);
  void handleAck(http::ResponseWriter& w, http::Request& r);
  void handleResolve(http::ResponseWriter& w, http::Request& r);
  // Acknowledges the path's alert (`resolve_cause` null) or resolves it
  // with that cause, audits `action` and answers the alert's view.
  void handleTransition(http::ResponseWriter& w, http::Request& r, std::string_view action,
                        const store::AlertCause* resolve_cause);
  // Incidents (incident_handlers.cpp, incident_actions.cpp,
  // incident_settings.cpp).
  void handleListIncidents(http::ResponseWriter& w, http::Request& r);
  void handleOpenIncident(http::ResponseWriter& w, http::Request& r);
  void handleGetIncident(http::ResponseWriter& w, http::Request& r);
  void handleEditIncident(http::ResponseWriter& w, http::Request& r);
  void handleAcceptIncident(http::ResponseWriter& w, http::Request& r);
  void handleResolveIncident(http::ResponseWriter& w, http::Request& r);
  void handleReopenIncident(http::ResponseWriter& w, http::Request& r);
  void handleAttachIncidentAlerts(http::ResponseWriter& w, http::Request& r);
  void handleDetachIncidentAlert(http::ResponseWriter& w, http::Request& r);
  void handleAddIncidentEntry(http::ResponseWriter& w, http::Request& r);
  void handleUpdateIncidentEntry(http::ResponseWriter& w, http::Request& r);
  void handleDeleteIncidentEntry(http::ResponseWriter& w, http::Request& r);
  void handlePublishIncident(http::ResponseWriter& w, http::Request& r);
  void handleRotateIncidentLink(http::ResponseWriter& w, http::Request& r);
  // Reports and the public report page (report_handlers.cpp,
  // public_report_handlers.cpp).
  void handleCreateReport(http::ResponseWriter& w, http::Request& r);
  void handleListReports(http::ResponseWriter& w, http::Request& r);
  void handleGetReport(http::ResponseWriter& w, http::Request& r);
  void handleUpdateReport(http::ResponseWriter& w, http::Request& r);
  void handleDeleteReport(http::ResponseWriter& w, http::Request& r);
  void handleRotateReportUUID(http::ResponseWriter& w, http::Request& r);
  void handleAddReportEntry(http::ResponseWriter& w, http::Request& r);
  void handleUpdateReportEntry(http::ResponseWriter& w, http::Request& r);
  void handleDeleteReportEntry(http::ResponseWriter& w, http::Request& r);
  void handlePublicReport(http::ResponseWriter& w, http::Request& r);
  void handlePublicReportAuth(http::ResponseWriter& w, http::Request& r);
  // The report the path's identifier names, once found: `password` is none
  // on the page route; an empty or over-long one answers "password
  // required" (to a browser's form, the prompt again, for the found
  // report's own link).
  void servePublicReport(http::ResponseWriter& w, http::Request& r, const std::optional<std::string>& password);
  struct Rotated {
    std::string public_uuid;
    bool shared = false;
  };
  // Gives report `id` of `project` a new public identifier: a shared one
  // registers the new identifier first and unregisters the old one after
  // the store changed (the new one again when the store step fails).
  // Answers 404 `not_found` or 500 itself and then nullopt.
  std::optional<Rotated> rotatePublicLink(http::ResponseWriter& w, http::Request& r, store::Store& st,
                                          const std::string& project, const std::string& id,
                                          std::string_view not_found);
  // Removes a registration, logging a failure.
  void unregisterQuietly(const std::string& public_uuid);
  void handleGetIncidentSettings(http::ResponseWriter& w, http::Request& r);
  void handleSetIncidentSettings(http::ResponseWriter& w, http::Request& r);
  // The incident view {alerts, entries, incident} of `id` as the caller may
  // read it, answered with `status`; 500 "storage failure" when unreadable.
  void writeIncident(http::ResponseWriter& w, const http::Request& r, store::Store& st, const std::string& id,
                     int status);
  // True for an empty lead or a member's account ID; otherwise answered
  // (400 field "lead", or 500).
  bool leadIsMember(http::ResponseWriter& w, const http::Request& r, const std::string& lead);
  // Maintenance windows (maintenance_handlers.cpp).
  void handleListMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleCreateMaintenance(http::ResponseWriter& w, http::Request& r);
  void handlePreviewMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleGetMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleUpdateMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleDeleteMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleMaintenanceOccurrences(http::ResponseWriter& w, http::Request& r);
  // On-call schedules and overrides (oncall_handlers.cpp).
  void handleCreateOnCallSchedule(http::ResponseWriter& w, http::Request& r);
  void handleListOnCallSchedules(http::ResponseWriter& w, http::Request& r);
  void handleGetOnCallSchedule(http::ResponseWriter& w, http::Request& r);
  void handleUpdateOnCallSchedule(http::ResponseWriter& w, http::Request& r);
  void handleDeleteOnCallSchedule(http::ResponseWriter& w, http::Request& r);
  void handleOnCallCurrent(http::ResponseWriter& w, http::Request& r);
  void handleCreateOnCallOverride(http::ResponseWriter& w, http::Request& r);
  void handleListOnCallOverrides(http::ResponseWriter& w, http::Request& r);
  void handleDeleteOnCallOverride(http::ResponseWriter& w, http::Request& r);
  // The body as a schedule that passed its own rules (else 422 with the
  // problems) and whose participants may all be paged (checkParticipants);
  // nullopt after the refusal is written (400 for a body that is not one).
  std::optional<config::OnCallSchedule> decodeSchedule(http::ResponseWriter& w, const http::Request& r);
  // Answers a failed schedule create or update: 409 for a taken name, 429
  // for the schedule cap, else 500.
  void writeScheduleErr(http::ResponseWriter& w, const base::Error& err);
  // Answers a failed window write: 400 on the field of a WindowFieldError,
  // 429 for the window cap, 404 "unknown project", else 500.
  void writeMaintenanceErr(http::ResponseWriter& w, const base::Error& err);
  // True when every picked component may show a window of `project`;
  // otherwise answered (400 on "components", or 500) and false.
  bool windowComponentsAllowed(http::ResponseWriter& w, const http::Request& r, store::Store& st,
                               const std::string& project, const std::vector<std::string>& components);
  // The projects a status component is bound to, ascending (empty: none);
  // nullopt when no such component exists. Throws the store's error.
  std::optional<std::vector<std::string>> componentBoundProjects(store::Store& st, const std::string& component_id);
  // The actor of a notice: the caller's e-mail address, or "API key" when
  // the account cannot be read or has none.
  std::string muteActor(const http::Request& r);
  // Queues the notice of a committed window change; a failure is logged.
  void announceMaintenance(const http::Request& r, store::Store& st, const std::string& project,
                           std::string_view event, const store::MaintenanceWindow& window);
  // Event ingest (ingest_handlers.cpp).
  void handleIngest(http::ResponseWriter& w, http::Request& r);
  // Answers a batch body (a JSON array, or newline-delimited JSON) and
  // returns true; false, having written nothing, for a body of one event.
  bool routeIngestBatch(http::ResponseWriter& w, http::Request& r);
  // One page of the projects a project-limited caller sees, read from the
  // store in pages of 500 until the page is full. Throws the read error.
  store::ProjectPage grantedProjectPage(const http::Request& r, store::Store& st, int limit, const std::string& after);
  // Records the acting account as the creator of the new object (kind
  // "source": the project's source `key`; "endpoint": the endpoint with ID
  // `key`) where none is recorded yet, then, for an endpoint, runs the
  // departure check (disableIfDeparted). A failure is logged, never
  // answered (outbound_stamps.cpp).
  void stampCreator(const http::Request& r, store::Store& st, std::string_view kind, const std::string& project,
                    const std::string& key);
  // Integrations and plain webhooks (integration_handlers.cpp,
  // integration_sends.cpp, webhook_handlers.cpp).
  // Whether the tenant's plan closes integrations for this write (a
  // creation, or a change that re-points one); the refusal is answered.
  bool refuseIntegrationWrite(http::ResponseWriter& w, const http::Request& r, bool creating, bool repointing);
  void handleCreateIntegration(http::ResponseWriter& w, http::Request& r);
  void handleListIntegrations(http::ResponseWriter& w, http::Request& r);
  void handleGetIntegration(http::ResponseWriter& w, http::Request& r);
  void handleUpdateIntegration(http::ResponseWriter& w, http::Request& r);
  void handleDeleteIntegration(http::ResponseWriter& w, http::Request& r);
  void handleEnableIntegration(http::ResponseWriter& w, http::Request& r);
  void handleDisableIntegration(http::ResponseWriter& w, http::Request& r);
  void setIntegrationEnabled(http::ResponseWriter& w, http::Request& r, bool enabled);
  void handleTestIntegration(http::ResponseWriter& w, http::Request& r);
  void handleListIntegrationDeliveries(http::ResponseWriter& w, http::Request& r);
  void handleCreateWebhook(http::ResponseWriter& w, http::Request& r);
  void handleListWebhooks(http::ResponseWriter& w, http::Request& r);
  void handleUpdateWebhook(http::ResponseWriter& w, http::Request& r);
  void handleDeleteWebhook(http::ResponseWriter& w, http::Request& r);
  // Runbook actions (action_handlers.cpp).
  void handleCreateAction(http::ResponseWriter& w, http::Request& r);
  void handleListActions(http::ResponseWriter& w, http::Request& r);
  void handleGetAction(http::ResponseWriter& w, http::Request& r);
  void handleUpdateAction(http::ResponseWriter& w, http::Request& r);
  void handleDeleteAction(http::ResponseWriter& w, http::Request& r);
  void handleTestAction(http::ResponseWriter& w, http::Request& r);
  void handleRunAction(http::ResponseWriter& w, http::Request& r);
  void handleListActionExecutions(http::ResponseWriter& w, http::Request& r);
  // Whether the tenant's plan closes actions for this write; the refusal
  // is answered.
  bool refuseActionWrite(http::ResponseWriter& w, const http::Request& r, bool creating, bool repointing);
  // The project's action `id`; otherwise answered (404 "unknown action", or
  // 500 when it cannot be read or opened) and nullopt.
  std::optional<store::Action> readAction(http::ResponseWriter& w, store::Store& st, const std::string& project,
                                          const std::string& id);
  // readAction, answering 409 "action is disabled" for a disabled one.
  std::optional<store::Action> fireableAction(http::ResponseWriter& w, store::Store& st, const std::string& project,
                                              const std::string& id);
  // One request of a test or manual run: its status (0 without a reply),
  // reply prefix, redacted error ("" on success) and duration.
  struct Fired {
    std::int64_t status = 0;
    std::string prefix;
    std::string error;
    std::int64_t duration_ms = 0;
  };
  // Sends `a` once through the executor under the request's context.
  // REQUIRES: an executor is installed.
  Fired fireAction(const http::Request& r, const store::Action& a);
  // The relay row's test admission: the caller's role must hold
  // team_settings:write (else 403), then one token of relayTestLimit by
  // tenant (else 429 with Retry-After; nothing spent). True when admitted.
  bool admitRelayTest(http::ResponseWriter& w, const http::Request& r);
  // Pointer stamps of outbound objects (outbound_stamps.cpp); failures are
  // logged, never answered. stampPointer records the acting account (may be
  // empty) as the one that pointed or enabled the endpoint or action `key`,
  // then runs the departure check; reviewedPointer clears the row's review
  // flag when the caller's role holds members:write.
  void stampPointer(const http::Request& r, store::Store& st, std::string_view kind, const std::string& project,
                    const std::string& key);
  void reviewedPointer(const http::Request& r, store::Store& st, std::string_view kind, const std::string& project,
                       const std::string& key);
  // When `account_id` is no longer a member of the tenant, disables every
  // endpoint and action it created or pointed and audits each one
  // ("<kind>.disable.cascade", the URL kept without credentials). A
  // membership that cannot be read disables nothing (logged).
  void disableIfDeparted(store::Store& st, const std::string& tenant_id, const std::string& account_id,
                         std::string_view kind, const std::string& project, const std::string& key);

  // --- Pairing and the relay (pair_handlers.cpp, relay_handlers.cpp) ------------------
  void handleCreatePairingCode(http::ResponseWriter& w, http::Request& r);
  void handlePair(http::ResponseWriter& w, http::Request& r);
  void handlePairVerify(http::ResponseWriter& w, http::Request& r);
  void handleGetRelay(http::ResponseWriter& w, http::Request& r);
  void handleSetRelay(http::ResponseWriter& w, http::Request& r);
  // The failure of a relay or box URL, `field` of the body: required (when
  // `required`), at most 2048 characters, then a data-plane URL (any http
  // or https URL under the loopback development flag); nullopt when it
  // passes.
  std::optional<valid::FieldError> relayURLProblem(std::string_view field, const std::string& url,
                                                   bool required) const;

  // --- Member removal (member_removal.cpp) ------------------------------------------
  // The whole removal of a member: a cascade pass (skipped, like the second,
  // for a tenant whose data lives on its own box), the membership removal
  // with its audit entries ("member.remove", "invite.revoke.cascade",
  // "pair.revoke.cascade"), then a second pass for what the member created
  // or pointed meanwhile (a failure of it is only logged). Throws the first
  // pass's error (the membership stays), or RemoveMembership's:
  // control::ErrNotFound, control::ErrLastOwner, a storage error.
  departures::MemberRemovalReport removeMember(const std::string& tenant_id, const std::string& account_id,
                                               const std::string& actor);

  // --- Departures of a deleted account (account_deletion.cpp) -----------------------
  // After the account is deleted, in one retained tenant: the second pass,
  // then its remaining overrides deleted and "account.delete" (and
  // "account.delete.dangling_refs") audited. Nothing for a self-hosted
  // tenant. Failures are logged. Never throws.
  void reportAccountDeletionToTenant(const std::string& tenant_id, const std::string& account_id,
                                     std::optional<departures::MemberRemovalReport> report);
  void handleDeleteAccount(http::ResponseWriter& w, http::Request& r);
  // The deletion of the proven account, from the first departure pass to
  // the answer (account_deletion.cpp).
  void deleteProvenAccount(http::ResponseWriter& w, const std::string& account_id);

  // --- Members and their project grants (member_handlers.cpp, member_projects.cpp) -----
  void handleListMembers(http::ResponseWriter& w, http::Request& r);
  void handleSetMemberRole(http::ResponseWriter& w, http::Request& r);
  void handleRemoveMember(http::ResponseWriter& w, http::Request& r);
  void handleSetMemberProjects(http::ResponseWriter& w, http::Request& r);
  // The member objects of `memberships` (of one tenant), in their order,
  // with roles named in the tenant and each limited member's grants as
  // `viewer` may see them (member_json.cpp). Throws the first read error.
  std::vector<MemberJSON> membersJSON(const std::string& tenant_id,
                                      const std::vector<control::Membership>& memberships,
                                      const control::ProjectAccess& viewer);
  // Sets device_count on the "apns" rows of `views` when the push device
  // registry is on. Throws the registry's read error.
  void withDeviceCounts(const std::string& tenant_id, std::vector<IntegrationView>& views);
  // (membership, go on): the member's membership of the tenant, nullopt for
  // a non-member; go-on false after answering 500 "storage failure" for a
  // failed read (member_handlers.cpp).
  std::pair<std::optional<control::Membership>, bool> readMember(http::ResponseWriter& w,
                                                                 const std::string& tenant_id,
                                                                 const std::string& account_id);
  // The path's tenant, the caller's membership of it (the tenant gate) and
  // the path's member ID, checked in that order; nullopt once answered.
  struct MemberPath {
    std::string tenant_id;
    control::Membership caller;
    std::string account_id;
  };
  std::optional<MemberPath> memberPath(http::ResponseWriter& w, http::Request& r);
  // The path's member when it exists and the caller outranks it; otherwise
  // answered (404 "not a member of this tenant", 500, or 403 `refusal`).
  std::optional<control::Membership> outrankedMember(http::ResponseWriter& w, const http::Request& r,
                                                     const MemberPath& path, std::string_view refusal);
  // Answers 200 with the object of member `account_id` read afresh, for the
  // caller's project access; 404 "not a member of this tenant" when the
  // member is gone, 500 "storage failure" when the members cannot be read.
  void writeMember(http::ResponseWriter& w, const http::Request& r, const std::string& tenant_id,
                   const std::string& account_id);
  // Agent tokens and the agent heartbeat (agent_heartbeat.cpp,
  // agent_version.cpp); heartbeat pings and their token
  // (heartbeat_handlers.cpp).
  void handleAgentHeartbeat(http::ResponseWriter& w, http::Request& r);
  void handleMintAgentToken(http::ResponseWriter& w, http::Request& r);
  void handleMintHeartbeatToken(http::ResponseWriter& w, http::Request& r);
  void handleHeartbeat(http::ResponseWriter& w, http::Request& r);
  void handleHeartbeatWithOutput(http::ResponseWriter& w, http::Request& r);
  void handleHeartbeatFail(http::ResponseWriter& w, http::Request& r);
  void handleHeartbeatFailWithOutput(http::ResponseWriter& w, http::Request& r);
  void handleHeartbeatStart(http::ResponseWriter& w, http::Request& r);
  void handleHeartbeatStartWithOutput(http::ResponseWriter& w, http::Request& r);
  enum class HeartbeatKind { kOk, kFail, kStart };
  // One ping of `kind` by the token in the path: resolved, charged to the
  // tenant's ingest bucket, then a run start, or an event that also ends the
  // run in progress. Answers every outcome itself.
  void heartbeat(http::ResponseWriter& w, http::Request& r, HeartbeatKind kind);
  // The mint of a per-source token (the store's `mint`) for the path's
  // project and source: 201 {`key`: the token, "name": the source}, audited
  // as `action`; 404 "unknown source" or "unknown project", 500.
  using SourceTokenMint = std::optional<std::string> (store::Store::*)(std::string_view, std::string_view,
                                                                        std::int64_t);
  void mintSourceToken(http::ResponseWriter& w, http::Request& r, SourceTokenMint mint, std::string_view key,
                       const std::string& action);
  // In the role "hosted", answers 403 for a name of the fleet's region
  // sources and returns true; otherwise writes nothing and returns false.
  bool refuseFleetSource(http::ResponseWriter& w, std::string_view name) const;
  // The agent heartbeat `req` as one event of `source`: default level,
  // attribute values as text, reserved tags dropped and the heartbeat's own
  // appended, no event fields, the server's clock. Throws what
  // Store::Ingest throws.
  store::IngestResult ingestHeartbeat(store::Store& st, const store::SourceIdentity& source,
                                      const internal::IngestRequest& req);
  // Records the agent version of the request's User-Agent on `source` when
  // the per-source cache says the stored one may be stale; a failure is
  // logged and the request goes on.
  void noteAgentVersion(const http::Request& r, store::Store& st, const store::SourceIdentity& source);
  // Forgets the tenant's cached status pages after a project rename or
  // delete.
  void forgetStatusPages(const std::string& tenant_id);

  // --- Issue trackers (tracker_handlers.cpp, issue_webhook_handlers.cpp) ------------
  // The tracker and incident-issue API and the inbound tracker webhooks;
  // tracker calls go through issueHTTP_ (null: 503 and no drain).
  void handleListIssueTrackers(http::ResponseWriter& w, http::Request& r);
  void handleCreateIssueTracker(http::ResponseWriter& w, http::Request& r);
  void handleUpdateIssueTracker(http::ResponseWriter& w, http::Request& r);
  void handleDeleteIssueTracker(http::ResponseWriter& w, http::Request& r);
  void handleCreateIncidentIssue(http::ResponseWriter& w, http::Request& r);
  void handleRetryIncidentIssues(http::ResponseWriter& w, http::Request& r);
  void handleAddIncidentLink(http::ResponseWriter& w, http::Request& r);
  void handleRemoveIncidentLink(http::ResponseWriter& w, http::Request& r);
  void handleIssueWebhook(http::ResponseWriter& w, http::Request& r);
  void handleRotateIssueWebhookSecret(http::ResponseWriter& w, http::Request& r);
  // --- Checks run by agents (agent_feed.cpp, agent_results.cpp,
  // check_history_handlers.cpp) -------------------------------------------------
  void handleAgentConfig(http::ResponseWriter& w, http::Request& r);
  void handleAgentResult(http::ResponseWriter& w, http::Request& r);
  void handleCheckHistory(http::ResponseWriter& w, http::Request& r);
  void handleCheckStatus(http::ResponseWriter& w, http::Request& r);
  // The feed's 200: version 0 (changed when `held` was not 0) for a missing
  // project, no change when `current` equals `held`, else every assignment
  // of the agent's source, with the floor lines of the agent's `release`
  // (nullopt: none to judge) logged; 500 when the checks cannot be read.
  void answerAgentConfig(http::ResponseWriter& w, store::Store& st, const std::string& tenant_id,
                         const httpx::AgentIdentity& agent, std::int64_t held, std::optional<std::int64_t> current,
                         const std::optional<std::string>& release);
  // After a park: whether the request's agent token still names the same
  // source in `st` (re-minted or deleted: 401 "unknown token"; a failed
  // read: 500). True, writing nothing, for any other credential.
  bool recheckParkedAgent(http::ResponseWriter& w, http::Request& r, store::Store& st);
  // Logs the floor warning of each check handed to an agent of `release` on
  // `source`, at most once a day per tenant, project, source and kind.
  void logAgentFloor(std::string_view tenant_id, std::string_view project, std::string_view source,
                     std::string_view release, const std::vector<config::Check>& checks);
  // The run a matched, scrubbed result makes in the check's history, at
  // the server's clock.
  store::CheckRun assignmentRun(const httpx::AgentIdentity& agent, const config::Check& check,
                                const internal::AssignmentResult& res);
  // The run (when given) into the check's history and state with the
  // recovery of its alert after an up or degraded run, then the result as
  // an event of the agent's source, in one group of the ingest road. The
  // run's and the recovery's failures are logged, never answered. Throws
  // the event's error (what Ingest throws), or the group's (then the run is
  // not recorded either: `run_recorded` stays false).
  store::IngestResult storeAssignmentResult(store::Store& st, const httpx::AgentIdentity& agent,
                                            const config::Check& check, const internal::AssignmentResult& res,
                                            const store::CheckRun* run, bool& run_recorded);
  // The memo of recorded results (made on first use).
  internal::ResultMemo& resultMemo();
  // Sets `Paused` on each listed check as the checks routes show it: the
  // local-only pause, then the monthly browser-minutes pause of fleet
  // browser checks. Throws the usage read's error.
  void attachCheckPauses(const std::string& tenant_id, store::Store& st, std::vector<store::CheckInfo>& checks);
  // --- Status pages and SLA (status_page_handlers.cpp,
  // status_component_handlers.cpp, sla_handlers.cpp; shared views in
  // status_view.h) -------------------------------------------------------------
  void handleListStatusPages(http::ResponseWriter& w, http::Request& r);
  void handleCreateStatusPage(http::ResponseWriter& w, http::Request& r);
  void handleGetStatusPage(http::ResponseWriter& w, http::Request& r);
  void handleUpdateStatusPage(http::ResponseWriter& w, http::Request& r);
  void handleDeleteStatusPage(http::ResponseWriter& w, http::Request& r);
  void handleGetStatusPageLogo(http::ResponseWriter& w, http::Request& r);
  void handleSetStatusPageLogo(http::ResponseWriter& w, http::Request& r);
  void handleDeleteStatusPageLogo(http::ResponseWriter& w, http::Request& r);
  void handleCreateStatusComponent(http::ResponseWriter& w, http::Request& r);
  void handleUpdateStatusComponent(http::ResponseWriter& w, http::Request& r);
  void handleDeleteStatusComponent(http::ResponseWriter& w, http::Request& r);
  void handleStatusTimeline(http::ResponseWriter& w, http::Request& r);
  void handleAddStatusPhase(http::ResponseWriter& w, http::Request& r);
  void handleUpdateStatusPhase(http::ResponseWriter& w, http::Request& r);
  void handleRemoveStatusPhase(http::ResponseWriter& w, http::Request& r);
  void handleSLAChecks(http::ResponseWriter& w, http::Request& r);
  void handleSLAComponents(http::ResponseWriter& w, http::Request& r);
  void handleSLAResponseTimes(http::ResponseWriter& w, http::Request& r);
  // Drops the tenant's cached public pages after any change of its pages,
  // components or phases.
  void statusPagesChanged(const std::string& tenant_id);

  // --- Public status pages (status_public.cpp, status_host.cpp, badge.cpp) ------
  // The opening every public status answer shares: the per-client limit,
  // slug to tenant, the lease, the page and the private-page rules. False
  // when it answered (429, 404, 401 or 303); `out` then holds no lease.
  bool openStatusPage(http::ResponseWriter& w, http::Request& r, bool embed, StatusRequest& out);
  // Serves one answer through the rendered-page cache.
  void serveStatusAs(http::ResponseWriter& w, http::Request& r, const StatusOutput& opt,
                     const StatusRenderFn& render);
  // Who asks for a private page in path form: 0 a stranger, 1 signed out,
  // 2 a member.
  int statusViewer(const http::Request& r, const std::string& tenant_id);
  // True for a request on the portal's host without a live portal session.
  bool signedOutOnPortal(const http::Request& r);
  void handleStatusPage(http::ResponseWriter& w, http::Request& r);
  void handleStatusHistory(http::ResponseWriter& w, http::Request& r);
  void handleStatusIncident(http::ResponseWriter& w, http::Request& r);
  void handleStatusLogo(http::ResponseWriter& w, http::Request& r);
  void handleStatusBadge(http::ResponseWriter& w, http::Request& r);
  void handleStatusUptimeBadge(http::ResponseWriter& w, http::Request& r);
  void handleStatusEmbedJSON(http::ResponseWriter& w, http::Request& r);
  void handleStatusEmbedScript(http::ResponseWriter& w, http::Request& r);
  // Private-page passes (status_pass.cpp): the account a request's pass
  // cookie names for the slug, bound to a live portal session; nullopt when
  // it names none.
  std::optional<std::string> statusPassAccount(const http::Request& r, std::string_view slug);
  void handleStatusAuth(http::ResponseWriter& w, http::Request& r);
  void handleStatusPass(http::ResponseWriter& w, http::Request& r);
  // Custom domains (status_domains.cpp). Without the facility the domain
  // routes answer 404 "custom domains are not available on this server"
  // and the front proxy's TLS ask 404 "not found".
  void handleSetStatusDomain(http::ResponseWriter& w, http::Request& r);
  void handleVerifyStatusDomain(http::ResponseWriter& w, http::Request& r);
  void handleDeleteStatusDomain(http::ResponseWriter& w, http::Request& r);
  void handleTLSAsk(http::ResponseWriter& w, http::Request& r);
  // Serves a request on a verified custom domain (front row 1); false when
  // the host is none, so the front goes on.
  bool serveCustomDomain(http::ResponseWriter& w, http::Request& r, const http::Handler& next);
  // ClaimStatusSlug at now; nullopt after answering 409 "that slug is taken"
  // or 500.
  std::optional<control::SlugClaim> claimStatusSlug(http::ResponseWriter& w, const std::string& slug,
                                                    const std::string& tenant_id);
  // After the store refused the page write that `claim` was made for:
  // releases the slug (releaseStatusSlug) only when `claim` added its row.
  void withdrawStatusSlug(store::Store& st, const control::SlugClaim& claim, const std::string& slug,
                          const std::string& tenant_id);
  // Removes the tenant's registration of `slug` unless one of its pages
  // bears the slug: the row goes first and the store is asked after, so a
  // page committed meanwhile on the strength of that row is either seen here
  // and registered again, or registers the slug again itself
  // (keepStatusSlug). Errors are logged.
  void releaseStatusSlug(store::Store& st, const std::string& slug, const std::string& tenant_id);
  // After a page write committed `slug`: claims it again, in case a
  // concurrent release removed the row this request's claim relied on.
  // False when another tenant holds the slug now; other errors are
  // logged and answer true (the row is then as the claim left it).
  bool keepStatusSlug(const std::string& slug, const std::string& tenant_id);
  // The page of the path's {pid}; nullopt after answering 404 "unknown
  // status page" or 500.
  std::optional<store::StatusPage> loadStatusPage(http::ResponseWriter& w, const http::Request& r);
  // Evaluates one page at now, best effort (failures logged).
  void evaluateStatusPage(store::Store& st, std::string_view page_id);
  // The page's public address; nullopt when it has none.
  std::optional<std::string> statusPageURL(std::string_view slug) const;
  // The page answer with the given custom-domain row, or with the page's
  // own row looked up (none when unreadable, logged).
  base::JsonValue pageBodyWith(const std::optional<control::StatusDomain>& domain,
                               const store::StatusPage& page) const;
  base::JsonValue pageBody(const std::string& tenant_id, const store::StatusPage& page);
  // --- Browser runs and script versions (browser_run_handlers.cpp) -----------
  void handleListBrowserScriptVersions(http::ResponseWriter& w, http::Request& r);
  void handleGetBrowserScriptVersion(http::ResponseWriter& w, http::Request& r);
  void handleListBrowserRuns(http::ResponseWriter& w, http::Request& r);
  void handleRunBrowserCheck(http::ResponseWriter& w, http::Request& r);
  void handleGetBrowserArtifact(http::ResponseWriter& w, http::Request& r);
  // The browser part of a matched, scrubbed result recorded as a run, and
  // fleet runs metered; failures are logged, never answered.
  void recordBrowserRun(store::Store& st, const httpx::AgentIdentity& agent, const config::Check& check,
                        const internal::AssignmentResult& res);
  // The monthly browser-minutes pause of the tenant's fleet browser checks;
  // nullopt when none. Throws the usage read's error.
  std::optional<store::CheckPause> browserPause(const std::string& tenant_id, store::Store& st);
  // Sets that pause on the listed browser checks that name a fleet region,
  // from the first such check on. Throws browserPause's error.
  void attachBrowserPause(const std::string& tenant_id, store::Store& st, std::vector<store::CheckInfo>& checks);
};

namespace internal {
// The incident's links and issue jobs not done, as JSON lists for the
// incident view; a read failure gives an empty list (logged).
void incidentIssueState(store::Store& st, const std::string& incident_id, base::JsonValue& links,
                        base::JsonValue& jobs);
}  // namespace internal

inline ServerInternal& Server::internals() { return static_cast<ServerInternal&>(*this); }
inline const ServerInternal& Server::internals() const { return static_cast<const ServerInternal&>(*this); }

// The same for the module's free functions and tests, which hold a Server.
inline ServerInternal& internalsOf(Server& s) { return static_cast<ServerInternal&>(s); }

}  // namespace vn::server
