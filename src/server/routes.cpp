// The route table and its registration.
#include "server/routes.h"

#include <cassert>
#include <cstdlib>

#include "http/mux.h"
#include "server/server.h"

namespace vn::server {

const std::vector<Route>& Server::RouteTable() {
  static const std::vector<Route> kRoutes = {
      {"GET /healthz", Wrapper::kPublic, &Server::handleHealthz},
      {"GET /metrics", Wrapper::kOperator, &Server::handleMetrics},
      {"GET /v1/roles", Wrapper::kAPIKey, &Server::handleRoles},
      {"GET /v1/pull", Wrapper::kAPIKey, &Server::handlePull},
      {"POST /v1/alerts/{id}/ack", Wrapper::kAPIKey, &Server::handleAck},
      {"POST /v1/alerts/{id}/resolve", Wrapper::kAPIKey, &Server::handleResolve},
      {"POST /v1/ingest", Wrapper::kIngest, &Server::handleIngest},
      {"POST /v1/agent/heartbeat", Wrapper::kAgent, &Server::handleAgentHeartbeat},
      {"GET /v1/heartbeat/{token}", Wrapper::kPublic, &Server::handleHeartbeat},
      {"POST /v1/heartbeat/{token}", Wrapper::kPublic, &Server::handleHeartbeatWithOutput},
      {"GET /v1/heartbeat/{token}/fail", Wrapper::kPublic, &Server::handleHeartbeatFail},
      {"POST /v1/heartbeat/{token}/fail", Wrapper::kPublic, &Server::handleHeartbeatFailWithOutput},
      {"GET /v1/heartbeat/{token}/start", Wrapper::kPublic, &Server::handleHeartbeatStart},
      {"POST /v1/heartbeat/{token}/start", Wrapper::kPublic, &Server::handleHeartbeatStartWithOutput},
      {"POST /v1/signup", Wrapper::kPublic, &Server::handleSignup},
      {"POST /v1/signup/verify", Wrapper::kPublic, &Server::handleSignupVerify},
      {"POST /v1/login", Wrapper::kPublic, &Server::handleLogin},
      {"POST /v1/logout", Wrapper::kSession, &Server::handleLogout},
      {"GET /v1/me", Wrapper::kSession, &Server::handleMe},
      {"PUT /v1/account/profile", Wrapper::kSession, &Server::handleUpdateProfile},
      {"POST /v1/account/email", Wrapper::kSession, &Server::handleChangeEmail},
      {"POST /v1/account/email/verify", Wrapper::kSession, &Server::handleEmailChangeVerify},
      {"POST /v1/account/password", Wrapper::kSession, &Server::handleChangePassword},
      {"POST /v1/account/password/reset-request", Wrapper::kPublic, &Server::handleRequestPasswordReset},
      {"POST /v1/account/password/reset", Wrapper::kPublic, &Server::handleResetPassword},
      {"POST /v1/account/delete", Wrapper::kPublic, &Server::handleDeleteAccount},
      {"POST /v1/web/login", Wrapper::kPublic, &Server::handleWebLogin},
      {"POST /v1/web/signup", Wrapper::kPublic, &Server::handleWebSignup},
      {"POST /v1/web/signup/verify", Wrapper::kPublic, &Server::handleWebSignupVerify},
      {"POST /v1/web/logout", Wrapper::kSession, &Server::handleWebLogout},
      {"GET /v1/web/session", Wrapper::kSession, &Server::handleWebSession},
      {"POST /v1/tenants", Wrapper::kSession, &Server::handleCreateTenant},
      {"GET /v1/tenants", Wrapper::kSession, &Server::handleListTenants},
      {"POST /v1/tenants/{tid}/rename", Wrapper::kSession, &Server::handleRenameTenant},
      {"POST /v1/tenants/{tid}/delete", Wrapper::kSession, &Server::handleDeleteTenant},
      {"GET /v1/tenants/{tid}/plan", Wrapper::kSession, &Server::handleGetPlan},
      {"POST /v1/tenants/{tid}/plan", Wrapper::kOperator, &Server::handleSetPlan},
      {"GET /v1/tenants/{tid}/roles", Wrapper::kSession, &Server::handleListTenantRoles},
      {"POST /v1/tenants/{tid}/roles", Wrapper::kSession, &Server::handleCreateTenantRole},
      {"PUT /v1/tenants/{tid}/roles/{rid}", Wrapper::kSession, &Server::handleUpdateTenantRole},
      {"DELETE /v1/tenants/{tid}/roles/{rid}", Wrapper::kSession, &Server::handleDeleteTenantRole},
      {"GET /v1/tenants/{tid}/members", Wrapper::kSession, &Server::handleListMembers},
      {"PUT /v1/tenants/{tid}/members/{aid}", Wrapper::kSession, &Server::handleSetMemberRole},
      {"DELETE /v1/tenants/{tid}/members/{aid}", Wrapper::kSession, &Server::handleRemoveMember},
      {"PUT /v1/tenants/{tid}/members/{aid}/projects", Wrapper::kSession, &Server::handleSetMemberProjects},
      {"POST /v1/tenants/{tid}/invites", Wrapper::kSession, &Server::handleCreateInvite},
      {"GET /v1/tenants/{tid}/invites", Wrapper::kSession, &Server::handleListInvites},
      {"DELETE /v1/tenants/{tid}/invites/{id}", Wrapper::kSession, &Server::handleRevokeInvite},
      {"POST /v1/invites/{token}/redeem", Wrapper::kSession, &Server::handleRedeemInvite},
      {"POST /v1/tenants/{tid}/keys", Wrapper::kSession, &Server::handleCreateKey},
      {"GET /v1/tenants/{tid}/keys", Wrapper::kSession, &Server::handleListKeys},
      {"DELETE /v1/tenants/{tid}/keys/{kid}", Wrapper::kSession, &Server::handleRevokeKey},
      {"GET /v1/projects", Wrapper::kAPIKey, &Server::handleListProjects},
      {"POST /v1/projects", Wrapper::kAPIKey, &Server::handleCreateProject},
      {"DELETE /v1/projects/{id}", Wrapper::kAPIKey, &Server::handleDeleteProject},
      {"POST /v1/projects/{id}/rename", Wrapper::kAPIKey, &Server::handleRenameProject},
      {"GET /v1/projects/{id}/sources", Wrapper::kAPIKey, &Server::handleListSources},
      {"POST /v1/projects/{id}/sources", Wrapper::kAPIKey, &Server::handleCreateSource},
      {"PUT /v1/projects/{id}/sources/{name}", Wrapper::kAPIKey, &Server::handleUpdateSource},
      {"DELETE /v1/projects/{id}/sources/{name}", Wrapper::kAPIKey, &Server::handleDeleteSource},
      {"POST /v1/projects/{id}/sources/{name}/rotate-token", Wrapper::kAPIKey, &Server::handleRotateSourceToken},
      {"POST /v1/projects/{id}/sources/{name}/agent-token", Wrapper::kAPIKey, &Server::handleMintAgentToken},
      {"POST /v1/projects/{id}/sources/{name}/heartbeat-token", Wrapper::kAPIKey, &Server::handleMintHeartbeatToken},
      {"GET /v1/projects/{id}/rules", Wrapper::kAPIKey, &Server::handleListRules},
      {"POST /v1/projects/{id}/rules", Wrapper::kAPIKey, &Server::handleCreateRule},
      {"GET /v1/projects/{id}/rules/{name}", Wrapper::kAPIKey, &Server::handleGetRule},
      {"PUT /v1/projects/{id}/rules/{name}", Wrapper::kAPIKey, &Server::handleUpdateRule},
      {"DELETE /v1/projects/{id}/rules/{name}", Wrapper::kAPIKey, &Server::handleDeleteRule},
      {"POST /v1/projects/{id}/oncall/schedules", Wrapper::kAPIKey, &Server::handleCreateOnCallSchedule},
      {"GET /v1/projects/{id}/oncall/schedules", Wrapper::kAPIKey, &Server::handleListOnCallSchedules},
      {"GET /v1/projects/{id}/oncall/schedules/{sid}", Wrapper::kAPIKey, &Server::handleGetOnCallSchedule},
      {"PUT /v1/projects/{id}/oncall/schedules/{sid}", Wrapper::kAPIKey, &Server::handleUpdateOnCallSchedule},
      {"DELETE /v1/projects/{id}/oncall/schedules/{sid}", Wrapper::kAPIKey, &Server::handleDeleteOnCallSchedule},
      {"GET /v1/projects/{id}/oncall/schedules/{sid}/current", Wrapper::kAPIKey, &Server::handleOnCallCurrent},
      {"POST /v1/projects/{id}/oncall/schedules/{sid}/overrides", Wrapper::kAPIKey,
       &Server::handleCreateOnCallOverride},
      {"GET /v1/projects/{id}/oncall/schedules/{sid}/overrides", Wrapper::kAPIKey,
       &Server::handleListOnCallOverrides},
      {"DELETE /v1/projects/{id}/oncall/schedules/{sid}/overrides/{oid}", Wrapper::kAPIKey,
       &Server::handleDeleteOnCallOverride},
      {"PUT /v1/projects/{id}/rules/{name}/mute", Wrapper::kAPIKey, &Server::handleMuteRule},
      {"DELETE /v1/projects/{id}/rules/{name}/mute", Wrapper::kAPIKey, &Server::handleUnmuteRule},
      {"GET /v1/projects/{id}/mutes", Wrapper::kAPIKey, &Server::handleListMutes},
      {"GET /v1/projects/{id}/maintenance-windows", Wrapper::kAPIKey, &Server::handleListMaintenance},
      {"POST /v1/projects/{id}/maintenance-windows", Wrapper::kAPIKey, &Server::handleCreateMaintenance},
      {"POST /v1/projects/{id}/maintenance-windows/preview", Wrapper::kAPIKey, &Server::handlePreviewMaintenance},
      {"GET /v1/projects/{id}/maintenance-windows/{wid}", Wrapper::kAPIKey, &Server::handleGetMaintenance},
      {"PUT /v1/projects/{id}/maintenance-windows/{wid}", Wrapper::kAPIKey, &Server::handleUpdateMaintenance},
      {"DELETE /v1/projects/{id}/maintenance-windows/{wid}", Wrapper::kAPIKey, &Server::handleDeleteMaintenance},
      {"GET /v1/projects/{id}/maintenance-windows/{wid}/occurrences", Wrapper::kAPIKey,
       &Server::handleMaintenanceOccurrences},
      {"GET /v1/integrations", Wrapper::kAPIKey, &Server::handleTeamIntegrations},
      {"POST /v1/projects/{id}/integrations", Wrapper::kAPIKey, &Server::handleCreateIntegration},
      {"GET /v1/projects/{id}/integrations", Wrapper::kAPIKey, &Server::handleListIntegrations},
      {"GET /v1/projects/{id}/integrations/{iid}", Wrapper::kAPIKey, &Server::handleGetIntegration},
      {"PUT /v1/projects/{id}/integrations/{iid}", Wrapper::kAPIKey, &Server::handleUpdateIntegration},
      {"DELETE /v1/projects/{id}/integrations/{iid}", Wrapper::kAPIKey, &Server::handleDeleteIntegration},
      {"POST /v1/projects/{id}/integrations/{iid}/enable", Wrapper::kAPIKey, &Server::handleEnableIntegration},
      {"POST /v1/projects/{id}/integrations/{iid}/disable", Wrapper::kAPIKey, &Server::handleDisableIntegration},
      {"POST /v1/projects/{id}/integrations/{iid}/test", Wrapper::kAPIKey, &Server::handleTestIntegration},
      {"GET /v1/projects/{id}/integrations/{iid}/deliveries", Wrapper::kAPIKey,
       &Server::handleListIntegrationDeliveries},
      {"POST /v1/projects/{id}/webhooks", Wrapper::kAPIKey, &Server::handleCreateWebhook},
      {"GET /v1/projects/{id}/webhooks", Wrapper::kAPIKey, &Server::handleListWebhooks},
      {"PATCH /v1/projects/{id}/webhooks/{wid}", Wrapper::kAPIKey, &Server::handleUpdateWebhook},
      {"DELETE /v1/projects/{id}/webhooks/{wid}", Wrapper::kAPIKey, &Server::handleDeleteWebhook},
  };
  return kRoutes;
}

http::Handler Server::wrap(Wrapper wrapper, http::Handler handler) {
  switch (wrapper) {
    case Wrapper::kPublic:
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

http::Handler Server::Mux(const std::vector<Registrar>& extra) {
  assert(router_ == nullptr && "Mux is called once");
  router_ = std::make_unique<http::Mux>();
  for (const Route& route : RouteTable()) {
    RouteHandler fn = route.handler;
    router_->Handle(route.pattern, wrap(route.wrapper, [this, fn](http::ResponseWriter& w, http::Request& r) {
                      (this->*fn)(w, r);
                    }));
    if (route.bodyLimit != http::kDefaultBodyLimit) bodyLimits_.emplace(route.pattern, route.bodyLimit);
  }
  for (const Registrar& registrar : extra) registrar(*router_);
  return chain(router_->AsHandler());
}

std::size_t Server::BodyLimit(const http::Request& r) const {
  if (router_ == nullptr || bodyLimits_.empty()) return http::kDefaultBodyLimit;
  std::optional<std::string_view> pattern = router_->Match(r);
  if (!pattern) return http::kDefaultBodyLimit;
  auto it = bodyLimits_.find(*pattern);
  return it == bodyLimits_.end() ? http::kDefaultBodyLimit : it->second;
}

}  // namespace vn::server
