// POST /v1/ingest: one event as a JSON object, or a batch of up to 1000 as
// a JSON array or newline-delimited JSON, each event stored in its own
// transaction and answered with its own result.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/ingest_internal.h"
#include "server/server.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "valid/record.h"
#include "valid/reply.h"

namespace vn::server {
namespace {

using internal::IngestRequest;

// Tags with these prefixes attribute an event to a check or an agent; a
// client cannot claim them.
bool reservedTag(std::string_view tag) { return tag.starts_with("addon:") || tag.starts_with("check:"); }

base::JsonValue acceptedJSON(const store::IngestResult& res) {
  base::JsonValue out = base::JsonValue::Object();
  out.Add("alerted", base::JsonValue::Bool(res.Alerted));
  out.Add("template_id", base::JsonValue::String(res.TemplateSHA));
  return out;
}

base::JsonValue failedJSON(std::string_view error, int status) {
  base::JsonValue out = base::JsonValue::Object();
  out.Add("error", base::JsonValue::String(error));
  out.Add("status", base::JsonValue::Int(status));
  return out;
}

// Decodes one batch element into `req`: false when it is not an event.
bool decodeEvent(std::string_view raw, IngestRequest& req) {
  base::JsonReader reader(raw);
  reader.SetTreeBudget(httpx::kTreeBudgetPerByte * raw.size() + httpx::kTreeBudgetBase);
  try {
    valid::Decode(reader, req);
    if (reader.Peek() != base::JsonReader::Next::kEnd) return false;
  } catch (const base::Error&) {
    // The element is answered "malformed JSON event"; nothing to log.
    return false;
  }
  return internal::keysInRange(req);
}

// The answer to an event that `Ingest` refused: 429 for a cap, else 500
// with the failure logged.
struct Refusal {
  int status;
  std::string_view text;
};
Refusal ingestRefusal(const base::Error& e, const store::Store& st, const store::SourceIdentity& source) {
  if (e.Is(store::ErrQuotaExceeded)) return {429, "storage quota exceeded"};
  base::Log("tenant {}: ingest {}/{}: {}", st.TenantID(), source.Project, source.Name, e.what());
  return {500, "storage failure"};
}

}  // namespace

store::IngestResult Server::ingestOne(store::Store& st, const store::SourceIdentity& source,
                                      const IngestRequest& req) {
  std::map<std::string, std::string> attributes;
  for (const auto& [name, value] : req.keys) attributes.emplace(name, internal::attributeText(value));
  std::vector<std::string> tags;
  tags.reserve(req.tags.size());
  for (const std::string& tag : req.tags) {
    if (!reservedTag(tag)) tags.push_back(tag);
  }
  const std::int64_t level = req.level == 0 ? 200 : req.level;
  return st.Ingest(source, req.message, level, attributes, tags, base::UnixSeconds(now_()),
                   {store::EventFields{req.env, req.host, req.run, req.trace_id}});
}

bool Server::routeIngestBatch(http::ResponseWriter& w, http::Request& r) {
  const std::string& body = r.Body();
  if (body.size() > internal::kMaxIngestBody) {
    // The rest of the body was never read: the connection cannot carry
    // another request.
    w.Header().Set("Connection", "close");
    httpx::WriteError(w, 400, "malformed JSON body");
    return true;
  }
  const internal::BatchKind kind =
      internal::batchKind(r.Header().Get("Content-Type").value_or(std::string_view()), body);
  if (kind == internal::BatchKind::kSingle) return false;

  std::vector<std::string_view> events;
  if (kind == internal::BatchKind::kNDJSON) {
    events = internal::ndjsonEvents(body);
  } else {
    std::optional<std::vector<std::string_view>> items = internal::arrayEvents(body);
    if (!items) {
      httpx::WriteError(w, 400, "malformed JSON array");
      return true;
    }
    events = std::move(*items);
  }
  if (events.empty()) {
    httpx::WriteError(w, 400, "a batch needs at least one event");
    return true;
  }
  if (events.size() > internal::kMaxBatchEvents) {
    httpx::WriteError(w, 400, fmt::format("a batch holds at most {} events", internal::kMaxBatchEvents));
    return true;
  }

  store::Store& st = *httpx::StoreFromContext(r);
  const store::SourceIdentity source = httpx::SourceIdentityFromContext(r);
  const std::string key(internal::ingestTenantID(httpx::BearerToken(r).value_or("")));

  base::JsonValue results = base::JsonValue::Array();
  results.Reserve(events.size());
  std::int64_t accepted = 0;
  bool limited = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The wrapper's token covers the first event; once one is refused the
    // rest are too, even if the bucket refills meanwhile.
    if (!limited && i > 0 && !limits_.ingestLimit.Allow(key)) limited = true;
    if (limited) {
      results.Push(failedJSON("rate limited", 429));
      continue;
    }
    IngestRequest req;
    if (!decodeEvent(events[i], req)) {
      results.Push(failedJSON("malformed JSON event", 400));
      continue;
    }
    if (std::vector<valid::FieldError> bad = valid::Struct(req); !bad.empty()) {
      results.Push(failedJSON(internal::fieldErrorsText(bad), 400));
      continue;
    }
    store::IngestResult res;
    try {
      res = ingestOne(st, source, req);
    } catch (const base::Error& e) {
      Refusal refusal = ingestRefusal(e, st, source);
      results.Push(failedJSON(refusal.text, refusal.status));
      continue;
    }
    ++accepted;
    base::JsonValue ok = base::JsonValue::Object();
    ok.Add("alerted", base::JsonValue::Bool(res.Alerted));
    ok.Add("status", base::JsonValue::Int(202));
    ok.Add("template_id", base::JsonValue::String(res.TemplateSHA));
    results.Push(std::move(ok));
  }
  base::JsonValue out = base::JsonValue::Object();
  out.Add("accepted", base::JsonValue::Int(accepted));
  out.Add("results", std::move(results));
  httpx::WriteJSON(w, 200, out);
  return true;
}

void Server::handleIngest(http::ResponseWriter& w, http::Request& r) {
  if (routeIngestBatch(w, r)) return;
  IngestRequest req;
  if (auto err = httpx::DecodeJSONOnly(w, r, req)) return;
  if (!internal::keysInRange(req)) {
    // A number no double can hold does not decode.
    return httpx::WriteError(w, 400, "malformed JSON body");
  }
  if (std::vector<valid::FieldError> bad = valid::Struct(req); !bad.empty()) {
    return valid::WriteErrorStatus(w, 400, bad);
  }
  store::Store& st = *httpx::StoreFromContext(r);
  const store::SourceIdentity source = httpx::SourceIdentityFromContext(r);
  try {
    httpx::WriteJSON(w, 202, acceptedJSON(ingestOne(st, source, req)));
  } catch (const base::Error& e) {
    Refusal refusal = ingestRefusal(e, st, source);
    httpx::WriteError(w, refusal.status, refusal.text);
  }
}

}  // namespace vn::server
