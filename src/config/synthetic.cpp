/*
 * Validates a synthetic multi-step check definition and provides the readers of its step model.
 * syntheticProblems drives one Walk. It checks the timeout and with.variables, and records every
 * step's extractions with their step index. It then runs each step through parameter, request,
 * auth, reference and extraction checks in step order, grouping mTLS client certs by auth_secret
 * as it goes, and checks the env against those certs last. Problems are appended to Walk::out, so
 * checking goes on after most problems. nextPlaceholder is the one placeholder scanner behind URL
 * checks, templateRefs and fillPlainVariables.
 */
#include "config/synthetic.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "base/json.h"
#include "config/check.h"
#include "config/check_format.h"
#include "config/check_hooks.h"
#include "config/env_rules.h"
#include "config/http_check.h"
#include "config/http_check_internal.h"
#include "config/http_check_pem.h"

namespace vn::config {

using base::JsonValue;
using valid::FieldError;
using internal::isString;
using internal::sortedKeys;
using internal::stringOr;

namespace {

using Env = std::map<std::string, std::string>;

// An ASCII letter or underscore is allowed at any position, and a digit only after the first, so
// "_1" passes and "1a" fails at its first byte.
bool varChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// A placeholder found in a text: where it starts, its length, its name.
struct Placeholder {
  std::size_t at;
  std::size_t len;
  std::string_view name;
};

// The placeholder that begins at or after `from`, leftmost first.
std::optional<Placeholder> nextPlaceholder(std::string_view text, std::size_t from) {
  // Each "{{" is tried in turn, and after a failure the search resumes one byte later. In "{{{a}}"
  // the "{{" at 0 fails because '{' is not a name byte, and the one at 1 gives the name "a" with
  // length 5.
  for (std::size_t i = text.find("{{", from); i != std::string_view::npos; i = text.find("{{", i + 1)) {
    std::size_t j = i + 2;
    while (j < text.size() && j - (i + 2) < 65 && varChar(text[j], j == i + 2)) ++j;
    std::size_t n = j - (i + 2);
    // The name must be 1 to 64 bytes and be followed at once by "}}", so "{{ a }}" is not a
    // placeholder. The length counts both brace pairs: "{{id}}" has length 6.
    if (n >= 1 && n <= 64 && text.substr(j, 2) == "}}") return Placeholder{i, n + 4, text.substr(i + 2, n)};
  }
  return std::nullopt;
}

std::string cutKey(std::string_view key) { return cutText(key, kQuotedNameBytes); }

// A nullopt env holds no names, so this is false for a check without env.
bool hasKey(const std::optional<Env>& env, std::string_view name) {
  return env && env->find(std::string(name)) != env->end();
}

// The only keys an extraction object may carry; extractProblems reports any other key as
// unknown_key.
constexpr std::string_view kExtractKeys[] = {"var", "from", "property", "secret"};

// Validation state shared by the steps of one definition.
struct Walk {
  Walk(const Check& c, const std::optional<Env>& e) : check(c), env(e) {}

  const Check& check;
  const std::optional<Env>& env;
  std::set<std::string> plain;                  // plain variable names
  std::map<std::string, std::size_t> extracted;  // extraction name -> first step extracting it
  std::set<std::string> met;                    // extraction names seen by the uniqueness rule
  std::map<std::string, std::vector<std::string>> mtls_certs;  // auth_secret -> client certs, step order
  std::vector<FieldError> out;

