// The plain operations of the alert engine that the store's feature files
// share: an event's alert identity under a rule, the per-alert activity
// buckets and reporter rows written inside the ingest transaction, and the
// forecast of an alert's next re-notification or escalation.
//
//   RuleIdentity id = ruleIdentity(template_sha, attributes, rule);
//   // id.Identity: the template hash, or a digest over the identifier keys' values
//
// Thread-safety: pure functions, or functions on the caller's transaction
// (one thread at a time, as the transaction).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/rule.h"

namespace vn::dialect {
class Tx;
}  // namespace vn::dialect

namespace vn::store {

struct AlertSnapshot;

// Which alert of a rule an event belongs to.
struct RuleIdentity {
  // The template hash when the rule has no identifier keys; otherwise 64
  // lowercase hex characters of SHA-256 over one line per identifier key.
  std::string Identity;
  // The identifier keys with the event's values as one JSON object, keys in
  // byte order; empty text when the rule has no identifier keys.
  std::string IdentifiersJSON;
};

// The identity of the event under `rule`. For each identifier key in byte
// order the digest takes the line "<len>:<key>=<len>:<value>\n" (lengths in
// bytes, a missing attribute as the empty value), so no choice of keys and
// values can make two different sets feed the same bytes.
RuleIdentity ruleIdentity(std::string_view template_sha, const config::EventKeys& attributes,
                          const config::Rule& rule);

// Rules read by one decoration call, by project and then by name, so each
// project's rules are read at most once per call.
struct RuleCache {
  std::map<std::string, std::map<std::string, config::Rule, std::less<>>, std::less<>> by_project;
};

// Start of the five-minute bucket that holds `now` (Unix seconds).
std::int64_t alertBucketStart(std::int64_t now);

// Counts one event into the alert's bucket of `now`, inside `tx`. Throws
// the database error.
void noteAlertBucket(dialect::Tx& tx, std::string_view alert_id, std::string_view project, std::int64_t now);

// The most reporter rows one alert gets; later sources still raise the
// alert's count but are not listed.
inline constexpr std::int64_t kMaxAlertReporters = 64;

// Counts one event of `source` into the alert's reporter rows, inside `tx`:
// raises its row, or adds one while the alert has fewer than
// kMaxAlertReporters rows (`known`: how many it has). Throws the database
// error.
void noteAlertReporter(dialect::Tx& tx, std::string_view alert_id, std::string_view project,
                       std::string_view source, std::int64_t known, std::int64_t now);

// When the next re-notification, ladder level or ladder repeat of the alert
// falls due under `rule` (Unix seconds, possibly already past); 0 for none,
// and always 0 unless the alert is firing. A forecast for display: mutes,
// maintenance and whether anybody is paged are not considered.
std::int64_t nextEscalationAt(const AlertSnapshot& alert, const config::Rule& rule);

}  // namespace vn::store
