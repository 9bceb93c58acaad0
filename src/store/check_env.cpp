// A check's env: sealed at rest and bound to its row, opened only to hand
// the check to its agents, and carried over an edit that sends no env only
// while its secrets keep going where they were sealed for.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "config/http_check.h"
#include "config/synthetic_secrets.h"
#include "dialect/database.h"
#include "store/checks_internal.h"
#include "store/rules.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace internal {
namespace {

using base::JsonValue;

// The table and column names go into sealBound and openBound together with the row key, so a value
// opens only where it was sealed; writeCheckEnv and openCheckEnv must pass the same pair.
constexpr std::string_view kEnvTable = "checks";
constexpr std::string_view kEnvColumn = "env_sealed";

// A parameter read as text; missing or not a text reads as "".
std::string textParam(const config::CheckParams& with, const std::string& name) {
  auto it = with.find(name);
  // A number, bool or null also reads as "", so it compares equal to a missing parameter.
  if (it == with.end() || it->second.kind() != JsonValue::Kind::kString) return "";
  return std::string(it->second.Text());
}

// With no stored params the map is empty, and every textParam on it reads "".
config::CheckParams priorParams(const std::optional<std::string>& params_json) {
  if (!params_json) return {};
  return decodeCheckParams(*params_json);
}

bool mailKind(std::string_view addon) { return addon == "smtpcheck" || addon == "imapcheck" || addon == "popcheck"; }

[[noreturn]] void refuse(std::string sentence) { throw RefError({std::move(sentence)}); }

// The doubled braces print a literal "{}": for "url" the text is "env: with.url now points at
// another destination; re-supply env (or send {} to clear it)".
std::string destinationMoved(std::string_view param) {
  return fmt::format("env: with.{} now points at another destination; re-supply env (or send {{}} to clear it)",
                     param);
}

// This is an empty map, not nullopt: writeCheckEnv then sets both env columns to NULL, whereas
// nullopt would leave the stored env as it is.
void clearEnv(config::Check& check) { check.env = std::map<std::string, std::string>{}; }

}  // namespace

// The project's length in front keeps keys apart: "a/b" with "c" gives "3:a/b/c" and "a" with
// "b/c" gives "1:a/b/c", while without it both would be "a/b/c".
std::string checkEnvRowKey(std::string_view project, std::string_view name) {
  return fmt::format("{}:{}/{}", project.size(), project, name);
}

// Null text, "" or a JSON null yields no names; anything other than an array of strings throws a
// wrapped ErrJSONType.
std::vector<std::string> parseEnvKeys(const std::optional<std::string>& text) {
  std::vector<std::string> names;
  if (!text || text->empty()) return names;
  JsonValue v = base::ParseJSONDocument(*text);
  if (v.IsNull()) return names;
  if (v.kind() != JsonValue::Kind::kArray) throw base::Wrap(base::ErrJSONType, "stored env keys");
  for (const JsonValue& item : v.Items()) {
    if (item.kind() != JsonValue::Kind::kString) throw base::Wrap(base::ErrJSONType, "stored env keys");
    names.emplace_back(item.Text());
  }
  return names;
}

// Only a prior env with at least one key is guarded. Dropping sources passes, and each new one
// goes into a std::set, so with {"db"} before and {"edge", "db", "cache"} now the message names
// "cache, edge".
void refuseAddedSources(const std::vector<std::string>& sources, const std::optional<std::string>& prior_env_keys,
                        const std::optional<std::string>& prior_sources_json) {
  if (parseEnvKeys(prior_env_keys).empty()) return;
  const std::vector<std::string> before =
      prior_sources_json ? decodeCheckSources(*prior_sources_json) : std::vector<std::string>{};
  std::set<std::string> added;
  for (const std::string& s : sources) {
    if (std::find(before.begin(), before.end(), s) == before.end()) added.insert(s);
  }
  if (added.empty()) return;
  refuse(fmt::format("env: sources now include {} the env was not sealed for; re-supply env (or send {{}} to clear it)",
                     fmt::join(added, ", ")));
}

// carry is false when there is no prior env to take over. The auth value decides which secret name
// is needed. With none needed the env is cleared; otherwise that name must be among the prior
// keys, and the destination must match the stored params.
void carryHTTPCheckEnv(bool carry, const std::optional<std::string>& prior_params_json,
                       const std::optional<std::string>& prior_env_keys, config::Check& check) {
  const std::string auth = textParam(check.with, "auth");
  std::optional<std::string_view> needed = config::httpAuthEnv(auth);
  if (!needed) {
    // Nothing the request sends needs a secret any more.
    if (carry) clearEnv(check);
    return;
  }
  const std::vector<std::string> names = parseEnvKeys(prior_env_keys);
  // This also refuses when nothing is carried, so the edit fails rather than being left without
  // that secret.
  if (!carry || std::find(names.begin(), names.end(), *needed) == names.end()) {
    refuse(fmt::format("env: with.auth {} needs env {}; send env with the check", auth, *needed));
  }
  const config::CheckParams before = priorParams(prior_params_json);
  // Destinations compare as written, byte for byte: a host in another case,
  // a port spelled out or a trailing slash may reach somewhere else.
  for (const char* param : {"url", "oauth_token_url"}) {
    // Only a non-empty new value is compared, so an empty or missing one passes.
    const std::string now = textParam(check.with, param);
    if (!now.empty() && now != textParam(before, param)) refuse(destinationMoved(param));
  }
  std::string method_before = textParam(before, "method");
  std::string method_now = textParam(check.with, "method");
  // Both sides default to "GET": leaving out a stored "GET" keeps the env, while "get" differs
  // byte for byte and refuses.
  if (method_before.empty()) method_before = "GET";
  if (method_now.empty()) method_now = "GET";
  if (method_before != method_now) refuse(destinationMoved("method"));
  // A client_cert that is added, removed or changed refuses in every case.
  if (*needed == "CLIENT_KEY" && textParam(check.with, "client_cert") != textParam(before, "client_cert")) {
    refuse("env: with.client_cert changed; send env CLIENT_KEY with the check");
  }
}