  void Add(std::string field, std::string rule, std::string message) {
    out.push_back({std::move(field), std::move(rule), std::move(message)});
  }
};

// Checks with.variables and fills w.plain. Each name gets at most one problem: the first that
// applies of name shape, clash with an env key, size, and line break.
void variableProblems(Walk& w) {
  auto it = w.check.with.find("variables");
  // A missing with.variables, or one that is not a string map, is skipped without a report.
  // w.plain then stays empty, so placeholders naming its keys count as undefined.
  if (it == w.check.with.end() || !paramTypeMismatch("string_map", it->second).empty()) return;
  const JsonValue& vars = it->second;
  std::vector<std::string_view> names = sortedKeys(vars);
  // Names enter w.plain before the count limit is applied, so even with too many names, later
  // reference and extraction-clash checks still see them.
  for (std::string_view n : names) w.plain.insert(std::string(n));
  if (names.size() > kMaxSyntheticVariables) {
    w.Add("with.variables", "max",
          fmt::format("with.variables has {} names; the most is {}", names.size(), kMaxSyntheticVariables));
    return;
  }
  for (std::string_view name : names) {
    std::string f = "with.variables." + cutKey(name);
    std::string_view value = stringOr(vars.Find(name));
    if (!isVarName(name)) {
      w.Add("with.variables", "var_name",
            fmt::format("with.variables name {} must match {}", quoteName(name), kVarNamePattern));
    } else if (hasKey(w.env, name)) {
      w.Add(f, "var_env", fmt::format("{} is also a secret variable (env {}); use one or the other", f, name));
    } else if (value.size() > kMaxEnvValueBytes) {
      w.Add(f, "max_bytes", fmt::format("{} is {} bytes; the most is {}", f, value.size(), kMaxEnvValueBytes));
    } else if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      w.Add(f, "line_break", fmt::format("{} must not contain a line break or NUL", f));
    }
  }
}

// Keys and their types; false when the step has a problem here, which ends
// its checking.
bool stepParamProblems(Walk& w, const std::string& p, const JsonValue& step) {
  // Success is judged by the problem count before and after, so problems from earlier steps do not
  // end this step's checks.
  std::size_t before = w.out.size();
  const auto& table = syntheticStepParams();
  for (std::string_view key : sortedKeys(step)) {
    auto it = table.find(key);
    if (it == table.end()) {
      // Unknown keys are cut before they go into a field path. Known keys come from the table and
      // are printed as they are.
      std::string k = cutKey(key);
      w.Add(p + k, "unknown_param", fmt::format("{}{} is not a parameter of a synthetic step", p, k));
      continue;
    }
    if (std::string want = paramTypeMismatch(it->second, *step.Find(key)); !want.empty()) {
      w.Add(fmt::format("{}{}", p, key), "param_type", fmt::format("{}{} must be {}", p, key, want));
    }
  }
  // A missing url is counted as a problem of this step, so a step without url skips all its later
  // checks.
  if (step.Find("url") == nullptr) w.Add(p + "url", "required", p + "url is required by a synthetic step");
  return w.out.size() == before;
}

// Checks the values of name, url, body_matches, max_ttfb and assertions. Each check applies only
// when the value has the kind it needs.
void stepRequestProblems(Walk& w, const std::string& p, const JsonValue& step) {
  if (std::string_view name = stringOr(step.Find("name")); name.size() > kMaxStepNameBytes) {
    w.Add(p + "name", "max_bytes", fmt::format("{}name is {} bytes; the most is {}", p, name.size(), kMaxStepNameBytes));
  }
  if (const JsonValue* url = step.Find("url"); isString(url)) {
    std::string_view text = url->Text();
    std::string u = p + "url";
    if (text.substr(0, urlAuthorityEnd(text)).find("{{") != std::string_view::npos) {
      w.Add(u, "literal_origin",
            u + ": the scheme and host must be literal; {{var}} may appear only in the path, query or fragment");
    } else {
      std::string filled;
      std::size_t from = 0;
      while (std::optional<Placeholder> ph = nextPlaceholder(text, from)) {
        filled.append(text.substr(from, ph->at - from)).append("x");
        from = ph->at + ph->len;
      }
      filled.append(text.substr(from));
      if (!httpURL(filled)) w.Add(u, "url", u + " must be an absolute http or https URL with a host and no credentials");
    }
  }
  if (const JsonValue* pattern = step.Find("body_matches"); isString(pattern)) {
    if (std::optional<std::string> err = regexpError(pattern->Text())) {
      w.Add(p + "body_matches", "regexp", fmt::format("{}body_matches is not a valid regexp: {}", p, *err));
    }
  }
  if (const JsonValue* ttfb = step.Find("max_ttfb"); ttfb != nullptr && budgetSpan(*ttfb) < Duration{0}) {
    w.Add(p + "max_ttfb", "range", p + "max_ttfb must not be negative");
  }
  if (const JsonValue* assertions = step.Find("assertions");
      assertions != nullptr && assertions->kind() == JsonValue::Kind::kArray) {
    // Over the limit, only the count is reported and the items are not checked one by one.
    if (assertions->size() > kMaxAssertions) {
      w.Add(p + "assertions", "max",
            fmt::format("{}assertions has {} items; the most is {}", p, assertions->size(), kMaxAssertions));
    } else {
      std::size_t j = 0;
      for (const JsonValue& item : assertions->Items()) {
        // Each item's problems use its own index path, such as with.steps.0.assertions.2.
        for (FieldError& e : assertionItemProblems(fmt::format("{}assertions.{}", p, j++), item)) {
          w.out.push_back(std::move(e));
        }
      }
    }
  }
}

// Checks auth and its parameters. An auth value that httpAuthEnv rejects stops the checks here, so
// no parameter is judged against an unknown kind.
void stepAuthProblems(Walk& w, const std::string& p, const JsonValue& step) {
  std::string_view auth = stringOr(step.Find("auth"));
  if (!auth.empty() && !httpAuthEnv(auth)) {
    w.Add(p + "auth", "oneof", p + "auth must be one of basic, bearer, mtls or oauth_client_credentials");
    return;
  }
  // Every parameter of every other auth kind is reported. A step with auth basic and a client_cert
  // gets an auth_param problem on client_cert.
  for (const AuthParams& kind : httpAuthParams()) {
    if (kind.kind == auth) continue;
    for (std::string_view key : kind.params) {
      if (step.Find(key) != nullptr) {
        w.Add(fmt::format("{}{}", p, key), "auth_param", fmt::format("{}{} is only for auth {}", p, key, kind.kind));
      }
    }
  }
  const JsonValue* secret = step.Find("auth_secret");
  // Without auth, a lone auth_secret is reported and nothing more is checked.
  if (auth.empty()) {
    if (secret != nullptr) w.Add(p + "auth_secret", "auth_param", p + "auth_secret is only for a step with auth");
    return;
  }
  ParamView params(step);
  std::vector<FieldError> own;
  if (auth == "mtls") {
    own = clientCertProblems(params, p);
  } else if (auth == "basic") {
    own = usernameProblems(params, p);
  } else if (auth == "oauth_client_credentials") {
    own = oauthProblems(params, p);
    std::string_view token_url = params.String("oauth_token_url");
    // The token URL has the same literal scheme-and-host rule as the step url. SyntheticHosts
    // later reads the host from this prefix.
    if (token_url.substr(0, urlAuthorityEnd(token_url)).find("{{") != std::string_view::npos) {
      own.push_back({p + "oauth_token_url", "literal_origin",
                     p + "oauth_token_url: the scheme and host must be literal; {{var}} may appear only in the path, "
                         "query or fragment"});
    }
  }
  for (FieldError& e : own) w.out.push_back(std::move(e));
  // Only auth kinds other than mtls reserve the Authorization header, and the header name is
  // compared ignoring ASCII case.
  if (auth != "mtls") {
    if (const JsonValue* headers = step.Find("headers"); headers != nullptr && headers->kind() == JsonValue::Kind::kObject) {
      for (const JsonValue::Member& h : headers->Members()) {
        if (base::EqualFoldASCII(h.Key(), "Authorization")) {
          w.Add(p + "headers", "header_reserved", fmt::format("{}headers Authorization is set by auth {}", p, auth));
        }
      }
    }
  }
  // The env is consulted only when the check carries one, so without env any well-formed env name
  // passes.
  std::string_view name = stringOr(secret);
  if (name.empty()) {
    w.Add(p + "auth_secret", "required",
          fmt::format("{}auth_secret is required by auth {}: the secret variable (env name) it sends", p, auth));
  } else if (!isEnvName(name)) {
    w.Add(p + "auth_secret", "env_name", fmt::format("{}auth_secret must be an env name matching {}", p, kEnvNamePattern));
  } else if (w.env && !hasKey(w.env, name)) {
    w.Add(p + "auth_secret", "env_key",
          fmt::format("{}auth_secret names env {}, which the check's env does not set", p, name));
  }
}

// Resolves each placeholder of step i in this order: plain variable, env key, extraction, and
// otherwise undefined.
void stepRefProblems(Walk& w, const std::string& p, std::size_t i, const JsonValue& step) {
  for (const StepTemplate& t : stepTemplates(step)) {
    for (const std::string& name : templateRefs(t.text)) {
      if (w.plain.count(name) > 0 || hasKey(w.env, name)) continue;
      if (auto it = w.extracted.find(name); it != w.extracted.end()) {
        // An extraction made by this step or a later one is not yet set when step i sends. For
        // example, step index 0 using a name that step index 0 extracts is reported as "step 1
        // extracts it", because step numbers in the message are 1-based.
        if (it->second >= i) {
          w.Add(p + t.field, "var_order",
                fmt::format("{}{} uses {{{{{}}}}} before it is set: step {} extracts it", p, t.field, name,
                            it->second + 1));
        }
        continue;
      }
      // On a check without env, any name in env-name shape is taken as a secret and allowed.
      if (!w.env && isEnvName(name)) continue;
      w.Add(p + t.field, "var_undefined",
            fmt::format("{}{} uses {{{{{}}}}}, which is not a variable, an earlier step's extraction or a secret "
                        "variable",
                        p, t.field, name));
    }
  }
}

// An item with a key or type problem skips its value checks; otherwise both its var and its from
// are checked.
void extractProblems(Walk& w, const std::string& p, const JsonValue& step) {
  const JsonValue* extract = step.Find("extract");
  if (extract == nullptr || extract->kind() != JsonValue::Kind::kArray) return;
  if (extract->size() > kMaxStepExtractions) {
    w.Add(p + "extract", "max",
          fmt::format("{}extract has {} items; the most is {}", p, extract->size(), kMaxStepExtractions));
    return;
  }
  std::size_t j = 0;
  for (const JsonValue& item : extract->Items()) {
    std::string e = fmt::format("{}extract.{}", p, j++);
    std::size_t before = w.out.size();
    for (std::string_view key : sortedKeys(item)) {
      if (std::find(std::begin(kExtractKeys), std::end(kExtractKeys), key) == std::end(kExtractKeys)) {
        w.Add(e, "unknown_key",
              fmt::format("{} has unknown key {}; an extraction takes var, from, property and secret", e, quoteName(key)));
        continue;
      }
      // secret is the only boolean key; var, from and property must be strings.
      std::string_view type = key == "secret" ? "bool" : "string";
      if (std::string want = paramTypeMismatch(type, *item.Find(key)); !want.empty()) {
        w.Add(fmt::format("{}.{}", e, key), "param_type", fmt::format("{}.{} must be {}", e, key, want));
      }
    }
    if (w.out.size() != before) continue;

    std::string_view var = stringOr(item.Find("var"));
    if (!isVarName(var)) {
      w.Add(e + ".var", "var_name", fmt::format("{}.var must match {}", e, kVarNamePattern));
    } else {
      std::string name(var);
      // w.met spans all steps, so a name extracted twice, in one step or in two, is reported at
      // its second extraction.
      if (w.met.count(name) > 0) {
        w.Add(e + ".var", "unique",
              fmt::format("{}.var {} is extracted by an earlier extraction; each var is set once", e, name));
      } else if (w.plain.count(name) > 0) {
        w.Add(e + ".var", "var_plain", fmt::format("{}.var {} is also a plain variable", e, name));
      } else if (hasKey(w.env, name)) {
        w.Add(e + ".var", "var_env", fmt::format("{}.var {} is also a secret variable (env {})", e, name, name));
      }
      // The name is recorded even after a plain or env clash, so a later repeat also gets a unique
      // problem.
      w.met.insert(name);
    }
    std::string_view from = stringOr(item.Find("from"));
    if (from == "jsonpath" || from == "header") {
      if (std::optional<FieldError> prob = propertyProblems(e, from, item)) w.out.push_back(std::move(*prob));
    } else {
      w.Add(e + ".from", "oneof", e + ".from must be jsonpath or header");
    }
  }
}

// The value must first pass pemPrivateKeyFirst. It is then paired with each client_cert that an
// mtls step sends under this env name, and the first mismatch or unreadable pair stops the checks.
void stepKeyProblems(Walk& w, const std::string& name, const std::string& value) {
  std::string field = "env." + name;
  std::string unreadable = fmt::format("env {} must be a PEM private key: an mtls step sends it", name);
  if (!pemPrivateKeyFirst(value)) {
    w.Add(field, "private_key", unreadable);
    return;
  }
  // The caller calls this only for names already in w.mtls_certs, so this lookup adds no entry.
  for (const std::string& cert : w.mtls_certs[name]) {
    if (!pemCertificates(cert)) continue;  // its own rule reports it
    switch (keyPairFit(cert, value)) {
      case KeyPairFit::kMatch:
        continue;
      case KeyPairFit::kMismatch:
        w.Add(field, "key_mismatch", fmt::format("env {} does not match an mtls step's client_cert", name));
        return;
      case KeyPairFit::kUnreadable:
        w.Add(field, "private_key", unreadable);
        return;
    }
  }
}

// Needs w.env set and w.mtls_certs complete, so it runs after all steps. Each entry gets at most
// one problem from the chain, plus the count and total-size checks over the whole env.
void syntheticEnvProblems(Walk& w) {
  const Env& env = *w.env;
  if (env.size() > kMaxEnvEntries) {
    w.Add("env", "max", fmt::format("env has {} variables; the most is {}", env.size(), kMaxEnvEntries));
  }
  std::size_t total = 0;
  for (const auto& [name, value] : env) {
    // The total counts name and value bytes of every entry, including entries that have their own
    // problems.
    total += name.size() + value.size();
    std::string field = "env." + name;
    bool mtls = w.mtls_certs.count(name) > 0;
    if (!isEnvName(name)) {
      w.Add("env", "env_name", fmt::format("env name {} must match {}", quoteName(name), kEnvNamePattern));
    } else if (value.empty()) {
      w.Add(field, "required", fmt::format("env {} must not be empty; send {{}} to clear it", name));
    } else if (value.size() > kMaxEnvValueBytes) {
      w.Add(field, "max_bytes", fmt::format("env {} is {} bytes; the most is {}", name, value.size(), kMaxEnvValueBytes));
    } else if (value.starts_with("enc:")) {
      w.Add(field, "reserved_prefix", fmt::format("env {} must not begin with the reserved prefix enc:", name));
    } else if (value.find('\0') != std::string::npos) {
      w.Add(field, "line_break", fmt::format("env {} must not contain NUL", name));
    } else if (!mtls && value.find_first_of("\r\n") != std::string::npos) {
      w.Add(field, "line_break", fmt::format("env {} must not contain a line break", name));
    } else if (mtls) {
      stepKeyProblems(w, name, value);
    }
  }
  if (total > kMaxEnvTotalBytes) {
    w.Add("env", "max_bytes", fmt::format("env is {} bytes; the most is {}", total, kMaxEnvTotalBytes));
  }
}

}  // namespace

