// The secret routes of a project: the findings ingest recorded (listed per
// project or across the tenant, and dismissed), and blocked values (listed,
// created with the rewrite of stored history, and deleted).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "dialect/read_scope.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/log_handlers_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/secret_blocks.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

constexpr char kInvalidValue[] =
    "value must be 8-512 bytes, one token, with no spaces or = : , ; \" ' & ? / { } [ ] ( ) < >";

// The create route's body: the decoder enforces the rules below, so a value longer than 512 bytes
// or a missing value answers 400, while one that is too short reaches the store and answers 422.
struct CreateSecretBlockRequest {
  std::string value;
  // Optional; when empty, the handler skips the source look-up and leaves the source out of the
  // audit detail.
  std::string source;

  // The field table the decoder reads; as a function-local static it is built once, on first use,
  // and shared by every request.
  static const valid::Fields<CreateSecretBlockRequest>& Describe() {
    static const valid::Fields<CreateSecretBlockRequest> fields{
        {&CreateSecretBlockRequest::value, "value", "required,max=512"},
        {&CreateSecretBlockRequest::source, "source", "max=128"},
    };
    return fields;
  }
};

// Shared by the project and tenant listings: a storage failure is logged and answered 500 with
// nothing else written, and success answers 200 {"findings": [...]}.
void writeFindings(http::ResponseWriter& w, store::Store& st, const std::vector<std::string>& projects) {
  std::vector<store::SecretFinding> findings;
  try {
    // Each finding looks up its newest flagged line: a long read, on a
    // reader beside the store's writes.
    dialect::ReadScope snapshot(st.DB());
    findings = st.SecretFindings(projects);
  } catch (const base::Error& e) {
    base::Log("secret findings: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  base::JsonValue list = valid::ToJSON(findings);
  // An empty vector converts to null here, so it is replaced to keep the reply {"findings":[]}, as
  // the test expects.
  if (list.IsNull()) list = base::JsonValue::Array();
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"findings", std::move(list)}}));
}

// The path's finding id: a decimal above 0, else nullopt.
std::optional<std::int64_t> findingID(std::string_view text) {
  // Malformed text such as "abc" and a zero both end as nullopt; the test shows that a leading "+"
  // parses.
  std::optional<std::int64_t> v = httpx::ParseDecimal(text);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

}  // namespace

void ServerInternal::handleListSecretFindings(http::ResponseWriter& w, http::Request& r) {
  // addressProject writes its own refusal, such as 404 "unknown project", before returning
  // nullopt.
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  writeFindings(w, *at->st, {at->project});
}

void ServerInternal::handleTenantSecretFindings(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  // The projects and their findings from one snapshot, on a reader.
  std::optional<dialect::ReadScope> snapshot;
  // The snapshot is opened before the project list is read and stays open until writeFindings
  // returns, so both reads see one state; a failure here has already been answered.
  if (!openReadSnapshot(w, st, snapshot, "secret findings")) return;
  // tenantProjects answers its own refusal when it returns nullopt.
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r);
  if (!projects) return;
  writeFindings(w, st, *projects);
}

void ServerInternal::handleDismissSecretFinding(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> project = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!project) return;
  // The finding id is checked before the project's store is looked up, so a malformed id under an
  // unknown project answers 404 "unknown secret finding", not "unknown project".
  std::optional<std::int64_t> id = findingID(r.PathValue("fid"));
  if (!id) return httpx::WriteError(w, 404, "unknown secret finding");
  store::Store* st = projectStore(w, r, *project);
  if (st == nullptr) return;
  try {
    // The dismissal is stamped with the server's clock, in Unix seconds.
    st->DismissSecretFinding(*project, *id, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // A missing finding gets the same 404 text as a malformed id, so the two cases look the same
    // to the caller.
    if (e.Is(store::ErrFindingNotFound)) return httpx::WriteError(w, 404, "unknown secret finding");
    base::Log("dismiss secret finding {}/{}: {}", base::LogQuote(*project), *id, e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // Audited only after the store change succeeds; the detail is "project/id", e.g. "web/3".
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "secret_finding.dismiss",
        *project + "/" + std::to_string(*id));
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"dismissed", base::JsonValue::Bool(true)}}));
}

void ServerInternal::handleListSecretBlocks(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::vector<store::SecretBlock> blocks;
  try {
    // Errors carry no not-found case here; any failure is logged with the quoted project and
    // answered 500.
    blocks = store::SecretBlocks(*at->st, at->project);
  } catch (const base::Error& e) {
    base::Log("secret blocks {}: {}", base::LogQuote(at->project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  base::JsonValue list = valid::ToJSON(blocks);
  if (list.IsNull()) list = base::JsonValue::Array();
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"blocks", std::move(list)}}));
}

void ServerInternal::handleCreateSecretBlock(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> project = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!project) return;
  CreateSecretBlockRequest body;
  // DecodeJSON returns true once it has written a refusal: bad JSON, trailing data ("unexpected
  // data after JSON body") or a field rule broken, each 400.
  if (httpx::DecodeJSON(w, r, body)) return;
  store::Store* st = projectStore(w, r, *project);
  if (st == nullptr) return;
  if (!body.source.empty()) {
    // Stays empty when the look-up throws, so a storage failure reads as a missing source; a found
    // source proceeds whatever boolean the look-up holds.
    std::optional<bool> found;
    try {
      found = st->SourceRetainLogs(*project, body.source);
    } catch (const base::Error& e) {
      // A failed look-up answers as a missing source; the log keeps why.
      base::Log("secret block: look up {}/{}: {}", base::LogQuote(*project), base::LogQuote(body.source), e.what());
    }
    if (!found) return httpx::WriteError(w, 404, "unknown source");
  }
  store::BlockResult result;
  try {
    // The account and the server's clock are recorded with the block; the result carries the new
    // block and the count of stored lines rewritten.
    result = store::CreateSecretBlock(*st, *project, body.source, body.value, httpx::AccountIDFromContext(r),
                                   base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrBlockValueInvalid)) return httpx::WriteError(w, 422, kInvalidValue);
    if (e.Is(store::ErrBlockExists)) return httpx::WriteError(w, 409, "that value is already blocked");
    // Answered 429 through WriteError, which sets no Retry-After header, as the test checks.
    if (e.Is(store::ErrBlockCapReached)) {
      return httpx::WriteError(w, 429, "a project may hold at most 200 blocked values");
    }
    base::Log("create secret block {}: {}", base::LogQuote(*project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // The audit detail is "project[/source] blockID lines=N", e.g. "web b7 lines=2" for a block
  // without a source.
  std::string detail = *project;
  if (!body.source.empty()) detail += "/" + body.source;
  detail += " " + result.Block.ID + " lines=" + std::to_string(result.LinesRewritten);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "secret_block.create", detail);
  // 201 with the whole result serialised: the block, the rewrite counts and the notice the test
  // reads.
  httpx::WriteJSON(w, 201, result);
}

void ServerInternal::handleDeleteSecretBlock(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  // The block id is taken from the path as is; an id the store does not hold answers 404.
  const std::string id(r.PathValue("bid"));
  try {
    store::DeleteSecretBlock(*at->st, at->project, id);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrBlockNotFound)) return httpx::WriteError(w, 404, "unknown blocked value");
    base::Log("delete secret block {} {}: {}", base::LogQuote(at->project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "secret_block.delete",
        at->project + " " + id);
  // 204 carries no body.
  w.WriteHeader(204);
}

}  // namespace vn::server
