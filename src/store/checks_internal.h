// The steps of a check write that live in their own files (plan limits,
// env carry-over and sealing, fleet sources), each run inside the write's
// transaction after the project and sequence rows are locked.
//
//   internal::StoredCheck prior = ...;                     // the row before an update
//   internal::carryCheckEnv(prior, check);                  // may clear env, or throw RefError
//   internal::admitCheckQuota(st, tx, project, create, check);
//   internal::writeCheckEnv(st, tx, project, check);
//
// Thread-safety: each function runs on its caller's transaction and thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check.h"
#include "store/checks.h"

namespace vn::dialect {
class Tx;
}  // namespace vn::dialect

namespace vn::store {
class StoreInternal;
}  // namespace vn::store

namespace vn::store::internal {

// What a check write reads of the stored row before an update; every field
// absent on create (and a NULL column absent on update).
struct StoredCheck {
  std::optional<std::string> alert_rule;
  std::optional<std::string> addon;
  std::optional<std::string> params_json;
  std::optional<std::string> env_keys;
  std::optional<std::string> sources_json;
};

// "<byte length of project>:<project>/<name>": the row identity a sealed env
// is bound to, so "a/b" + "c" and "a" + "b/c" never share one.
std::string checkEnvRowKey(std::string_view project, std::string_view name);

// The env names of an env_keys column (NULL or empty: none). Throws the
// decoding error.
std::vector<std::string> parseEnvKeys(const std::optional<std::string>& text);

// The carry-over of a write without env: returns with `check` unchanged
// (the stored env stays), or with an empty env (it is cleared); throws
// RefError with the one sentence that refuses, or a decoding error of a
// stored column.
void carryCheckEnv(const StoredCheck& prior, config::Check& check);
// Throws RefError when `sources` adds names to a list the stored env was
// sealed for; removing never refuses.
void refuseAddedSources(const std::vector<std::string>& sources, const std::optional<std::string>& prior_env_keys,
                        const std::optional<std::string>& prior_sources_json);
// The httpcheck rules of the carry-over, given whether a stored env
// survives so far.
void carryHTTPCheckEnv(bool carry, const std::optional<std::string>& prior_params_json,
                       const std::optional<std::string>& prior_env_keys, config::Check& check);

// Writes the env as the check carries it: absent leaves the columns, empty
// clears them, otherwise seals it bound to the row. Throws the database
// error.
void writeCheckEnv(StoreInternal& st, dialect::Tx& tx, std::string_view project, const config::Check& check);
// The opened env of a stored env_sealed value; nullopt for NULL or empty.
// Throws "store: open check env: " around the opening error, or the
// decoding error.
std::optional<std::map<std::string, std::string>> openCheckEnv(const StoreInternal& st, std::string_view project,
                                                               std::string_view name,
                                                               const std::optional<std::string>& sealed);

// The plan's limits for a check about to be stored, from one snapshot of
// the store's quota: interval floor, fleet regions, count (creates only),
// slot budget (the stored version of an updated check left out). Throws
// QuotaError, or the read or decoding error of the other checks.
void admitCheckQuota(StoreInternal& st, dialect::Tx& tx, std::string_view project, bool create,
                     const config::Check& check);
// Every check of the tenant but (project, name), with name, addon, with,
// interval, sources and enabled. Throws the read or decoding error.
std::vector<config::Check> tenantChecksExcept(dialect::Tx& tx, std::string_view project, std::string_view name);

// Inside a check write: a browser check whose `with.script` is a non-empty
// string gets a new script version when the script differs from its latest
// one, and keeps only its newest 50. Anything else writes nothing. Throws
// the database error.
void recordScriptVersion(StoreInternal& st, dialect::Tx& tx, std::string_view project, std::int64_t now,
                         const config::Check& check);

// Creates the fleet sources a hosted admission asked for, in list order:
// a source the project already has is left alone (its quiet rule too);
// otherwise the source, with a token no one is given, and its quiet rule
// when named and absent, through the in-transaction rule write. Throws
// that write's errors or the database error. The daemon installs no such
// admission, so its list is always empty.
void materialiseFleetSources(StoreInternal& st, dialect::Tx& tx, std::string_view project,
                             const std::vector<FleetSource>& fleet, std::int64_t now);

// The check columns of a stored row decoded: `with` of params_json and the
// list of sources_json. Throw the decoding error.
config::CheckParams decodeCheckParams(std::string_view params_json);
std::vector<std::string> decodeCheckSources(std::string_view sources_json);

}  // namespace vn::store::internal