// Applies varChar at each position and the 1-to-64 length of kVarNamePattern.
bool isVarName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!varChar(name[i], i == 0)) return false;
  }
  return true;
}

// Built once on first use. The keys and types are string literals, so the views stay valid for the
// program's life.
const std::map<std::string_view, std::string_view>& syntheticStepParams() {
  static const std::map<std::string_view, std::string_view> table = {
      {"name", "string"},
      {"url", "string"},
      {"method", "string"},
      {"headers", "string_map"},
      {"body", "string"},
      {"expect_status", "int_list"},
      {"body_matches", "string"},
      {"max_ttfb", "duration"},
      {"follow_redirects", "bool"},
      {"assertions", "object_list"},
      {"auth", "string"},
      {"auth_username", "string"},
      {"auth_secret", "string"},
      {"client_cert", "string"},
      {"oauth_token_url", "string"},
      {"oauth_client_id", "string"},
      {"oauth_scopes", "string_list"},
      {"oauth_params", "string_map"},
      {"oauth_client_auth", "string"},
      {"extract", "object_list"},
  };
  return table;
}

std::optional<std::vector<const JsonValue*>> syntheticSteps(const CheckParams& with) {
  auto it = with.find("steps");
  if (it == with.end() || it->second.kind() != JsonValue::Kind::kArray) return std::nullopt;
  std::vector<const JsonValue*> steps;
  for (const JsonValue& step : it->second.Items()) {
    // A single non-object item makes the whole list unreadable, so callers get all steps or none.
    if (step.kind() != JsonValue::Kind::kObject) return std::nullopt;
    steps.push_back(&step);
  }
  return steps;
}

