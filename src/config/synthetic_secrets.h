// Where a synthetic check's secrets go, which hosts it contacts, and
// whether a sealed env may stay with a synthetic check edited without
// sending its env again.
//
//   for (const SyntheticHost& h : SyntheticHosts(check.with)) screen(h.host);
//   std::vector<std::string> refusals =
//       carrySyntheticEnv(true, stored_params_json, stored_env_keys, edited);
//   if (!refusals.empty()) { ... }   // the edit must re-supply env or clear it
//
// A destination is a step's method (as written; "GET" when absent or empty),
// a space and its URL with plain variables filled in; the token request of
// an oauth_client_credentials step goes to "POST " and its token URL. The
// carry-over keeps the stored env only when no secret, and no extraction
// that carries one, would reach a destination or client certificate it did
// not reach in the stored definition, every secret used is among the stored
// names, and no variable or extraction takes a stored secret's name.
//
// The readers never fail: a malformed part of a definition contributes
// nothing.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_params.h"

namespace vn::config {

struct Check;

// One URL a synthetic check contacts.
struct SyntheticHost {
  std::string field;   // "with.steps.<i>.url" or "with.steps.<i>.oauth_token_url"
  std::string host;    // lower case, without port or IPv6 brackets
  bool token = false;  // from oauth_token_url
  bool operator==(const SyntheticHost&) const = default;
};

// Every host the steps' url and oauth_token_url name (whatever the step's
// auth), in step order, url first; only the part up to the end of the
// authority is read, so placeholders after it do not matter. Repeats kept.
std::vector<SyntheticHost> SyntheticHosts(const CheckParams& with);

// Where one secret (or one secret-carrying extraction) is sent.
struct SyntheticSecretUse {
  std::set<std::string> destinations;
  std::set<std::string> certs;  // client_cert texts an mtls step sends it with
  bool operator==(const SyntheticSecretUse&) const = default;
};

// Each secret name the steps use (a placeholder naming neither a plain
// variable nor an extraction, or an auth_secret) and where it goes.
std::map<std::string, SyntheticSecretUse> SyntheticSecretUses(const CheckParams& with);

// Each extraction that carries a secret (marked secret, or taken from a
// step that sends one or uses such an extraction) and the destinations of
// the step that extracts it and of the steps that use it.
std::map<std::string, SyntheticSecretUse> SyntheticDerivedUses(const CheckParams& with);

// The plain variable names and extraction names, sorted, each once.
std::vector<std::string> SyntheticVariableNames(const CheckParams& with);

// The destination of a step's request and of its token request, with the
// plain variables `plain` filled in.
std::string stepDestination(const base::JsonValue& step, const std::map<std::string, std::string>& plain);
std::string tokenDestination(const base::JsonValue& step, const std::map<std::string, std::string>& plain);

// The sentences for secrets the stored env lacks ("env X is not set; send
// env") and for names that would shadow a stored secret.
std::vector<std::string> syntheticNameProblems(const CheckParams& with, const std::set<std::string>& stored_names,
                                               const std::map<std::string, SyntheticSecretUse>& uses);

// Whether a synthetic check `edited`, sent without an env, may keep the
// stored env. `stored`: the stored check has an env and was synthetic
// already; `params_json` and `env_keys`: the stored parameters and env
// names as the checks table holds them (nullopt for NULL). Returns the
// refusal's sentences, empty when the env stays; the name sentences alone,
// or the destination and certificate sentences alone, never both. Throws
// base::ErrJSONSyntax, ErrJSONTooDeep or ErrJSONType (wrapped) when a stored
// value does not decode.
std::vector<std::string> carrySyntheticEnv(bool stored, const std::optional<std::string>& params_json,
                                           const std::optional<std::string>& env_keys, const Check& edited);

// What the last run of a synthetic check reported, per check and source.
struct CheckLastResult {
  std::string detail;
  std::map<std::string, std::string> keys;
};

// The stored form of a last result: nullopt (NULL) for none, else
// {"detail":...,"keys":{...}} with keys sorted and "<", ">", "&" escaped,
// without a trailing newline.
std::optional<std::string> lastResultColumn(const std::optional<CheckLastResult>& result);

}  // namespace vn::config
