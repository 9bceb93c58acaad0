// The agent's heartbeat (an ordinary event of the agent's source, plus the
// check kinds the agent can run), the mint of both per-source tokens (agent
// and heartbeat), and the refusal of tokens for the hosted fleet's region
// sources.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/heartbeat_internal.h"
#include "server/ingest_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// The heartbeat body is an ingest event's body plus this member; the two are
// decoded from the same text.
struct HeartbeatAddons {
  std::vector<std::string> addons;

  static const valid::Fields<HeartbeatAddons>& Describe() {
    static const valid::Fields<HeartbeatAddons> f{
        {&HeartbeatAddons::addons, "addons", "omitempty,max=64,dive,required,max=64"},
    };
    return f;
  }
};

// Tags with these prefixes attribute an event to an add-on, a check or a
// status; an agent cannot claim them on its heartbeat.
bool reservedHeartbeatTag(std::string_view tag) {
  return tag.starts_with("addon:") || tag.starts_with("check:") || tag.starts_with("status:");
}

}  // namespace

bool ServerInternal::refuseFleetSource(http::ResponseWriter& w, std::string_view name) const {
  if (role_ != "hosted" || !internal::fleetRegionName(name)) return false;
  httpx::WriteError(w, 403, "region sources are run by the hosted service's fleet; no token is issued for them");
  return true;
}

store::IngestResult ServerInternal::ingestHeartbeat(store::Store& st, const store::SourceIdentity& source,
                                                    const internal::IngestRequest& req) {
  std::map<std::string, std::string> attributes;
  for (const auto& [name, value] : req.keys) attributes.emplace(name, internal::attributeText(value));
  std::vector<std::string> tags;
  tags.reserve(req.tags.size() + 2);
  for (const std::string& tag : req.tags) {
    if (!reservedHeartbeatTag(tag)) tags.push_back(tag);
  }
  tags.emplace_back("addon:agent");
  tags.emplace_back("status:heartbeat");
  const std::int64_t level = req.level == 0 ? 200 : req.level;
  // The event fields are validated with the body but not kept: a heartbeat
  // speaks for the agent, not for a run or a trace.
  return st.Ingest(source, req.message, level, attributes, tags, base::UnixSeconds(now_()));
}

void ServerInternal::handleAgentHeartbeat(http::ResponseWriter& w, http::Request& r) {
  internal::IngestRequest req;
  if (auto err = httpx::DecodeJSONOnly(w, r, req)) return;
  if (!internal::keysInRange(req)) {
    // A number no double can hold does not decode.
    return httpx::WriteError(w, 400, "malformed JSON body");
  }
  HeartbeatAddons addons;
  if (auto err = httpx::DecodeJSONOnly(w, r, addons)) return;
  std::vector<valid::FieldError> bad = valid::Struct(req);
  for (valid::FieldError& f : valid::Struct(addons)) bad.push_back(std::move(f));
  if (!bad.empty()) return httpx::WriteInvalidStatus(w, 400, bad);

  store::Store& st = *httpx::StoreFromContext(r);
  const httpx::AgentIdentity agent = httpx::AgentIdentityFromContext(r);
  const store::SourceIdentity source{agent.Project, agent.Name, agent.RetainLogs};
  try {
    st.RecordSourceAddons(source, addons.addons);
  } catch (const base::Error& e) {
    base::Log("tenant {}: agent heartbeat {}/{}: record add-ons: {}", st.TenantID(), base::LogQuote(source.Project),
              base::LogQuote(source.Name), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  store::IngestResult res;
  try {
    res = ingestHeartbeat(st, source, req);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrQuotaExceeded)) return httpx::WriteError(w, 429, "storage quota exceeded");
    base::Log("tenant {}: agent heartbeat {}/{}: {}", st.TenantID(), base::LogQuote(source.Project),
              base::LogQuote(source.Name), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  base::JsonValue out = base::JsonValue::Object();
  out.Add("alerted", base::JsonValue::Bool(res.Alerted));
  out.Add("template_id", base::JsonValue::String(res.TemplateSHA));
  httpx::WriteJSON(w, 202, out);
}

void ServerInternal::mintSourceToken(http::ResponseWriter& w, http::Request& r, SourceTokenMint mint,
                                     std::string_view key, const std::string& action) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string name(r.PathValue("name"));
  if (refuseFleetSource(w, name)) return;
  std::optional<std::string> token;
  try {
    token = (at->st->*mint)(at->project, name, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  if (!token) return httpx::WriteError(w, 404, "unknown source");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), action, at->project + "/" + name);
  base::JsonValue out = base::JsonValue::Object();
  out.Add(key, base::JsonValue::String(*token));
  out.Add("name", base::JsonValue::String(name));
  httpx::WriteJSON(w, 201, out);
}

void ServerInternal::handleMintAgentToken(http::ResponseWriter& w, http::Request& r) {
  mintSourceToken(w, r, &store::Store::MintAgentToken, "agent_token", "source.agent_token");
}

}  // namespace vn::server
