/*
 * Works out where a synthetic check's secrets and secret-derived extractions would be sent, and
 * decides whether a stored env may be carried across an edit. SyntheticSecretUses maps each secret
 * name to its destinations ("METHOD url" with plain variables filled in) and its mTLS certs.
 * SyntheticDerivedUses does the same for extractions that carry a secret. carrySyntheticEnv
 * compares the edited definition's uses with those of the stored parameters. It returns one
 * message for each secret or derived value that would reach a new destination or cert, and an
 * empty result means the env can stay.
 */
#include "config/synthetic_secrets.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/json_reader.h"
#include "config/check.h"
#include "config/http_check.h"
#include "config/http_check_internal.h"
#include "config/synthetic.h"

namespace vn::config {

using base::JsonValue;
using internal::stringOr;

namespace {

using Plain = std::map<std::string, std::string>;

// The plain variables whose values are texts.
Plain plainVariables(const CheckParams& with) {
  Plain plain;
  auto it = with.find("variables");
  if (it == with.end() || it->second.kind() != JsonValue::Kind::kObject) return plain;
  for (const JsonValue::Member& m : it->second.Members()) {
    // Values that are not text are left out, so their placeholders stay unfilled in destinations.
    if (m.Value().kind() == JsonValue::Kind::kString) plain[std::string(m.Key())] = std::string(m.Value().Text());
  }
  return plain;
}

// Names a placeholder may mean other than a secret: every key of
// with.variables (whatever its value) and every extraction.
std::set<std::string> definedNames(const CheckParams& with, const std::vector<const JsonValue*>& steps) {
  std::set<std::string> names;
  if (auto it = with.find("variables"); it != with.end() && it->second.kind() == JsonValue::Kind::kObject) {
    for (const JsonValue::Member& m : it->second.Members()) names.emplace(m.Key());
  }
  for (const JsonValue* step : steps) {
    for (std::string& n : syntheticExtractions(*step)) names.insert(std::move(n));
  }
  return names;
}

std::vector<const JsonValue*> readableSteps(const CheckParams& with) {
  // An unreadable step list is treated as no steps.
  return syntheticSteps(with).value_or(std::vector<const JsonValue*>{});
}

// Every placeholder name of the step's templates, each once.
std::vector<std::string> stepRefs(const JsonValue& step) {
  std::vector<std::string> refs;
  for (const StepTemplate& t : stepTemplates(step)) {
    for (std::string& name : templateRefs(t.text)) {
      if (std::find(refs.begin(), refs.end(), name) == refs.end()) refs.push_back(std::move(name));
    }
  }
  return refs;
}

// An extraction's secret mark. The text forms a boolean parameter accepts
// mark it as well as the boolean true: validation admits them, so a text
// "true" must not let a secret-derived value move without the env.
bool markedSecret(const JsonValue* v) {
  if (v == nullptr) return false;
  if (v->kind() == JsonValue::Kind::kBool) return v->BoolValue();
  if (v->kind() != JsonValue::Kind::kString) return false;
  std::string_view t = v->Text();
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

// Missing or empty text, or text that parses to JSON null, gives no names. Any other non-list
// value or a non-string item throws.
std::vector<std::string> parseEnvKeys(const std::optional<std::string>& text) {
  std::vector<std::string> names;
  if (!text || text->empty()) return names;
  JsonValue v = base::ParseJSONDocument(*text);
  if (v.IsNull()) return names;
  if (v.kind() != JsonValue::Kind::kArray) throw base::Wrap(base::ErrJSONType, "stored env keys: want a list");
  for (const JsonValue& item : v.Items()) {
    if (item.kind() != JsonValue::Kind::kString) {
      throw base::Wrap(base::ErrJSONType, "stored env keys: want a list of strings");
    }
    names.emplace_back(item.Text());
  }
  return names;
}

// Missing text or a null document gives empty parameters. Every current use is then absent from
// the stored uses and is reported as new.
CheckParams parseStoredParams(const std::optional<std::string>& text) {
  CheckParams with;
  if (!text) return with;
  JsonValue v = base::ParseJSONDocument(*text);
  if (v.IsNull()) return with;
  if (v.kind() != JsonValue::Kind::kObject) throw base::Wrap(base::ErrJSONType, "stored parameters: want an object");
  // A repeated key: the last one wins, as a JSON body decodes.
  for (const JsonValue::Member& m : v.Members()) with[std::string(m.Key())] = m.Value();
  return with;
}

// True when every element of a is also in b. Both are sorted sets, as std::includes requires.
bool subset(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

// Only the authority prefix is parsed, so placeholders in the path do not matter. URLs without a
// hostname are skipped, and hosts are lowercased in ASCII.
std::vector<SyntheticHost> SyntheticHosts(const CheckParams& with) {
  std::vector<SyntheticHost> out;
  std::vector<const JsonValue*> steps = readableSteps(with);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (std::string_view key : {std::string_view("url"), std::string_view("oauth_token_url")}) {
      std::string_view text = stringOr(steps[i]->Find(key));
      if (text.empty()) continue;
      std::optional<URLParts> u = parseURL(text.substr(0, urlAuthorityEnd(text)));
      if (!u || u->hostname.empty()) continue;
      std::string host = u->hostname;
      for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      out.push_back({fmt::format("with.steps.{}.{}", i, key), std::move(host), key == "oauth_token_url"});
    }
  }
  return out;
}

std::string stepDestination(const JsonValue& step, const Plain& plain) {
  std::string_view method = stringOr(step.Find("method"));
  // A step without method counts as GET, so it has the same destination as an explicit GET.
  if (method.empty()) method = "GET";
  return fmt::format("{} {}", method, fillPlainVariables(stringOr(step.Find("url")), plain));
}

std::string tokenDestination(const JsonValue& step, const Plain& plain) {
  return "POST " + fillPlainVariables(stringOr(step.Find("oauth_token_url")), plain);
}

std::map<std::string, SyntheticSecretUse> SyntheticSecretUses(const CheckParams& with) {
  std::map<std::string, SyntheticSecretUse> uses;
  std::vector<const JsonValue*> steps = readableSteps(with);
  std::set<std::string> defined = definedNames(with, steps);
  Plain plain = plainVariables(with);
  for (const JsonValue* step : steps) {
    std::string d = stepDestination(*step, plain);
    for (const std::string& name : stepRefs(*step)) {
      // Any placeholder that is not a plain variable or an extraction is taken as a secret name,
      // and this step's destination is recorded for it.
      if (defined.count(name) == 0) uses[name].destinations.insert(d);
    }
    std::string_view auth = stringOr(step->Find("auth"));
    std::string_view secret = stringOr(step->Find("auth_secret"));
    if (auth.empty() || secret.empty()) continue;
    SyntheticSecretUse& use = uses[std::string(secret)];
    use.destinations.insert(d);
    // An oauth secret reaches both the step and the token endpoint. An mtls secret also records
    // its cert, so changing the cert counts as a change.
    if (auth == "oauth_client_credentials") use.destinations.insert(tokenDestination(*step, plain));
    if (auth == "mtls") use.certs.emplace(stringOr(step->Find("client_cert")));
  }
  return uses;
}

std::map<std::string, SyntheticSecretUse> SyntheticDerivedUses(const CheckParams& with) {
  std::vector<const JsonValue*> steps = readableSteps(with);
  std::set<std::string> defined = definedNames(with, steps);
  std::set<std::string> carrying;
  // A step counts as secret when it sends an auth_secret, or refers to a secret name or a carrying
  // extraction.
  auto secretStep = [&](const JsonValue& step) {
    if (!stringOr(step.Find("auth_secret")).empty()) return true;
    for (const std::string& name : stepRefs(step)) {
      if (defined.count(name) == 0 || carrying.count(name) > 0) return true;
    }
    return false;
  };
  // A pass can mark an extraction that makes a later step, or in the next
  // pass an earlier one, a secret step: repeat until nothing changes.
  for (bool grew = true; grew;) {
    grew = false;
    for (const JsonValue* step : steps) {
      const JsonValue* extract = step->Find("extract");
      if (extract == nullptr || extract->kind() != JsonValue::Kind::kArray) continue;
      for (const JsonValue& item : extract->Items()) {
        if (item.kind() != JsonValue::Kind::kObject) continue;
        std::string_view var = stringOr(item.Find("var"));
        // Names already carrying are skipped. Each pass can only grow the set, so the loop ends.
        if (var.empty() || carrying.count(std::string(var)) > 0) continue;
        if (markedSecret(item.Find("secret")) || secretStep(*step)) {
          carrying.emplace(var);
          grew = true;
        }
      }
    }
  }
  std::map<std::string, SyntheticSecretUse> out;
  // Every carrying name gets an entry, even one with no destination.
  for (const std::string& name : carrying) out[name];
  Plain plain = plainVariables(with);
  for (const JsonValue* step : steps) {
    std::string d = stepDestination(*step, plain);
    // The step that extracts a carrying value and every step that refers to it both add their
    // destination.
    for (const std::string& name : syntheticExtractions(*step)) {
      if (carrying.count(name) > 0) out[name].destinations.insert(d);
    }
    for (const std::string& name : stepRefs(*step)) {
      if (carrying.count(name) > 0) out[name].destinations.insert(d);
    }
  }
  return out;
}

std::vector<std::string> SyntheticVariableNames(const CheckParams& with) {
  std::set<std::string> names = definedNames(with, readableSteps(with));
  return {names.begin(), names.end()};
}

// Reports secrets in use that are not stored, and stored names that a variable or extraction would
// shadow.
std::vector<std::string> syntheticNameProblems(const CheckParams& with, const std::set<std::string>& stored_names,
                                               const std::map<std::string, SyntheticSecretUse>& uses) {
  std::vector<std::string> out;
  for (const auto& [name, use] : uses) {
    if (stored_names.count(name) == 0) out.push_back(fmt::format("env {} is not set; send env", name));
  }
  for (const std::string& name : SyntheticVariableNames(with)) {
    if (stored_names.count(name) > 0) {
      out.push_back(fmt::format("env {}: a variable or extraction of the same name would shadow the secret; rename it",
                                name));
    }
  }
  return out;
}

std::vector<std::string> carrySyntheticEnv(bool stored, const std::optional<std::string>& params_json,
                                           const std::optional<std::string>& env_keys, const Check& edited) {
  std::set<std::string> names;
  // When nothing is stored, names stays empty, so any secret use is reported as not set.
  if (stored) {
    for (std::string& n : parseEnvKeys(env_keys)) names.insert(std::move(n));
  }
  std::map<std::string, SyntheticSecretUse> uses = SyntheticSecretUses(edited.with);
  if (std::vector<std::string> problems = syntheticNameProblems(edited.with, names, uses); !problems.empty()) {
    return problems;
  }
  std::map<std::string, SyntheticSecretUse> derived;
  if (!names.empty()) derived = SyntheticDerivedUses(edited.with);
  if (uses.empty() && derived.empty()) return {};

  CheckParams before = parseStoredParams(params_json);
  std::map<std::string, SyntheticSecretUse> before_uses = SyntheticSecretUses(before);
  std::map<std::string, SyntheticSecretUse> before_derived = SyntheticDerivedUses(before);
  std::vector<std::string> out;
  for (const auto& [name, use] : uses) {
    auto it = before_uses.find(name);
    if (it == before_uses.end() || !subset(use.destinations, it->second.destinations)) {
      out.push_back(fmt::format(
          "env {} would reach a destination it was not sealed for; re-supply env (or send {{}} to clear it)", name));
    } else if (!subset(use.certs, it->second.certs)) {
      out.push_back(fmt::format(
          "env {} would be sent with a client_cert it was not sealed with; re-supply env (or send {{}} to clear it)",
          name));
    }
  }
  for (const auto& [name, use] : derived) {
    auto it = before_derived.find(name);
    if (it == before_derived.end() || !subset(use.destinations, it->second.destinations)) {
      out.push_back(fmt::format("extraction {} carries a secret and would reach a destination it was not sealed for; "
                                "re-supply env (or send {{}} to clear it)",
                                name));
    }
  }
  return out;
}

// Encodes the result as {"detail": ..., "keys": {...}}, with each key's value as a JSON string; no
// result gives nullopt.
std::optional<std::string> lastResultColumn(const std::optional<CheckLastResult>& result) {
  if (!result) return std::nullopt;
  JsonValue keys = JsonValue::Map();
  for (const auto& [k, v] : result->keys) keys.Add(k, JsonValue::String(v));
  JsonValue doc = JsonValue::Map();
  doc.Add("detail", JsonValue::String(result->detail));
  doc.Add("keys", std::move(keys));
  return base::EncodeJSON(doc);
}

}  // namespace vn::config