// Runs only when the edit sends no env. A change of addon, or a mail check left without a
// username, clears the env and stops the carry; the source guard then runs before the addon's own
// rules.
void carryCheckEnv(const StoredCheck& prior, config::Check& check) {
  if (check.env) return;
  const std::string username = textParam(check.with, "username");
  bool carry = prior.env_keys.has_value();
  // A prior row with no addon reads as "" and so never matches.
  if (carry && (prior.addon.value_or("") != check.addon || (mailKind(check.addon) && username.empty()))) {
    clearEnv(check);
    carry = false;
  }
  if (carry) refuseAddedSources(check.sources, prior.env_keys, prior.sources_json);
  if (check.addon == "httpcheck") return carryHTTPCheckEnv(carry, prior.params_json, prior.env_keys, check);
  if (check.addon == "synthetic") {
    // All problems are returned together in one RefError instead of as a single refusal.
    std::vector<std::string> problems = config::carrySyntheticEnv(carry, prior.params_json, prior.env_keys, check);
    if (!problems.empty()) throw RefError(std::move(problems));
    return;
  }
  if (carry) {
    const config::CheckParams before = priorParams(prior.params_json);
    if (check.addon == "browsercheck") {
      // Unlike httpcheck, a url that is now empty also counts as a change here.
      if (textParam(check.with, "url") != textParam(before, "url")) refuse(destinationMoved("url"));
      // The script is guarded only when the prior env had keys.
      if (!parseEnvKeys(prior.env_keys).empty() && textParam(check.with, "script") != textParam(before, "script")) {
        refuse("env: with.script changed; re-supply env (or send {} to clear it)");
      }
    } else if (mailKind(check.addon) && textParam(check.with, "address") != textParam(before, "address")) {
      refuse(destinationMoved("address"));
    }
  }
  if (mailKind(check.addon) && !username.empty()) {
    // Without a carry there are no names, so a username with no env sent always refuses here.
    const std::vector<std::string> names = carry ? parseEnvKeys(prior.env_keys) : std::vector<std::string>{};
    if (std::find(names.begin(), names.end(), "PASSWORD") == names.end()) {
      refuse("env: with.username needs env PASSWORD; send env {\"PASSWORD\": \u2026} with the check");
    }
  }
}

// The row must already exist, since both statements only UPDATE. nullopt writes nothing, which
// keeps a carried env byte for byte; an empty map clears both columns; otherwise the values are
// sealed and the sorted names stay plain in env_keys, readable without opening.
void writeCheckEnv(StoreInternal& st, dialect::Tx& tx, std::string_view project, const config::Check& check) {
  if (!check.env) return;
  if (check.env->empty()) {
    tx.Exec("UPDATE checks SET env_sealed = NULL, env_keys = NULL WHERE project = ? AND name = ?",
            {project, check.name});
    return;
  }
  JsonValue values = JsonValue::Map();
  JsonValue names = JsonValue::Array();
  for (const auto& [name, value] : *check.env) {  // a std::map: names come sorted
    values.Add(name, JsonValue::String(value));
    names.Push(JsonValue::String(name));
  }
  const std::string sealed = st.sealBound(kEnvTable, checkEnvRowKey(project, check.name), kEnvColumn,
                                          base::EncodeJSON(values, base::JsonForm::kStored));
  tx.Exec("UPDATE checks SET env_sealed = ?, env_keys = ? WHERE project = ? AND name = ?",
          {sealed, base::EncodeJSON(names, base::JsonForm::kStored), project, check.name});
}

std::optional<std::map<std::string, std::string>> openCheckEnv(const StoreInternal& st, std::string_view project,
                                                               std::string_view name,
                                                               const std::optional<std::string>& sealed) {
  // An empty column counts as no env, just like NULL.
  if (!sealed || sealed->empty()) return std::nullopt;
  std::string text;
  try {
    text = st.openBound(kEnvTable, checkEnvRowKey(project, name), kEnvColumn, *sealed);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: open check env");
  }
  JsonValue v = base::ParseJSONDocument(text);
  // Anything other than an object whose values are all strings throws ErrJSONType.
  if (v.kind() != JsonValue::Kind::kObject) throw base::Wrap(base::ErrJSONType, "stored check env");
  std::map<std::string, std::string> env;
  for (const JsonValue::Member& m : v.Members()) {
    if (m.Value().kind() != JsonValue::Kind::kString) throw base::Wrap(base::ErrJSONType, "stored check env");
    env[std::string(m.Key())] = std::string(m.Value().Text());
  }
  return env;
}

}  // namespace internal

// No row and a NULL column both give nullopt; a value that does not open throws from openCheckEnv.
std::optional<std::map<std::string, std::string>> Store::CheckEnv(std::string_view project, std::string_view name) {
  std::optional<dialect::Row> r =
      db_->QueryOne("SELECT env_sealed FROM checks WHERE project = ? AND name = ?", {project, name});
  if (!r) return std::nullopt;
  return internal::openCheckEnv(internals(), project, name, r->OptText(0));
}

}  // namespace vn::store
