// The pieces of the ingest route that are worth testing on their own: the
// event body, the text an attribute value becomes, the tenant named by an
// ingest token, and the batch split.
//
//   vn::server::internal::attributeText(ParseJSONDocument("1500000"));  // "1.5e+06"
//   vn::server::internal::ingestTenantID("vni_00000000000000aa_ff");  // "00000000000000aa"
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/values.h"
#include "valid/record.h"
#include "valid/rules.h"

namespace vn::server::internal {

// The body of one event.
struct IngestRequest {
  std::string message;
  std::int64_t level = 0;  // 0: the default level 200
  std::map<std::string, base::JsonValue> keys;
  std::vector<std::string> tags;
  std::string env;
  std::string host;
  std::string run;
  std::string trace_id;

  static const valid::Fields<IngestRequest>& Describe();
};

// What a batch answered each of its events, for the request metrics: the
// event's status (202 when accepted) and its bytes, in the batch's order. A
// request without it (a single event, or a batch refused whole) counts as
// one event with the reply's status and the body's size.
struct IngestEventCount {
  int status = 0;
  std::int64_t bytes = 0;
};
inline const http::Key<std::vector<IngestEventCount>> kIngestEventCountsKey("server.ingest_event_counts");

// The most events one batch may hold.
inline constexpr std::size_t kMaxBatchEvents = 1000;
// The most body bytes the ingest route reads.
inline constexpr std::size_t kMaxIngestBody = 262144;

// Whether every number among the keys' values (at any depth) reads as a
// finite 64-bit floating-point value; a number such as 1e400 does not, and
// makes the event undecodable.
bool keysInRange(const IngestRequest& req);

// The text a key's value becomes: a string as it is; a number in the
// shortest form that reads back to the same double, with an exponent ("e",
// a sign, at least two digits) when the decimal exponent is below -4 or at
// least 6; true and false; "<nil>" for null; a list as "[a b]" and an
// object as "map[k:v ...]" sorted by key, items formatted the same way.
std::string attributeText(const base::JsonValue& value);

// The tenant ID an ingest token names: the token without its "vni_" prefix,
// up to its first "_".
std::string_view ingestTenantID(std::string_view token);

// Each failure as "<field>: <message>", joined by "; ".
std::string fieldErrorsText(const std::vector<valid::FieldError>& fields);

// How a body splits into events.
enum class BatchKind { kSingle, kArray, kNDJSON };
// kNDJSON for the media type "application/x-ndjson" (parameters and case
// ignored), else kArray when the first byte past white space is "[", else
// kSingle.
BatchKind batchKind(std::string_view content_type, std::string_view body);
// The raw text of each non-blank line (lines split at "\n"); views into
// `body`. Stops collecting past kMaxBatchEvents + 1 lines, which is already
// a refusal.
std::vector<std::string_view> ndjsonEvents(std::string_view body);
// The raw text of each element of the JSON array `body`; nullopt when
// `body` is not a JSON array (with nothing but white space around it).
// Collects at most kMaxBatchEvents + 1 elements but checks the whole body.
std::optional<std::vector<std::string_view>> arrayEvents(std::string_view body);

}  // namespace vn::server::internal