std::vector<std::string> syntheticExtractions(const JsonValue& step) {
  std::vector<std::string> names;
  const JsonValue* extract = step.Find("extract");
  if (extract == nullptr || extract->kind() != JsonValue::Kind::kArray) return names;
  for (const JsonValue& item : extract->Items()) {
    if (item.kind() != JsonValue::Kind::kObject) continue;
    std::string_view var = stringOr(item.Find("var"));
    if (isString(item.Find("var")) && isVarName(var)) names.emplace_back(var);
  }
  return names;
}

std::vector<StepTemplate> stepTemplates(const JsonValue& step) {
  std::vector<StepTemplate> out;
  if (const JsonValue* url = step.Find("url"); isString(url)) out.push_back({"url", url->Text()});
  if (const JsonValue* headers = step.Find("headers"); headers != nullptr && headers->kind() == JsonValue::Kind::kObject) {
    for (std::string_view name : sortedKeys(*headers)) {
      if (const JsonValue* v = headers->Find(name); isString(v)) out.push_back({"headers." + std::string(name), v->Text()});
    }
  }
  if (const JsonValue* body = step.Find("body"); isString(body)) out.push_back({"body", body->Text()});
  return out;
}

std::vector<std::string> templateRefs(std::string_view text) {
  std::vector<std::string> names;
  std::size_t from = 0;
  while (std::optional<Placeholder> ph = nextPlaceholder(text, from)) {
    // A linear search keeps each name once, in order of first appearance.
    if (std::find(names.begin(), names.end(), ph->name) == names.end()) names.emplace_back(ph->name);
    from = ph->at + ph->len;
  }
  return names;
}

