// The rule routes of a project: list, read, create, update and delete its
// alert rules. A rule is decoded and validated here; the store checks what
// it names, the per-project cap and the name, in that order.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "config/rule.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/mutes.h"
#include "store/rules.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The body as a rule, not yet validated; nullopt after the 400 is written.
std::optional<config::Rule> decodeRuleBody(http::ResponseWriter& w, const http::Request& r) {
  // Filled in place by the decoder, then completed by FinishDecodedRule.
  config::Rule rule;
  // A true return means the decoder has already written its refusal, such as "malformed JSON body"
  // or "unexpected data after JSON body", so the caller only stops.
  if (httpx::DecodeJSONOnly(w, r, rule)) return std::nullopt;
  try {
    config::FinishDecodedRule(rule);
  } catch (const base::Error&) {
    // A condition number past what a double holds: the body does not fit
    // the rule's types, like any other wrong-typed value.
    httpx::WriteError(w, 400, "malformed JSON body");
    return std::nullopt;
  }
  return rule;
}

// Validation, then the ladder's accounts; false after the refusal.
bool checkRule(Server& s, http::ResponseWriter& w, const http::Request& r, const config::Rule& rule) {
  // Field checks run before the account check. A badly ordered ladder is therefore a 400 even when
  // it also names strangers.
  std::vector<valid::FieldError> problems = config::Validate(rule);
  if (!problems.empty()) {
    httpx::WriteInvalidStatus(w, 400, problems);
    return false;
  }
  // A false return means checkParticipants has refused the accounts the rule's ladder names.
  return internalsOf(s).checkParticipants(w, r, rule.AccountRefs());
}

// The rule as stored, for the answer of a committed write. The write has
// committed, so a failed read-back answers with what was written instead.
base::JsonValue writtenRule(store::Store& st, std::string_view project, const config::Rule& rule,
                            std::int64_t now) {
  try {
    // The read-back gives the stored form with its timestamps. No mute is merged, so a write's
    // answer never carries muted_until.
    if (std::optional<store::RuleInfo> info = st.GetRule(project, rule.name)) return store::RuleInfoJSON(*info);
  } catch (const base::Error& e) {
    base::Log("read back rule {}/{} after its write: {}", project, rule.name, e.what());
  }
  store::RuleInfo info;
  // This fallback runs when the read finds nothing or throws. The rule's fields are copied into
  // the config::Rule base of a RuleInfo, and both timestamps are set to now, on an update as well.
  static_cast<config::Rule&>(info) = rule;
  info.CreatedAt = now;
  info.UpdatedAt = now;
  return store::RuleInfoJSON(info);
}

}  // namespace

void ServerInternal::writeRuleErr(http::ResponseWriter& w, const base::Error& err) {
  // Checked in order: a duplicate name (409), unknown references (every problem reported in one
  // answer), the per-project cap, then anything else as a storage error.
  if (err.Is(store::ErrRuleExists)) return httpx::WriteError(w, 409, "a rule with that name already exists");
  if (const auto* ref = err.As<store::RefError>()) return httpx::WriteProblems(w, ref->Problems());
  if (writeCapRefusal(w, err)) return;
  writeStorageErr(w, err);
}

void ServerInternal::handleListRules(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  // When addressProject yields nothing, it has already refused an overlong id or an unknown
  // project. It runs before any body is read, so an unknown project wins over a malformed body.
  if (!at) return;
  const std::string& project = at->project;
  store::Store* st = at->st;
  const std::int64_t now = base::UnixSeconds(now_());
  std::vector<store::RuleInfo> rules;
  std::map<std::string, store::RuleMute> mutes;
  try {
    rules = st->ListRules(project);
    // Mutes are read for the same now. Only the entries it returns are attached, matched by rule
    // name.
    mutes = st->RuleMutes(project, now);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list rules", e);
  }
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(rules.size());
  for (store::RuleInfo& info : rules) {
    if (auto it = mutes.find(info.name); it != mutes.end()) info.MutedUntil = it->second.Until;
    list.Push(store::RuleInfoJSON(info));
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"rules", std::move(list)}}));
}

void ServerInternal::handleGetRule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string& project = at->project;
  store::Store* st = at->st;
  const std::string name(r.PathValue("name"));
  std::optional<store::RuleInfo> info;
  std::map<std::string, store::RuleMute> mutes;
  try {
    info = st->GetRule(project, name);
    // The 404 is written inside the try, before any mute read. A rule whose stored definition
    // cannot be read throws instead and ends in the storage refusal.
    if (!info) return httpx::WriteError(w, 404, "unknown rule");
    mutes = st->RuleMutes(project, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read rule mutes", e);
  }
  if (auto it = mutes.find(name); it != mutes.end()) info->MutedUntil = it->second.Until;
  httpx::WriteJSON(w, 200, store::RuleInfoJSON(*info));
}

void ServerInternal::handleCreateRule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string& project = at->project;
  store::Store* st = at->st;
  std::optional<config::Rule> rule = decodeRuleBody(w, r);
  // Both helpers have already written a refusal when they stop the request.
  if (!rule || !checkRule(*this, w, r, *rule)) return;
  const std::int64_t now = base::UnixSeconds(now_());
  try {
    st->CreateRule(project, *rule, now);
  } catch (const base::Error& e) {
    return writeRuleErr(w, e);
  }
  // The audit entry is written only after the store accepted the rule, so a refused create leaves
  // no audit entry.
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "rule.create", project + "/" + rule->name);
  httpx::WriteJSON(w, 201, writtenRule(*st, project, *rule, now));
}

void ServerInternal::handleUpdateRule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string& project = at->project;
  store::Store* st = at->st;
  const std::string name(r.PathValue("name"));
  std::optional<config::Rule> rule = decodeRuleBody(w, r);
  if (!rule) return;
  // An omitted name is allowed and filled from the path. A different name is refused before any
  // validation.
  if (!rule->name.empty() && rule->name != name) {
    return httpx::WriteError(w, 400, "a rule's name is immutable; delete and recreate to rename");
  }
  // The name is set before checkRule so validation sees the path's name even when the body omitted
  // it. Validation also precedes the existence check, so an invalid body for a missing rule is a
  // 400, not a 404.
  rule->name = name;
  if (!checkRule(*this, w, r, *rule)) return;
  const std::int64_t now = base::UnixSeconds(now_());
  bool updated = false;
  try {
    // false means no rule of that name existed. Thrown errors map as for a create.
    updated = st->UpdateRule(project, *rule, now);
  } catch (const base::Error& e) {
    return writeRuleErr(w, e);
  }
  if (!updated) return httpx::WriteError(w, 404, "unknown rule");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "rule.update", project + "/" + name);
  httpx::WriteJSON(w, 200, writtenRule(*st, project, *rule, now));
}

void ServerInternal::handleDeleteRule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string& project = at->project;
  store::Store* st = at->st;
  const std::string name(r.PathValue("name"));
  bool deleted = false;
  try {
    // Storage errors go straight to writeStorageErr, because none of the rule-specific mappings
    // apply to a delete.
    deleted = st->DeleteRule(project, name, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  if (!deleted) return httpx::WriteError(w, 404, "unknown rule");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "rule.delete", project + "/" + name);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

}  // namespace vn::server
