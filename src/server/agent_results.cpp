// POST /v1/agent/results: an agent's report of one run of an assignment.
// The result is matched to its check, scrubbed of the check's secret
// environment values, folded into the check's history and state (which may
// resolve its alert), and ingested as an event of the agent's source, so
// that the check's own rule opens and bumps alerts like any other rule.
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "config/check.h"
#include "config/check_registry.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/agent_results_internal.h"
#include "server/browser_results_internal.h"
#include "server/env_scrub.h"
#include "server/ingest_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/check_history.h"
#include "store/ingest.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

using base::JsonValue;
using internal::AssignmentResult;
using internal::ResultMemo;

// Ends a memo claim on every way out of the handler; kNew (forget it)
// unless the handler says how far it got.
class MemoClaim {
 public:
  MemoClaim(ResultMemo& memo, std::string key) : memo_(memo), key_(std::move(key)) {}
  MemoClaim(const MemoClaim&) = delete;
  MemoClaim& operator=(const MemoClaim&) = delete;
  ~MemoClaim() { memo_.Finish(key_, stage_, std::move(answer_)); }
  void Reached(ResultMemo::Stage stage, std::string answer = {}) {
    stage_ = stage;
    answer_ = std::move(answer);
  }

 private:
  ResultMemo& memo_;
  std::string key_;
  ResultMemo::Stage stage_ = ResultMemo::Stage::kNew;
  std::string answer_;
};

// The text of an error kept for a log line.
std::string errorText(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (...) {
    return base::FromCurrentException().what();
  }
}

}  // namespace

internal::ResultMemo& ServerInternal::resultMemo() {
  std::call_once(resultMemoOnce_, [this] { resultMemo_ = std::make_shared<internal::ResultMemo>(); });
  return *resultMemo_;
}

store::CheckRun ServerInternal::assignmentRun(const httpx::AgentIdentity& agent, const config::Check& check,
                                             const AssignmentResult& res) {
  store::CheckRun run;
  run.Project = agent.Project;
  run.Check = check.name;
  run.Source = agent.Name;
  run.Status = internal::resultStatus(res);
  run.At = base::UnixSeconds(now_());
  if (std::optional<std::string_view> key = config::AddonLatencyKey(check.addon)) {
    if (auto it = res.keys.find(std::string(*key)); it != res.keys.end()) {
      if (std::optional<double> ms = internal::numericKey(it->second)) {
        run.LatencyMS = *ms;
        run.HasLatency = true;
      }
    }
  }
  if (run.Status == "error") {
    if (auto it = res.keys.find("reason");
        it != res.keys.end() && it->second.kind() == JsonValue::Kind::kString && it->second.Text().size() <= 64) {
      run.Reason = std::string(it->second.Text());
    }
  }
  if (check.addon == "synthetic") run.LastResult = internal::syntheticLastResult(res.keys);
  return run;
}

store::IngestResult ServerInternal::storeAssignmentResult(store::Store& st, const httpx::AgentIdentity& agent,
                                                          const config::Check& check, const AssignmentResult& res,
                                                          const store::CheckRun* run, bool& run_recorded) {
  std::map<std::string, std::string> keys;
  for (const auto& [name, value] : res.keys) keys.emplace(name, internal::attributeText(value));
  keys["check"] = check.name;
  std::vector<std::string> tags;
  tags.reserve(res.tags.size() + 2);
  for (const std::string& tag : res.tags) {
    if (!tag.starts_with("check:") && !tag.starts_with("addon:")) tags.push_back(tag);
  }
  tags.push_back("addon:" + check.addon);
  tags.push_back("check:" + check.name);
  const std::string message = internal::readableResultMessage(res, check.name);
  const store::IngestItem event{message, res.level, std::move(keys), std::move(tags), {}};
  // The run, its recovery and the event share one group commit: a result
  // costs one durable commit, not one per write.
  store::CheckResultOutcome out = st.IngestCheckResult(
      run, store::SourceIdentity{agent.Project, agent.Name, agent.RetainLogs}, event, base::UnixSeconds(now_()));
  run_recorded = true;
  if (out.RunErr) {
    base::Log("record check run ({}/{} from {}): {}", agent.Project, check.name, agent.Name,
              errorText(out.RunErr));
  }
  if (out.RecoveryErr) {
    base::Log("resolve recovered check ({}/{}): {}", agent.Project, check.name, errorText(out.RecoveryErr));
  }
  if (out.Event.Err) std::rethrow_exception(out.Event.Err);
  return out.Event.Result;
}

