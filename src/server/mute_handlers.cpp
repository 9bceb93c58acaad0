// The rule-mute routes of a project: mute a rule until a chosen instant
// (at most 90 days ahead), unmute it, and list the live mutes. The store
// checks the range and queues the rule notices inside the same transaction
// as the change.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/mutes.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// The body of a mute: exactly one of an end instant and a length.
struct MuteRequest {
  std::int64_t until = 0;  // Unix seconds
  int minutes = 0;

  static const valid::Fields<MuteRequest>& Describe() {
    static const valid::Fields<MuteRequest> fields{
        {&MuteRequest::until, "until", "gte=0"},
        {&MuteRequest::minutes, "minutes", "gte=0,lte=129600"},
    };
    return fields;
  }
};

}  // namespace

void ServerInternal::handleMuteRule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  MuteRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  const std::int64_t now = base::UnixSeconds(now_());
  if ((body.until == 0) == (body.minutes == 0)) {
    return httpx::WriteInvalidStatus(w, 400, {{"until", "one_of", "give exactly one of until or minutes"}});
  }
  const std::int64_t until = body.minutes > 0 ? now + std::int64_t{body.minutes} * 60 : body.until;
  const std::string rule(r.PathValue("name"));
  const std::string account_id = httpx::AccountIDFromContext(r);
  std::optional<store::RuleMute> mute;
  try {
    mute = at->st->SetRuleMute(at->project, rule, until, account_id, muteActor(r), now);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrMuteRange)) {
      return httpx::WriteInvalidStatus(w, 400, {{"until", "range", store::ErrMuteRange.what()}});
    }
    return writeStorageErr(w, e);
  }
  if (!mute) return httpx::WriteError(w, 404, "unknown rule");
  audit(httpx::TenantIDFromContext(r), account_id, "rule.mute", at->project + "/" + rule);
  httpx::WriteJSON(w, 200, *mute);
}

void ServerInternal::handleUnmuteRule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string rule(r.PathValue("name"));
  bool cleared = false;
  try {
    cleared = at->st->ClearRuleMute(at->project, rule, muteActor(r), base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  if (!cleared) return httpx::WriteError(w, 404, "rule is not muted");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "rule.unmute", at->project + "/" + rule);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"unmuted", base::JsonValue::Bool(true)}}));
}

void ServerInternal::handleListMutes(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::map<std::string, store::RuleMute> live;
  try {
    live = at->st->RuleMutes(at->project, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  // The map's keys are in byte order already.
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(live.size());
  for (const auto& [name, mute] : live) list.Push(valid::ToJSON(mute));
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"mutes", std::move(list)}}));
}

}  // namespace vn::server
