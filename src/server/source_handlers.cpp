// The source routes of a project: list, create (the ingest token is shown
// once), update, delete and token rotation, each change audited.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authz/visibility.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/server.h"
#include "server/nul_values.h"
#include "server/server_internal.h"
#include "server/source_rows.h"
#include "server/store_replies.h"
#include "store/projects.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// name is required and at most 128 characters; an absent retain_logs becomes true through value_or
// in the handler.
struct CreateSourceBody {
  std::string name;
  std::optional<bool> retain_logs;  // absent: true

  static const valid::Fields<CreateSourceBody>& Describe() {
    static const valid::Fields<CreateSourceBody> f{
        {&CreateSourceBody::name, "name", "required,max=128"},
        {&CreateSourceBody::retain_logs, "retain_logs"},
    };
    return f;
  }
};

// retain_logs stays optional so that an absent value can be told apart and answered with 400. An
// absent monitoring_acknowledged means false. single_placement, when given, needs the
// project_admin:write permission.
struct UpdateSourceBody {
  std::optional<bool> retain_logs;  // required; checked by the handler for its own answer
  bool monitoring_acknowledged = false;
  std::optional<bool> single_placement;  // absent: unchanged

  static const valid::Fields<UpdateSourceBody>& Describe() {
    static const valid::Fields<UpdateSourceBody> f{
        {&UpdateSourceBody::retain_logs, "retain_logs"},
        {&UpdateSourceBody::monitoring_acknowledged, "monitoring_acknowledged"},
        {&UpdateSourceBody::single_placement, "single_placement"},
    };
    return f;
  }
};

struct SourcesAnswer {
  std::vector<SourceRow> sources;

  static const valid::Fields<SourcesAnswer>& Describe() {
    static const valid::Fields<SourcesAnswer> f{{&SourcesAnswer::sources, "sources"}};
    return f;
  }
};

struct SourceToken {
  std::string name;
  std::string token;

  static const valid::Fields<SourceToken>& Describe() {
    static const valid::Fields<SourceToken> f{{&SourceToken::name, "name"}, {&SourceToken::token, "token"}};
    return f;
  }
};

// single_placement stays nullopt unless the placement change succeeded, and omitempty then leaves
// it out of the answer.
struct UpdateSourceResponse {
  std::string name;
  bool retain_logs = false;
  std::optional<bool> single_placement;  // left out when the request did not set it

  static const valid::Fields<UpdateSourceResponse>& Describe() {
    static const valid::Fields<UpdateSourceResponse> f{
        {&UpdateSourceResponse::name, "name"},
        {&UpdateSourceResponse::retain_logs, "retain_logs"},
        {&UpdateSourceResponse::single_placement, "single_placement,omitempty"},
    };
    return f;
  }
};

}  // namespace

// A store error is logged with the project quoted and answered with a plain 500, without its text.
void ServerInternal::handleListSources(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  SourcesAnswer out;
  try {
    out.sources = sourceRows(*at->st, at->project);
  } catch (const base::Error& e) {
    base::Log("list sources of {}: {}", base::LogQuote(at->project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  httpx::WriteJSON(w, 200, out);
}

// Order: decode, refuse a NUL in the name, create, stamp the creator, audit. The ingest token
// appears only in this 201 answer. An existing name gets 409, a cap refusal is answered by
// writeCapRefusal, and any other error becomes a storage reply.
void ServerInternal::handleCreateSource(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  CreateSourceBody body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (internal::refuseNUL(w, "name", body.name)) return;
  // The source gate of the hosted check plane is not installed here: every
  // name passes.
  std::string token;
  try {
    // The creation time is taken from now_ in unix seconds.
    token = at->st->CreateSource(at->project, body.name, body.retain_logs.value_or(true), base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrSourceExists)) return httpx::WriteError(w, 409, "a source with that name already exists");
    if (writeCapRefusal(w, e)) return;
    return writeStorageErr(w, e);
  }
  // The creator is stamped and the change audited only after the store call succeeded.
  stampCreator(r, *at->st, "source", at->project, body.name);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "source.create",
        at->project + "/" + body.name);
  httpx::WriteJSON(w, 201, SourceToken{body.name, token});
}

void ServerInternal::handleUpdateSource(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string name(r.PathValue("name"));
  UpdateSourceBody body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // A missing retain_logs is refused before any permission check or store work.
  if (!body.retain_logs) return httpx::WriteError(w, 400, "retain_logs is required");
  // The admin permission is checked only when placement is being changed, so plain writers can
  // still change retention.
  if (body.single_placement &&
      !authz::projectPerms(r, at->project).Has(control::Permission("project_admin:write"))) {
    return httpx::WriteError(w, 403, "owner or admin role required");
  }
  store::SourceUpdate done;
  try {
    // Retention and the monitoring acknowledgment are written in one store call; placement is set
    // separately below.
    done = at->st->UpdateSource(at->project, name, *body.retain_logs, body.monitoring_acknowledged,
                                base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  // For an unknown source nothing is audited.
  if (!done.Found) return httpx::WriteError(w, 404, "unknown source");
  const std::string tenant = httpx::TenantIDFromContext(r);
  const std::string actor = httpx::AccountIDFromContext(r);
  const std::string detail = at->project + "/" + name;
  audit(tenant, actor, "source.update", detail);
  // The acknowledgment is audited only when this call set it for the first time.
  if (done.NewlyAcknowledged) audit(tenant, actor, "source.monitoring_ack", detail);
  UpdateSourceResponse out{name, *body.retain_logs, std::nullopt};
  if (body.single_placement) {
    try {
      at->st->SetSourceSinglePlacement(at->project, name, *body.single_placement);
    } catch (const base::Error& e) {
      // The retention change stays committed and audited; the caller is
      // told the update as a whole failed and may send it again.
      return writeStorageErr(w, e);
    }
    // The detail names the new value, for example "web/s1=true".
    audit(tenant, actor, "source.single_placement", fmt::format("{}={}", detail, *body.single_placement));
    out.single_placement = body.single_placement;
  }
  httpx::WriteJSON(w, 200, out);
}

// An unknown name comes back as nullopt and gets 404. The new token is shown only in this answer
// and audited without its value.
void ServerInternal::handleRotateSourceToken(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string name(r.PathValue("name"));
  // The fleet-region refusal applies to the hosted role only; this daemon
  // self-hosts, where it never refuses.
  std::optional<std::string> token;
  try {
    token = at->st->RotateSourceToken(at->project, name);
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  if (!token) return httpx::WriteError(w, 404, "unknown source");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "source.rotate_token",
        at->project + "/" + name);
  httpx::WriteJSON(w, 200, SourceToken{name, *token});
}

}  // namespace vn::server
