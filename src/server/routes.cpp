// The route table and its registration.
#include "server/routes.h"

#include <cassert>
#include <cstdlib>
#include <string_view>

#include "http/mux.h"
#include "http/request.h"
#include "server/server.h"
#include "server/nul_values.h"
#include "server/server_internal.h"

namespace vn::server {
namespace {

// An inbound tracker webhook may carry up to 5 MiB; one byte more tells a
// larger one.
constexpr std::size_t kIssueWebhookBodyLimit = 5242880;

// A runner box streaming a run's file up. No route here takes such uploads
// (a run's files stay on the box that made it), and none of the body is
// read in front of the answer: a file of tens of megabytes is never held,
// nor waited for.
bool isStreamedUpload(const http::Request& r) {
  // Both tests must pass: the path must sit under the fleet artifacts prefix, and the Content-Type
  // must begin with the octet-stream type. Because the check is a prefix match, a value with
  // parameters such as "application/octet-stream; charset=binary" still counts. A missing header
  // becomes an empty view and fails. The method is not checked, and the comparison is
  // case-sensitive, so "Application/Octet-Stream" does not match. A JSON body sent to the same
  // path is read as usual.
  return r.Path().starts_with("/v1/fleet/artifacts/") &&
         r.Header().Get("Content-Type").value_or(std::string_view()).starts_with("application/octet-stream");
}

}  // namespace

// Every row served on all roles. The vector is a function-local static, so it is built on the
// first call and each later call returns the same object; C++ runs that initialization once even
// when threads race to it. Patterns are string literals, so the string_views in the rows, and the
// keys Mux copies from them into bodyLimits_, never dangle. A row without a fourth value reads
// bodies up to http::kDefaultBodyLimit. Only three rows set their own: the two check-saving rows
// and the issue webhook row.
const std::vector<Route>& Server::RouteTable() {
  // Mux registers the rows in this order. Each row's wrapper picks the authentication layer that
  // ServerInternal::wrap puts in front of its handler; a kPublic row gets no such layer, so any
  // caller check is the handler's own. Two rows sharing a path but not a method, such as GET and
  // POST on /v1/heartbeat/{token}, are separate patterns with separate handlers.
  static const std::vector<Route> kRoutes = {
      {"GET /healthz", Wrapper::kPublic, &Server::handleHealthz},
      {"GET /metrics", Wrapper::kOperator, &ServerInternal::handleMetrics},
      {"GET /v1/roles", Wrapper::kAPIKey, &ServerInternal::handleRoles},
      {"GET /v1/pull", Wrapper::kAPIKey, &ServerInternal::handlePull},
      {"POST /v1/alerts/{id}/ack", Wrapper::kAPIKey, &ServerInternal::handleAck},
      {"POST /v1/alerts/{id}/resolve", Wrapper::kAPIKey, &ServerInternal::handleResolve},
      {"POST /v1/ingest", Wrapper::kIngest, &ServerInternal::handleIngest},
      {"POST /v1/agent/heartbeat", Wrapper::kAgent, &ServerInternal::handleAgentHeartbeat},
      {"GET /v1/heartbeat/{token}", Wrapper::kPublic, &ServerInternal::handleHeartbeat},
      {"POST /v1/heartbeat/{token}", Wrapper::kPublic, &ServerInternal::handleHeartbeatWithOutput},
      {"GET /v1/heartbeat/{token}/fail", Wrapper::kPublic, &ServerInternal::handleHeartbeatFail},
      {"POST /v1/heartbeat/{token}/fail", Wrapper::kPublic, &ServerInternal::handleHeartbeatFailWithOutput},
      {"GET /v1/heartbeat/{token}/start", Wrapper::kPublic, &ServerInternal::handleHeartbeatStart},
      {"POST /v1/heartbeat/{token}/start", Wrapper::kPublic, &ServerInternal::handleHeartbeatStartWithOutput},
      {"POST /v1/signup", Wrapper::kPublic, &ServerInternal::handleSignup},
      {"POST /v1/signup/verify", Wrapper::kPublic, &ServerInternal::handleSignupVerify},
      {"POST /v1/login", Wrapper::kPublic, &ServerInternal::handleLogin},
      {"POST /v1/logout", Wrapper::kSession, &ServerInternal::handleLogout},
      {"GET /v1/me", Wrapper::kSession, &ServerInternal::handleMe},
      {"PUT /v1/account/profile", Wrapper::kSession, &ServerInternal::handleUpdateProfile},
      {"POST /v1/account/email", Wrapper::kSession, &ServerInternal::handleChangeEmail},
      {"POST /v1/account/email/verify", Wrapper::kSession, &ServerInternal::handleEmailChangeVerify},
      {"POST /v1/account/password", Wrapper::kSession, &ServerInternal::handleChangePassword},
      {"POST /v1/account/password/reset-request", Wrapper::kPublic, &ServerInternal::handleRequestPasswordReset},
      {"POST /v1/account/password/reset", Wrapper::kPublic, &ServerInternal::handleResetPassword},
      {"POST /v1/account/delete", Wrapper::kPublic, &ServerInternal::handleDeleteAccount},
      {"POST /v1/web/login", Wrapper::kPublic, &ServerInternal::handleWebLogin},
      {"POST /v1/web/signup", Wrapper::kPublic, &ServerInternal::handleWebSignup},
      {"POST /v1/web/signup/verify", Wrapper::kPublic, &ServerInternal::handleWebSignupVerify},
      {"POST /v1/web/logout", Wrapper::kSession, &ServerInternal::handleWebLogout},
      {"GET /v1/web/session", Wrapper::kSession, &ServerInternal::handleWebSession},
      {"POST /v1/tenants", Wrapper::kSession, &ServerInternal::handleCreateTenant},
      {"GET /v1/tenants", Wrapper::kSession, &ServerInternal::handleListTenants},
      {"POST /v1/tenants/{tid}/rename", Wrapper::kSession, &ServerInternal::handleRenameTenant},
      {"POST /v1/tenants/{tid}/delete", Wrapper::kSession, &ServerInternal::handleDeleteTenant},
      {"GET /v1/tenants/{tid}/plan", Wrapper::kSession, &ServerInternal::handleGetPlan},
      {"POST /v1/tenants/{tid}/plan", Wrapper::kOperator, &ServerInternal::handleSetPlan},
      {"GET /v1/tenants/{tid}/roles", Wrapper::kSession, &ServerInternal::handleListTenantRoles},
      {"POST /v1/tenants/{tid}/roles", Wrapper::kSession, &ServerInternal::handleCreateTenantRole},
      {"PUT /v1/tenants/{tid}/roles/{rid}", Wrapper::kSession, &ServerInternal::handleUpdateTenantRole},
      {"DELETE /v1/tenants/{tid}/roles/{rid}", Wrapper::kSession, &ServerInternal::handleDeleteTenantRole},
      {"GET /v1/tenants/{tid}/members", Wrapper::kSession, &ServerInternal::handleListMembers},
      {"PUT /v1/tenants/{tid}/members/{aid}", Wrapper::kSession, &ServerInternal::handleSetMemberRole},
      {"DELETE /v1/tenants/{tid}/members/{aid}", Wrapper::kSession, &ServerInternal::handleRemoveMember},
      {"PUT /v1/tenants/{tid}/members/{aid}/projects", Wrapper::kSession, &ServerInternal::handleSetMemberProjects},
      {"POST /v1/tenants/{tid}/invites", Wrapper::kSession, &ServerInternal::handleCreateInvite},
      {"GET /v1/tenants/{tid}/invites", Wrapper::kSession, &ServerInternal::handleListInvites},
      {"DELETE /v1/tenants/{tid}/invites/{id}", Wrapper::kSession, &ServerInternal::handleRevokeInvite},
      {"POST /v1/invites/{token}/redeem", Wrapper::kSession, &ServerInternal::handleRedeemInvite},
      {"POST /v1/tenants/{tid}/keys", Wrapper::kSession, &ServerInternal::handleCreateKey},
      {"GET /v1/tenants/{tid}/keys", Wrapper::kSession, &ServerInternal::handleListKeys},
      {"DELETE /v1/tenants/{tid}/keys/{kid}", Wrapper::kSession, &ServerInternal::handleRevokeKey},
      {"GET /v1/tenants/{tid}/audit", Wrapper::kSession, &ServerInternal::handleListAudit},
      {"GET /v1/sources", Wrapper::kAPIKey, &ServerInternal::handleTeamSources},
      {"GET /v1/oncall/schedules", Wrapper::kAPIKey, &ServerInternal::handleTeamOnCallSchedules},
      {"GET /v1/incidents", Wrapper::kAPIKey, &ServerInternal::handleListIncidents},
      {"POST /v1/incidents", Wrapper::kAPIKey, &ServerInternal::handleOpenIncident},
      {"GET /v1/incidents/{number}", Wrapper::kAPIKey, &ServerInternal::handleGetIncident},
      {"PATCH /v1/incidents/{number}", Wrapper::kAPIKey, &ServerInternal::handleEditIncident},
      {"POST /v1/incidents/{number}/accept", Wrapper::kAPIKey, &ServerInternal::handleAcceptIncident},
      {"POST /v1/incidents/{number}/resolve", Wrapper::kAPIKey, &ServerInternal::handleResolveIncident},
      {"POST /v1/incidents/{number}/reopen", Wrapper::kAPIKey, &ServerInternal::handleReopenIncident},
      {"POST /v1/incidents/{number}/alerts", Wrapper::kAPIKey, &ServerInternal::handleAttachIncidentAlerts},
      {"DELETE /v1/incidents/{number}/alerts/{alert_id}", Wrapper::kAPIKey,
       &ServerInternal::handleDetachIncidentAlert},
      {"POST /v1/incidents/{number}/entries", Wrapper::kAPIKey, &ServerInternal::handleAddIncidentEntry},
      {"PUT /v1/incidents/{number}/entries/{eid}", Wrapper::kAPIKey, &ServerInternal::handleUpdateIncidentEntry},
      {"DELETE /v1/incidents/{number}/entries/{eid}", Wrapper::kAPIKey, &ServerInternal::handleDeleteIncidentEntry},
      {"PUT /v1/incidents/{number}/publish", Wrapper::kAPIKey, &ServerInternal::handlePublishIncident},
      {"POST /v1/incidents/{number}/rotate-link", Wrapper::kAPIKey, &ServerInternal::handleRotateIncidentLink},
      {"POST /v1/projects/{id}/reports", Wrapper::kAPIKey, &ServerInternal::handleCreateReport},
      {"GET /v1/projects/{id}/reports", Wrapper::kAPIKey, &ServerInternal::handleListReports},
      {"GET /v1/projects/{id}/reports/{rid}", Wrapper::kAPIKey, &ServerInternal::handleGetReport},
      {"PUT /v1/projects/{id}/reports/{rid}", Wrapper::kAPIKey, &ServerInternal::handleUpdateReport},
      {"DELETE /v1/projects/{id}/reports/{rid}", Wrapper::kAPIKey, &ServerInternal::handleDeleteReport},
      {"POST /v1/projects/{id}/reports/{rid}/rotate-uuid", Wrapper::kAPIKey, &ServerInternal::handleRotateReportUUID},
      {"POST /v1/projects/{id}/reports/{rid}/entries", Wrapper::kAPIKey, &ServerInternal::handleAddReportEntry},
      {"PUT /v1/projects/{id}/reports/{rid}/entries/{eid}", Wrapper::kAPIKey,
       &ServerInternal::handleUpdateReportEntry},
      {"DELETE /v1/projects/{id}/reports/{rid}/entries/{eid}", Wrapper::kAPIKey,
       &ServerInternal::handleDeleteReportEntry},
      {"GET /public/reports/{uuid}", Wrapper::kPublic, &ServerInternal::handlePublicReport},
      {"POST /public/reports/{uuid}/authenticate", Wrapper::kPublic, &ServerInternal::handlePublicReportAuth},
      {"GET /v1/incident-settings", Wrapper::kAPIKey, &ServerInternal::handleGetIncidentSettings},
      {"PUT /v1/incident-settings", Wrapper::kAPIKey, &ServerInternal::handleSetIncidentSettings},
      {"GET /v1/projects", Wrapper::kAPIKey, &ServerInternal::handleListProjects},
      {"POST /v1/projects", Wrapper::kAPIKey, &ServerInternal::handleCreateProject},
      {"DELETE /v1/projects/{id}", Wrapper::kAPIKey, &ServerInternal::handleDeleteProject},
      {"POST /v1/projects/{id}/rename", Wrapper::kAPIKey, &ServerInternal::handleRenameProject},
      {"GET /v1/projects/{id}/sources", Wrapper::kAPIKey, &ServerInternal::handleListSources},
      {"POST /v1/projects/{id}/sources", Wrapper::kAPIKey, &ServerInternal::handleCreateSource},
      {"PUT /v1/projects/{id}/sources/{name}", Wrapper::kAPIKey, &ServerInternal::handleUpdateSource},
      {"DELETE /v1/projects/{id}/sources/{name}", Wrapper::kAPIKey, &ServerInternal::handleDeleteSource},
      {"POST /v1/projects/{id}/sources/{name}/rotate-token", Wrapper::kAPIKey,
       &ServerInternal::handleRotateSourceToken},
      {"POST /v1/projects/{id}/sources/{name}/agent-token", Wrapper::kAPIKey, &ServerInternal::handleMintAgentToken},
      {"POST /v1/projects/{id}/sources/{name}/heartbeat-token", Wrapper::kAPIKey,
       &ServerInternal::handleMintHeartbeatToken},
      // Logs and saved views.
      {"GET /v1/logs", Wrapper::kAPIKey, &ServerInternal::handleLogSearch},
      {"GET /v1/logs/facets", Wrapper::kAPIKey, &ServerInternal::handleLogFacets},
      {"GET /v1/logs/histogram", Wrapper::kAPIKey, &ServerInternal::handleLogHistogram},
      {"GET /v1/logs/{id}", Wrapper::kAPIKey, &ServerInternal::handleLogLine},
      {"DELETE /v1/logs/{id}", Wrapper::kAPIKey, &ServerInternal::handleDeleteLogLine},
      {"DELETE /v1/projects/{id}/sources/{name}/logs", Wrapper::kAPIKey, &ServerInternal::handleDeleteSourceLogs},
      {"GET /v1/projects/{id}/logtail", Wrapper::kAPIKey, &ServerInternal::handleLogTail},
      {"GET /v1/logtail", Wrapper::kAPIKey, &ServerInternal::handleTenantLogTail},
      // Secret findings and blocked values.
      {"GET /v1/projects/{id}/secret-findings", Wrapper::kAPIKey, &ServerInternal::handleListSecretFindings},
      {"GET /v1/secret-findings", Wrapper::kAPIKey, &ServerInternal::handleTenantSecretFindings},
      {"POST /v1/projects/{id}/secret-findings/{fid}/dismiss", Wrapper::kAPIKey,
       &ServerInternal::handleDismissSecretFinding},
      {"GET /v1/projects/{id}/secret-blocks", Wrapper::kAPIKey, &ServerInternal::handleListSecretBlocks},
      {"POST /v1/projects/{id}/secret-blocks", Wrapper::kAPIKey, &ServerInternal::handleCreateSecretBlock},
      {"DELETE /v1/projects/{id}/secret-blocks/{bid}", Wrapper::kAPIKey, &ServerInternal::handleDeleteSecretBlock},
      {"GET /v1/views", Wrapper::kAPIKey, &ServerInternal::handleListViews},
      {"POST /v1/views", Wrapper::kAPIKey, &ServerInternal::handleCreateView},
      {"PUT /v1/views/{id}", Wrapper::kAPIKey, &ServerInternal::handleUpdateView},
      {"DELETE /v1/views/{id}", Wrapper::kAPIKey, &ServerInternal::handleDeleteView},
      {"GET /v1/projects/{id}/rules", Wrapper::kAPIKey, &ServerInternal::handleListRules},
      {"POST /v1/projects/{id}/rules", Wrapper::kAPIKey, &ServerInternal::handleCreateRule},
      {"GET /v1/projects/{id}/rules/{name}", Wrapper::kAPIKey, &ServerInternal::handleGetRule},
      {"PUT /v1/projects/{id}/rules/{name}", Wrapper::kAPIKey, &ServerInternal::handleUpdateRule},
      {"DELETE /v1/projects/{id}/rules/{name}", Wrapper::kAPIKey, &ServerInternal::handleDeleteRule},
      {"GET /v1/projects/{id}/checks", Wrapper::kAPIKey, &ServerInternal::handleListChecks},
      {"POST /v1/projects/{id}/checks", Wrapper::kAPIKey, &ServerInternal::handleCreateCheck, kRaisedBodyLimit},
      {"GET /v1/projects/{id}/checks/{name}", Wrapper::kAPIKey, &ServerInternal::handleGetCheck},
      {"PUT /v1/projects/{id}/checks/{name}", Wrapper::kAPIKey, &ServerInternal::handleUpdateCheck,
       kRaisedBodyLimit},
      {"DELETE /v1/projects/{id}/checks/{name}", Wrapper::kAPIKey, &ServerInternal::handleDeleteCheck},
      {"GET /v1/projects/{id}/checks/{name}/history", Wrapper::kAPIKey, &ServerInternal::handleCheckHistory},
      {"GET /v1/projects/{id}/checks/{name}/status", Wrapper::kAPIKey, &ServerInternal::handleCheckStatus},
      {"GET /v1/projects/{id}/checks/{name}/script/versions", Wrapper::kAPIKey,
       &ServerInternal::handleListBrowserScriptVersions},
      {"GET /v1/projects/{id}/checks/{name}/script/versions/{version}", Wrapper::kAPIKey,
       &ServerInternal::handleGetBrowserScriptVersion},
      {"GET /v1/projects/{id}/checks/{name}/runs", Wrapper::kAPIKey, &ServerInternal::handleListBrowserRuns},
      {"POST /v1/projects/{id}/checks/{name}/run", Wrapper::kAPIKey, &ServerInternal::handleRunBrowserCheck},
      {"GET /v1/projects/{id}/checks/{name}/runs/{run}/artifacts/{kind}", Wrapper::kAPIKey,
       &ServerInternal::handleGetBrowserArtifact},
      {"GET /v1/agent/config", Wrapper::kAgent, &ServerInternal::handleAgentConfig},
      {"POST /v1/agent/results", Wrapper::kAgent, &ServerInternal::handleAgentResult},
      {"POST /v1/projects/{id}/oncall/schedules", Wrapper::kAPIKey, &ServerInternal::handleCreateOnCallSchedule},
      {"GET /v1/projects/{id}/oncall/schedules", Wrapper::kAPIKey, &ServerInternal::handleListOnCallSchedules},
      {"GET /v1/projects/{id}/oncall/schedules/{sid}", Wrapper::kAPIKey, &ServerInternal::handleGetOnCallSchedule},
      {"PUT /v1/projects/{id}/oncall/schedules/{sid}", Wrapper::kAPIKey, &ServerInternal::handleUpdateOnCallSchedule},
      {"DELETE /v1/projects/{id}/oncall/schedules/{sid}", Wrapper::kAPIKey,
       &ServerInternal::handleDeleteOnCallSchedule},
      {"GET /v1/projects/{id}/oncall/schedules/{sid}/current", Wrapper::kAPIKey, &ServerInternal::handleOnCallCurrent},
      {"POST /v1/projects/{id}/oncall/schedules/{sid}/overrides", Wrapper::kAPIKey,
       &ServerInternal::handleCreateOnCallOverride},
      {"GET /v1/projects/{id}/oncall/schedules/{sid}/overrides", Wrapper::kAPIKey,
       &ServerInternal::handleListOnCallOverrides},
      {"DELETE /v1/projects/{id}/oncall/schedules/{sid}/overrides/{oid}", Wrapper::kAPIKey,
       &ServerInternal::handleDeleteOnCallOverride},
      {"PUT /v1/projects/{id}/rules/{name}/mute", Wrapper::kAPIKey, &ServerInternal::handleMuteRule},
      {"DELETE /v1/projects/{id}/rules/{name}/mute", Wrapper::kAPIKey, &ServerInternal::handleUnmuteRule},
      {"GET /v1/projects/{id}/mutes", Wrapper::kAPIKey, &ServerInternal::handleListMutes},
      {"GET /v1/projects/{id}/maintenance-windows", Wrapper::kAPIKey, &ServerInternal::handleListMaintenance},
      {"POST /v1/projects/{id}/maintenance-windows", Wrapper::kAPIKey, &ServerInternal::handleCreateMaintenance},
      {"POST /v1/projects/{id}/maintenance-windows/preview", Wrapper::kAPIKey,
       &ServerInternal::handlePreviewMaintenance},
      {"GET /v1/projects/{id}/maintenance-windows/{wid}", Wrapper::kAPIKey, &ServerInternal::handleGetMaintenance},
      {"PUT /v1/projects/{id}/maintenance-windows/{wid}", Wrapper::kAPIKey, &ServerInternal::handleUpdateMaintenance},
      {"DELETE /v1/projects/{id}/maintenance-windows/{wid}", Wrapper::kAPIKey,
       &ServerInternal::handleDeleteMaintenance},
      {"GET /v1/projects/{id}/maintenance-windows/{wid}/occurrences", Wrapper::kAPIKey,
       &ServerInternal::handleMaintenanceOccurrences},
      {"GET /v1/integrations", Wrapper::kAPIKey, &ServerInternal::handleTeamIntegrations},
      {"POST /v1/projects/{id}/integrations", Wrapper::kAPIKey, &ServerInternal::handleCreateIntegration},
      {"GET /v1/projects/{id}/integrations", Wrapper::kAPIKey, &ServerInternal::handleListIntegrations},
      {"GET /v1/projects/{id}/integrations/{iid}", Wrapper::kAPIKey, &ServerInternal::handleGetIntegration},
      {"PUT /v1/projects/{id}/integrations/{iid}", Wrapper::kAPIKey, &ServerInternal::handleUpdateIntegration},
      {"DELETE /v1/projects/{id}/integrations/{iid}", Wrapper::kAPIKey, &ServerInternal::handleDeleteIntegration},
      {"POST /v1/projects/{id}/integrations/{iid}/enable", Wrapper::kAPIKey, &ServerInternal::handleEnableIntegration},
      {"POST /v1/projects/{id}/integrations/{iid}/disable", Wrapper::kAPIKey,
       &ServerInternal::handleDisableIntegration},
      {"POST /v1/projects/{id}/integrations/{iid}/test", Wrapper::kAPIKey, &ServerInternal::handleTestIntegration},
      {"GET /v1/projects/{id}/integrations/{iid}/deliveries", Wrapper::kAPIKey,
       &ServerInternal::handleListIntegrationDeliveries},
      {"POST /v1/projects/{id}/webhooks", Wrapper::kAPIKey, &ServerInternal::handleCreateWebhook},
      {"GET /v1/projects/{id}/webhooks", Wrapper::kAPIKey, &ServerInternal::handleListWebhooks},
      {"PATCH /v1/projects/{id}/webhooks/{wid}", Wrapper::kAPIKey, &ServerInternal::handleUpdateWebhook},
      {"DELETE /v1/projects/{id}/webhooks/{wid}", Wrapper::kAPIKey, &ServerInternal::handleDeleteWebhook},
      {"POST /v1/projects/{id}/actions", Wrapper::kAPIKey, &ServerInternal::handleCreateAction},
      {"GET /v1/projects/{id}/actions", Wrapper::kAPIKey, &ServerInternal::handleListActions},
      {"GET /v1/projects/{id}/actions/{aid}", Wrapper::kAPIKey, &ServerInternal::handleGetAction},
      {"PUT /v1/projects/{id}/actions/{aid}", Wrapper::kAPIKey, &ServerInternal::handleUpdateAction},
      {"DELETE /v1/projects/{id}/actions/{aid}", Wrapper::kAPIKey, &ServerInternal::handleDeleteAction},
      {"POST /v1/projects/{id}/actions/{aid}/test", Wrapper::kAPIKey, &ServerInternal::handleTestAction},
      {"POST /v1/projects/{id}/actions/{aid}/run", Wrapper::kAPIKey, &ServerInternal::handleRunAction},
      {"GET /v1/projects/{id}/actions/{aid}/executions", Wrapper::kAPIKey,
       &ServerInternal::handleListActionExecutions},
      // Box pairing and the relay.
      {"POST /v1/pair/codes", Wrapper::kAPIKey, &ServerInternal::handleCreatePairingCode},
      {"POST /v1/pair", Wrapper::kPublic, &ServerInternal::handlePair},
      {"GET /v1/pair/verify", Wrapper::kPublic, &ServerInternal::handlePairVerify},
      {"GET /v1/relay", Wrapper::kAPIKey, &ServerInternal::handleGetRelay},
      {"PUT /v1/relay", Wrapper::kAPIKey, &ServerInternal::handleSetRelay},
      {"GET /v1/issue-trackers", Wrapper::kAPIKey, &ServerInternal::handleListIssueTrackers},
      {"POST /v1/issue-trackers", Wrapper::kAPIKey, &ServerInternal::handleCreateIssueTracker},
      {"PUT /v1/issue-trackers/{id}", Wrapper::kAPIKey, &ServerInternal::handleUpdateIssueTracker},
      {"DELETE /v1/issue-trackers/{id}", Wrapper::kAPIKey, &ServerInternal::handleDeleteIssueTracker},
      {"POST /v1/issue-trackers/{id}/webhook-secret", Wrapper::kAPIKey,
       &ServerInternal::handleRotateIssueWebhookSecret},
      {"POST /v1/incidents/{number}/issues", Wrapper::kAPIKey, &ServerInternal::handleCreateIncidentIssue},
      {"POST /v1/incidents/{number}/issues/retry", Wrapper::kAPIKey, &ServerInternal::handleRetryIncidentIssues},
      {"POST /v1/incidents/{number}/links", Wrapper::kAPIKey, &ServerInternal::handleAddIncidentLink},
      {"DELETE /v1/incidents/{number}/links/{lid}", Wrapper::kAPIKey, &ServerInternal::handleRemoveIncidentLink},
      {"POST /v1/issue-webhooks/{tenant}/{tracker}", Wrapper::kPublic, &ServerInternal::handleIssueWebhook,
       kIssueWebhookBodyLimit},
      // Status pages, their components and phases, and SLA figures.
      {"GET /v1/status-pages", Wrapper::kAPIKey, &ServerInternal::handleListStatusPages},
      {"POST /v1/status-pages", Wrapper::kAPIKey, &ServerInternal::handleCreateStatusPage},
      {"GET /v1/status-pages/{pid}", Wrapper::kAPIKey, &ServerInternal::handleGetStatusPage},
      {"PUT /v1/status-pages/{pid}", Wrapper::kAPIKey, &ServerInternal::handleUpdateStatusPage},
      {"DELETE /v1/status-pages/{pid}", Wrapper::kAPIKey, &ServerInternal::handleDeleteStatusPage},
      {"GET /v1/status-pages/{pid}/logo", Wrapper::kAPIKey, &ServerInternal::handleGetStatusPageLogo},
      {"PUT /v1/status-pages/{pid}/logo", Wrapper::kAPIKey, &ServerInternal::handleSetStatusPageLogo},
      {"DELETE /v1/status-pages/{pid}/logo", Wrapper::kAPIKey, &ServerInternal::handleDeleteStatusPageLogo},
      {"POST /v1/status-pages/{pid}/components", Wrapper::kAPIKey, &ServerInternal::handleCreateStatusComponent},
      {"PUT /v1/status-pages/{pid}/components/{cid}", Wrapper::kAPIKey,
       &ServerInternal::handleUpdateStatusComponent},
      {"DELETE /v1/status-pages/{pid}/components/{cid}", Wrapper::kAPIKey,
       &ServerInternal::handleDeleteStatusComponent},
      {"GET /v1/status-pages/{pid}/components/{cid}/timeline", Wrapper::kAPIKey,
       &ServerInternal::handleStatusTimeline},
      {"POST /v1/status-pages/{pid}/components/{cid}/phases", Wrapper::kAPIKey,
       &ServerInternal::handleAddStatusPhase},
      {"PUT /v1/status-pages/{pid}/components/{cid}/phases/{phid}", Wrapper::kAPIKey,
       &ServerInternal::handleUpdateStatusPhase},
      {"DELETE /v1/status-pages/{pid}/components/{cid}/phases/{phid}", Wrapper::kAPIKey,
       &ServerInternal::handleRemoveStatusPhase},
      {"GET /v1/sla/checks", Wrapper::kAPIKey, &ServerInternal::handleSLAChecks},
      {"GET /v1/sla/components", Wrapper::kAPIKey, &ServerInternal::handleSLAComponents},
      {"GET /v1/sla/response-times", Wrapper::kAPIKey, &ServerInternal::handleSLAResponseTimes},
      // Public status pages: the pages, logo, pass exchange, badges and embeds.
      {"GET /status/{slug}", Wrapper::kPublic, &ServerInternal::handleStatusPage},
      {"GET /status/{slug}/history", Wrapper::kPublic, &ServerInternal::handleStatusHistory},
      {"GET /status/{slug}/incidents/{uuid}", Wrapper::kPublic, &ServerInternal::handleStatusIncident},
      {"GET /status/{slug}/logo", Wrapper::kPublic, &ServerInternal::handleStatusLogo},
      {"GET /status/{slug}/auth", Wrapper::kPublic, &ServerInternal::handleStatusAuth},
      {"GET /status/{slug}/badge.svg", Wrapper::kPublic, &ServerInternal::handleStatusBadge},
      {"GET /status/{slug}/uptime.svg", Wrapper::kPublic, &ServerInternal::handleStatusUptimeBadge},
      {"GET /status/{slug}/embed.json", Wrapper::kPublic, &ServerInternal::handleStatusEmbedJSON},
      {"GET /status/{slug}/embed.js", Wrapper::kPublic, &ServerInternal::handleStatusEmbedScript},
      {"GET /v1/web/status-pass", Wrapper::kPublic, &ServerInternal::handleStatusPass},
      {"PUT /v1/status-pages/{pid}/domain", Wrapper::kAPIKey, &ServerInternal::handleSetStatusDomain},
      {"POST /v1/status-pages/{pid}/domain/verify", Wrapper::kAPIKey, &ServerInternal::handleVerifyStatusDomain},
      {"DELETE /v1/status-pages/{pid}/domain", Wrapper::kAPIKey, &ServerInternal::handleDeleteStatusDomain},
      {"GET /v1/internal/tls-ask", Wrapper::kPublic, &ServerInternal::handleTLSAsk},
  };
  // Returns a reference to the static table, valid for the rest of the program; Mux iterates it in
  // place rather than copying it.
  return kRoutes;
}

// Rows added only when the server's role is exactly "hosted" (see Mux); all of them use session
// authentication. They are registered after the main table, so on other roles the router has no
// pattern for these paths unless an extra registrar adds one.
const std::vector<Route>& Server::HostedRouteTable() {
  // Built on first call and kept for the program's life, like the main table. None of these rows
  // sets a body limit, so each reads bodies up to the default.
  static const std::vector<Route> kRoutes = {
      {"GET /v1/devices", Wrapper::kSession, &ServerInternal::handleListDevices},
      {"POST /v1/devices", Wrapper::kSession, &ServerInternal::handleRegisterDevice},
      {"DELETE /v1/devices/{token}", Wrapper::kSession, &ServerInternal::handleUnregisterDevice},
      {"POST /v1/tenants/{tid}/relay-key", Wrapper::kSession, &ServerInternal::handleRotateRelayKey},
      {"GET /v1/tenants/{tid}/pairings", Wrapper::kSession, &ServerInternal::handleListBoxPairings},
      {"DELETE /v1/tenants/{tid}/pairings/{aid}", Wrapper::kSession, &ServerInternal::handleRevokeBoxPairing},
  };
  // Same lifetime as the main table's reference: the static outlives every caller.
  return kRoutes;
}

// Puts the authentication layer named by the route's wrapper in front of the handler and returns
// the combined handler. Each decorator receives the handler by move, so the argument is consumed;
// kPublic returns it unchanged. Mux calls this once per row at registration, not once per request,
// so the decorators are built a single time.
http::Handler ServerInternal::wrap(Wrapper wrapper, http::Handler handler) {
  switch (wrapper) {
    case Wrapper::kPublic:
      // No authentication layer: the returned handler is the route's own, still inside the NUL
      // check that Mux adds around it and the outer chain around the whole router.
      return handler;
    case Wrapper::kOperator:
      return operatorAuth(std::move(handler));
    case Wrapper::kIngest:
      return ingestAuth(std::move(handler));
    case Wrapper::kAPIKey:
      return apiKeyAuth(std::move(handler));
    case Wrapper::kSession:
      return sessionAuth(std::move(handler));
    case Wrapper::kAgent:
      return agentAuth(std::move(handler));
  }
  // Unreachable (the compiler checks that every wrapper is handled above).
  // Registering the handler bare would make the route public, so stop.
  std::abort();
}

// Builds the server's single router and returns the handler that serves it. It registers the rows
// of RouteTable first, then those of HostedRouteTable on the hosted role, then each extra
// registrar; finally internals().chain wraps the router's handler. As rows are added, body limits
// other than the default are recorded into bodyLimits_, which BodyLimit reads later to size each
// request's body read.
http::Handler Server::Mux(const std::vector<Registrar>& extra) {
  // The assert is active only in builds without NDEBUG; the rule it states, one Mux call per
  // Server, holds for every build.
  assert(router_ == nullptr && "Mux is called once");
  // Until this line runs, BodyLimit sees a null router and answers the default limit for every
  // request except streamed uploads.
  router_ = std::make_unique<http::Mux>();
  // Registers one row; used for both tables, so every row gets the same layering and the same
  // body-limit bookkeeping.
  auto add = [this](const Route& route) {
    // Copies the member pointer out of the row so the per-request lambda below captures it by
    // value and needs nothing from the row after registration.
    RouteHandler fn = route.handler;
    // Layers from outside in. refuseNULValues, given the wildcard names parsed from the pattern,
    // is outermost. Inside it sits the wrapper's authentication, then the lambda, which looks up
    // internals() on each request and calls the row's member function on it. So the NUL check sees
    // each request before authentication does. The same pattern text is both the router key and
    // the source of the wildcard list, so the two cannot disagree.
    router_->Handle(route.pattern,
                    internal::refuseNULValues(internal::patternWildcards(route.pattern),
                                              internals().wrap(route.wrapper,
                                                               [this, fn](http::ResponseWriter& w, http::Request& r) {
                                                                 (internals().*fn)(w, r);
                                                               })));
    // Only limits that differ from the default are stored, keyed by the pattern text; the main
    // table contributes three entries. Example: "PUT /v1/projects/{id}/checks/{name}" maps to
    // 1048576 and "POST /v1/issue-webhooks/{tenant}/{tracker}" to 5242880, while "GET /v1/logs"
    // gets no entry. emplace leaves an existing key as it is, so a pattern seen twice keeps its
    // first limit.
    if (route.bodyLimit != http::kDefaultBodyLimit) bodyLimits_.emplace(route.pattern, route.bodyLimit);
  };
  // Main rows go first. Every route is added before chain runs below, so the returned handler
  // serves the full set.
  for (const Route& route : RouteTable()) add(route);
  // The role string must equal "hosted" exactly; any other value, the empty string included,
  // serves only the main table.
  if (role_ == "hosted") {
    for (const Route& route : HostedRouteTable()) add(route);
  }
  // Registrars get the router itself, so routes they add bypass wrap, refuseNULValues and
  // bodyLimits_. They carry only what the registrar installs plus the outer chain. BodyLimit gives
  // them the default limit, because their patterns have no entry in the map.
  for (const Registrar& registrar : extra) registrar(*router_);
  // chain wraps the whole router, so whatever it adds applies to every route, extras included, and
  // also to requests that no route matches.
  return internals().chain(router_->AsHandler());
}

// Tells the caller how many body bytes to read before the handler runs, judged from the route the
// request would reach. The checks run in order: streamed artifact uploads first, then the default
// when there is no router or no raised limit, then a lookup by the matched pattern.
std::size_t Server::BodyLimit(const http::Request& r) const {
  // Tested before the router, so streamed uploads get kBodyNotRead even before Mux has run, and
  // whether or not any route matches their path.
  if (isStreamedUpload(r)) return http::kBodyNotRead;
  // Shortcut that skips matching when no row raised its limit; every request then gets the
  // default.
  if (router_ == nullptr || bodyLimits_.empty()) return http::kDefaultBodyLimit;
  // Match yields the pattern text of the route that would serve the request. Mux used that same
  // text as the bodyLimits_ key, so the lookup compares like with like.
  std::optional<std::string_view> pattern = router_->Match(r);
  // A request that matches no route, such as one for an unknown path, reads up to the default.
  if (!pattern) return http::kDefaultBodyLimit;
  auto it = bodyLimits_.find(*pattern);
  // Example: PUT /v1/projects/7/checks/home matches "PUT /v1/projects/{id}/checks/{name}" and
  // returns 1048576. GET on the same path matches the GET pattern, which has no entry, so it
  // returns the default. POST /v1/issue-webhooks/a/b returns 5242880.
  return it == bodyLimits_.end() ? http::kDefaultBodyLimit : it->second;
}

}  // namespace vn::server