void ServerInternal::handleAgentResult(http::ResponseWriter& w, http::Request& r) {
  AssignmentResult body;
  if (auto err = httpx::DecodeJSONOnly(w, r, body)) return;
  // A number no double can hold (1e400) does not decode.
  if (!internal::resultKeysInRange(body)) return httpx::WriteError(w, 400, "malformed JSON body");
  if (std::vector<valid::FieldError> bad = valid::Struct(body); !bad.empty()) {
    return httpx::WriteInvalidStatus(w, 400, bad);
  }
  std::optional<internal::BrowserResult> browser_part;
  if (std::vector<valid::FieldError> bad = internal::BrowserProblems(body.browser, browser_part); !bad.empty()) {
    return httpx::WriteInvalidStatus(w, 400, bad);
  }

  store::Store& st = *httpx::StoreFromContext(r);
  const httpx::AgentIdentity agent = httpx::AgentIdentityFromContext(r);
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  std::vector<config::Check> checks;
  try {
    checks = st.ChecksNaming(agent.Project, agent.Name);
  } catch (const base::Error& e) {
    base::Log("tenant {}: agent result {}/{}: {}", tenant_id, base::LogQuote(agent.Project),
              base::LogQuote(agent.Name), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  const config::Check* check = nullptr;
  for (const config::Check& c : checks) {
    if (config::AssignmentID(tenant_id, agent.Project, agent.Name, c.name) == body.assignment_id) {
      check = &c;
      break;
    }
  }
  if (check == nullptr) return httpx::WriteError(w, 404, "unknown assignment");

  // A repeat of a result already recorded (an agent retrying after a lost
  // answer or a 500) answers as the first did and records nothing more.
  bool named = false;
  const std::string key = internal::resultMemoKey(tenant_id, agent.Project, agent.Name, body, r.Body(), named);
  const auto half_interval = std::chrono::seconds(std::max<std::int64_t>(1, check->interval_seconds / 2));
  const std::chrono::seconds keep = named ? ResultMemo::kRetryWindow : std::min(half_interval, ResultMemo::kRetryWindow);
  ResultMemo::Claim claim = resultMemo().Begin(key, keep, now_());
  if (claim.stage == ResultMemo::Stage::kAnswered) {
    return httpx::WriteJSON(w, 202, base::ParseJSONDocument(claim.answer));
  }
  MemoClaim ending(resultMemo(), key);

  std::optional<EnvScrubber> scrubber;
  if (check->env) scrubber = EnvScrubber::Make(*check->env);
  AssignmentResult res = internal::scrubbedResult(body, scrubber ? &*scrubber : nullptr);
  if (res.level == 0) res.level = 200;
  if (internal::resultStatus(res) == "error" && res.level > 300) res.level = 300;

  // A repeat whose run went in before its event failed records the event
  // only.
  std::optional<store::CheckRun> run;
  if (claim.stage == ResultMemo::Stage::kNew) {
    run = assignmentRun(agent, *check, res);
    recordBrowserRun(st, agent, *check, res);
  }
  ending.Reached(claim.stage);

  store::IngestResult ingested;
  bool run_recorded = false;
  try {
    ingested = storeAssignmentResult(st, agent, *check, res, run ? &*run : nullptr, run_recorded);
  } catch (const base::Error& e) {
    // Past the group's commit the run is in the history whatever became of
    // the event: a retry must not count it again.
    if (run_recorded) ending.Reached(ResultMemo::Stage::kRecorded);
    if (e.Is(store::ErrQuotaExceeded)) return httpx::WriteError(w, 429, "storage quota exceeded");
    base::Log("tenant {}: agent result {}/{}: {}", tenant_id, base::LogQuote(agent.Project),
              base::LogQuote(agent.Name), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  JsonValue out = JsonValue::Object();
  out.Add("alerted", JsonValue::Bool(ingested.Alerted));
  out.Add("template_id", JsonValue::String(ingested.TemplateSHA));
  ending.Reached(ResultMemo::Stage::kAnswered, base::EncodeJSON(out));
  httpx::WriteJSON(w, 202, out);
}

}  // namespace vn::server
