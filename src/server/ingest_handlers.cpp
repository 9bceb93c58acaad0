// POST /v1/ingest: one event as a JSON object, or a batch of up to 1000 as
// a JSON array or newline-delimited JSON, each event answered with its own
// result. A batch is stored in one transaction, so it costs one commit.
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "dialect/database.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/ingest_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "valid/record.h"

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
  // Rotated or removed (through any daemon) after the wrapper read it.
  if (e.Is(store::ErrUnknownToken)) return {401, "unknown token"};
  // The request whose transaction wrote the group met the outage and
  // logged it; the others of the group only hear of it.
  if (e.Is(dialect::ErrUnavailable)) return {503, "database unavailable"};
  base::Log("tenant {}: ingest {}/{}: {}", st.TenantID(), base::LogQuote(source.Project), base::LogQuote(source.Name),
            e.what());
  return {500, "storage failure"};
}

Refusal ingestRefusal(const std::exception_ptr& err, const store::Store& st, const store::SourceIdentity& source) {
  try {
    std::rethrow_exception(err);
  } catch (const base::Error& e) {
    return ingestRefusal(e, st, source);
  }
}

// One decoded, valid event as the store takes it: the default level,
// attribute values as text, reserved tags dropped. Views `req`.
store::IngestItem ingestItem(const IngestRequest& req) {
  store::IngestItem item;
  item.Message = req.message;
  item.Level = req.level == 0 ? 200 : req.level;
  for (const auto& [name, value] : req.keys) item.Attributes.emplace(name, internal::attributeText(value));
  item.Tags.reserve(req.tags.size());
  for (const std::string& tag : req.tags) {
    if (!reservedTag(tag)) item.Tags.push_back(tag);
  }
  item.Fields = store::EventFields{req.env, req.host, req.run, req.trace_id};
  return item;
}

}  // namespace

bool ServerInternal::routeIngestBatch(http::ResponseWriter& w, http::Request& r) {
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

  // Refusals first; the events that pass go to the store together.
  std::vector<std::optional<base::JsonValue>> answers(events.size());
  std::vector<int> statuses(events.size(), 202);
  auto refuse = [&](std::size_t i, std::string_view error, int status) {
    answers[i] = failedJSON(error, status);
    statuses[i] = status;
  };
  std::vector<IngestRequest> reqs(events.size());
  std::vector<std::size_t> stored_at;
  bool limited = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The wrapper's token covers the first event; once one is refused the
    // rest are too, even if the bucket refills meanwhile.
    if (!limited && i > 0 && !limits_.ingestLimit.Allow(key)) limited = true;
    if (limited) {
      refuse(i, "rate limited", 429);
    } else if (!decodeEvent(events[i], reqs[i])) {
      refuse(i, "malformed JSON event", 400);
    } else if (std::vector<valid::FieldError> bad = valid::Struct(reqs[i]); !bad.empty()) {
      refuse(i, internal::fieldErrorsText(bad), 400);
    } else {
      stored_at.push_back(i);
    }
  }
  std::vector<store::IngestItem> items;
  items.reserve(stored_at.size());
  for (std::size_t i : stored_at) items.push_back(ingestItem(reqs[i]));
  std::int64_t accepted = 0;
  try {
    std::vector<store::IngestOutcome> outcomes = st.IngestBatch(source, items, base::UnixSeconds(now_()));
    for (std::size_t k = 0; k < stored_at.size(); ++k) {
      const store::IngestOutcome& o = outcomes[k];
      if (o.Err) {
        Refusal refusal = ingestRefusal(o.Err, st, source);
        refuse(stored_at[k], refusal.text, refusal.status);
        continue;
      }
      ++accepted;
      base::JsonValue ok = base::JsonValue::Object();
      ok.Add("alerted", base::JsonValue::Bool(o.Result.Alerted));
      ok.Add("status", base::JsonValue::Int(202));
      ok.Add("template_id", base::JsonValue::String(o.Result.TemplateSHA));
      answers[stored_at[k]] = std::move(ok);
    }
  } catch (const base::Error& e) {
    // The transaction failed: none of the batch is stored.
    Refusal refusal = ingestRefusal(e, st, source);
    for (std::size_t i : stored_at) refuse(i, refusal.text, refusal.status);
  }
  base::JsonValue results = base::JsonValue::Array();
  results.Reserve(events.size());
  std::vector<internal::IngestEventCount> counts;
  counts.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    counts.push_back({statuses[i], static_cast<std::int64_t>(events[i].size())});
    results.Push(std::move(*answers[i]));
  }
  r.SetValue(internal::kIngestEventCountsKey, std::move(counts));
  base::JsonValue out = base::JsonValue::Object();
  out.Add("accepted", base::JsonValue::Int(accepted));
  out.Add("results", std::move(results));
  httpx::WriteJSON(w, 200, out);
  return true;
}

void ServerInternal::handleIngest(http::ResponseWriter& w, http::Request& r) {
  if (routeIngestBatch(w, r)) return;
  IngestRequest req;
  if (auto err = httpx::DecodeJSONOnly(w, r, req)) return;
  if (!internal::keysInRange(req)) {
    // A number no double can hold does not decode.
    return httpx::WriteError(w, 400, "malformed JSON body");
  }
  if (std::vector<valid::FieldError> bad = valid::Struct(req); !bad.empty()) {
    return httpx::WriteInvalidStatus(w, 400, bad);
  }
  store::Store& st = *httpx::StoreFromContext(r);
  const store::SourceIdentity source = httpx::SourceIdentityFromContext(r);
  const store::IngestItem item = ingestItem(req);
  try {
    store::IngestOutcome o = std::move(st.IngestBatch(source, std::span(&item, 1), base::UnixSeconds(now_())).front());
    if (o.Err) std::rethrow_exception(o.Err);
    httpx::WriteJSON(w, 202, acceptedJSON(o.Result));
  } catch (const base::Error& e) {
    Refusal refusal = ingestRefusal(e, st, source);
    if (refusal.status == 503) return writeUnavailable(w);
    httpx::WriteError(w, refusal.status, refusal.text);
  }
}

}  // namespace vn::server