std::size_t urlAuthorityEnd(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url.size();
  std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return end == std::string_view::npos ? url.size() : end;
}

// With plain {id: "7"}, "/u/{{id}}/{{tok}}" becomes "/u/7/{{tok}}". An empty map returns the text
// unchanged without scanning it.
std::string fillPlainVariables(std::string_view text, const std::map<std::string, std::string>& plain) {
  if (plain.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  while (std::optional<Placeholder> ph = nextPlaceholder(text, from)) {
    out.append(text.substr(from, ph->at - from));
    if (auto it = plain.find(std::string(ph->name)); it != plain.end()) {
      out.append(it->second);
    } else {
      out.append(text.substr(ph->at, ph->len));
    }
    from = ph->at + ph->len;
  }
  out.append(text.substr(from));
  return out;
}

std::vector<FieldError> syntheticProblems(const Check& check) {
  Walk w(check, check.env);
  // A timeout of zero or less means the default of 30, which is within the 60-second limit, so
  // only an explicit value over 60 is reported.
  std::int64_t timeout = check.timeout_seconds > 0 ? check.timeout_seconds : kSyntheticDefaultTimeout;
  if (timeout > kSyntheticMaxTimeout) {
    w.Add("timeout_seconds", "synthetic_timeout",
          fmt::format("timeout_seconds {} is above a synthetic check's limit of {} seconds", timeout,
                      kSyntheticMaxTimeout));
  }
  // Applies only when no timeout is set. The default 30 must be below the interval, so interval 20
  // or 30 is reported and 31 is not.
  if (check.timeout_seconds == 0 && check.interval_seconds > 0 && check.interval_seconds <= kSyntheticDefaultTimeout) {
    w.Add("timeout_seconds", "timeout_below_interval",
          fmt::format("a synthetic check's default timeout_seconds {} must be below interval_seconds {}; set "
                      "timeout_seconds or raise the interval",
                      kSyntheticDefaultTimeout, check.interval_seconds));
  }
  variableProblems(w);

  std::optional<std::vector<const JsonValue*>> steps = syntheticSteps(check.with);
  // Without a readable step list, only timeout and variable problems are returned.
  if (!steps) return std::move(w.out);
  if (steps->empty() || steps->size() > kMaxSyntheticSteps) {
    w.Add("with.steps", "range",
          fmt::format("with.steps has {} steps; a synthetic check runs 1 to {}", steps->size(), kMaxSyntheticSteps));
    return std::move(w.out);
  }
  for (std::size_t i = 0; i < steps->size(); ++i) {
    // All steps' extractions are recorded before any reference is checked. emplace keeps the first
    // index for a name that several steps extract, and var_order compares against that index.
    for (std::string& name : syntheticExtractions(*(*steps)[i])) w.extracted.emplace(std::move(name), i);
  }
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const JsonValue& step = *(*steps)[i];
    std::string p = fmt::format("with.steps.{}.", i);
    // A step with a parameter problem skips the rest, including its cert record and extraction
    // checks. Its extractions still count through w.extracted.
    if (!stepParamProblems(w, p, step)) continue;
    stepRequestProblems(w, p, step);
    stepAuthProblems(w, p, step);
    if (stringOr(step.Find("auth")) == "mtls") {
      // Certs are grouped by auth_secret name, so syntheticEnvProblems can test each env key
      // against every cert sent with it.
      w.mtls_certs[std::string(stringOr(step.Find("auth_secret")))].emplace_back(stringOr(step.Find("client_cert")));
    }
    stepRefProblems(w, p, i, step);
    extractProblems(w, p, step);
  }
  if (check.env) syntheticEnvProblems(w);
  return std::move(w.out);
}

// Weighs one per step plus one for each oauth_client_credentials step. Three steps with one oauth
// step weigh 4, and an unreadable or empty step list weighs 1.
double SyntheticSlotWeight(const CheckParams& with) {
  std::optional<std::vector<const JsonValue*>> steps = syntheticSteps(with);
  if (!steps) return 1;
  double weight = 0;
  for (const JsonValue* step : *steps) {
    weight += 1;
    if (stringOr(step->Find("auth")) == "oauth_client_credentials") weight += 1;
  }
  return std::max(weight, 1.0);
}

}  // namespace vn::config
