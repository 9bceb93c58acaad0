/*
 * Validates an HTTP check's parameters: its response assertions, the body pattern and time bound,
 * the auth kind and the parameters each kind may carry, the Authorization header, and the single
 * env secret an auth kind needs. httpCheckProblems drives the other functions in a fixed order and
 * gathers their FieldError values. ParamView lets the same username, certificate and OAuth rules
 * read either a check's `with` or a synthetic step's JSON object, with the caller choosing the
 * field prefix. Fixed tables are built once and only read afterwards.
 */
#include "config/http_check.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "base/ascii.h"
#include "base/json.h"
#include "config/check.h"
#include "config/check_format.h"
#include "config/http_check_internal.h"
#include "config/http_check_pem.h"
#include "config/jsonpath.h"
#include "config/rule.h"

namespace vn::config {

using base::JsonValue;
using valid::FieldError;
using internal::isString;
using internal::sortedKeys;
using internal::stringOr;

namespace {

// RE2 refuses a pattern whose compiled program would need more than this,
// so a user's pattern cannot make a compile take unbounded memory or time.
// Compile time grows with the square of the program: at 1 MiB a 520-byte
// run of forty "[a-z]{1,1000}" still compiled, for over three seconds, and
// a definition may hold 200 patterns. At 64 KiB the largest program that
// fits (two such repeats) compiles in about ten milliseconds, and
// "[a-z]{1,1000}" still compiles.
constexpr std::int64_t kRegexpMaxMem = 1 << 16;

// One assertion target and the operators it accepts, in the order the "oneof" message lists them.
struct Target {
  std::string_view name;
  std::vector<std::string_view> operators;
};

// Built on first use as a function-local static, which C++ initialises once even under concurrent
// calls.
const std::vector<Target>& assertionOperators() {
  static const std::vector<Target> table = {
      {"status", {"equals", "not_equals", "less_than", "greater_than"}},
      {"response_time_ms", {"equals", "not_equals", "less_than", "greater_than"}},
      {"header", {"equals", "not_equals", "contains", "matches", "less_than", "greater_than"}},
      {"jsonpath", {"equals", "not_equals", "contains", "matches", "less_than", "greater_than"}},
      {"body_sha256", {"equals", "not_equals"}},
  };
  return table;
}

constexpr std::string_view kAssertionKeys[] = {"target", "property", "operator", "value"};
// Compared against the lower-cased parameter key, so "Client_ID" is caught as well.
constexpr std::string_view kOauthReservedParams[] = {"grant_type", "client_id", "client_secret", "scope"};

// A linear scan over five entries; nullptr for any name not in the table, including an empty one.
const Target* findTarget(std::string_view name) {
  for (const Target& t : assertionOperators()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Exactly 64 hex digits in either case, as in a SHA-256 digest.
bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A fixed byte set, so the result does not depend on the C locale.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads the parameter map when the view was built from CheckParams, and the JSON object otherwise.
const JsonValue* ParamView::Find(std::string_view name) const {
  if (with_ != nullptr) {
    auto it = with_->find(std::string(name));
    return it == with_->end() ? nullptr : &it->second;
  }
  return object_ != nullptr ? object_->Find(name) : nullptr;
}

// An absent parameter and a non-string one both read as empty, so "required" checks treat them
// alike.
std::string_view ParamView::String(std::string_view name) const { return stringOr(Find(name)); }

std::optional<std::string_view> httpAuthEnv(std::string_view auth) {
  if (auth == "basic") return "PASSWORD";
  if (auth == "bearer") return "TOKEN";
  if (auth == "mtls") return "CLIENT_KEY";
  if (auth == "oauth_client_credentials") return "CLIENT_SECRET";
  return std::nullopt;
}

const std::vector<AuthParams>& httpAuthParams() {
  static const std::vector<AuthParams> table = {
      {"basic", {"auth_username"}},
      {"mtls", {"client_cert"}},
      {"oauth_client_credentials",
       {"oauth_token_url", "oauth_client_id", "oauth_scopes", "oauth_params", "oauth_client_auth"}},
  };
  return table;
}

// Turning off logging keeps RE2 from writing user patterns to the log. Because the memory is
// capped, a pattern that would grow too large fails with an error instead of compiling.
std::optional<std::string> regexpError(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexpMaxMem);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (re.ok()) return std::nullopt;
  return cutText(re.error(), kMaxErrorTextBytes);
}

// Surrounding white space is ignored, so " 42 " passes; "inf" and "nan" parse but fail
// std::isfinite.
bool finiteNumber(std::string_view text) {
  std::optional<double> v = parseFloat(trimSpace(text));
  return v && std::isfinite(*v);
}

bool httpURL(std::string_view text) {
  std::optional<URLParts> u = parseURL(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->hostname.empty() && !u->has_user;
}

bool scopesInvalid(const JsonValue* scopes) {
  auto bad = [](std::string_view s) {
    // The explicit length of 5 keeps the NUL byte inside the set.
    return s.empty() || s.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos;
  };
  if (scopes == nullptr) return false;
  // An array item that is not a string reads as empty and counts as invalid.
  if (scopes->kind() == JsonValue::Kind::kArray) {
    for (const JsonValue& item : scopes->Items()) {
      if (bad(stringOr(&item))) return true;
    }
    return false;
  }
  // Pieces are trimmed and empty ones skipped, so "read,,write" is valid while ["read", ""] is
  // not; "read write" fails on its inner space. A number or an object is not checked here and
  // passes.
  if (scopes->kind() == JsonValue::Kind::kString) {
    std::string_view rest = scopes->Text();
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view piece = trimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (!piece.empty() && bad(piece)) return true;
    }
  }
  return false;
}

std::optional<FieldError> propertyProblems(std::string_view f, std::string_view target, const JsonValue& item) {
  std::string_view property = stringOr(item.Find("property"));
  std::string field = fmt::format("{}.property", f);
  // Returns only the first problem found, in the order missing, too long, then bad header name or
  // bad JSONPath.
  if (target == "header" || target == "jsonpath") {
    if (property.empty()) {
      return FieldError{field, "required", fmt::format("{}.property is required for target {}", f, target)};
    }
    if (property.size() > kMaxAssertionBytes) {
      return FieldError{field, "max_bytes",
                        fmt::format("{}.property is {} bytes; the most is {}", f, property.size(), kMaxAssertionBytes)};
    }
    if (target == "header" && !httpToken(property)) {
      return FieldError{field, "header", fmt::format("{}.property must be a header name", f)};
    }
    if (target == "jsonpath") {
      if (std::optional<JsonPathError> err = CheckJSONPath(property)) {
        return FieldError{field, "jsonpath",
                          fmt::format("{}.property is not a valid JSONPath: {}", f,
                                      cutText(err->Text(), kMaxErrorTextBytes))};
      }
    }
    return std::nullopt;
  }
  // Any other target must leave property empty; an empty string is accepted as if it were absent.
  if (!property.empty()) {
    return FieldError{field, "excluded", fmt::format("{}.property is only for target header or jsonpath", f)};
  }
  return std::nullopt;
}

// Keys are checked in sorted order and the first unknown key or non-string value ends the item.
// After that, target, property, operator and value are checked in turn, each able to end the item.
std::vector<FieldError> assertionItemProblems(std::string_view f, const JsonValue& item) {
  std::vector<FieldError> out;
  for (std::string_view key : sortedKeys(item)) {
    if (std::find(std::begin(kAssertionKeys), std::end(kAssertionKeys), key) == std::end(kAssertionKeys)) {
      out.push_back({std::string(f), "unknown_key",
                     fmt::format("{} has unknown key {}; an assertion takes target, property, operator and value", f,
                                 quoteName(key))});
      return out;
    }
    if (!isString(item.Find(key))) {
      out.push_back({fmt::format("{}.{}", f, key), "param_type", fmt::format("{}.{} must be a string", f, key)});
      return out;
    }
  }
  std::string_view target_name = stringOr(item.Find("target"));
  const Target* target = item.Find("target") != nullptr ? findTarget(target_name) : nullptr;
  // Covers both an absent target and an unknown one, with the same message.
  if (target == nullptr) {
    out.push_back({fmt::format("{}.target", f), "oneof",
                   fmt::format("{}.target must be one of status, header, jsonpath, response_time_ms or body_sha256",
                               f)});
    return out;
  }
  if (std::optional<FieldError> p = propertyProblems(f, target->name, item)) {
    out.push_back(std::move(*p));
    return out;
  }
  const JsonValue* op_value = item.Find("operator");
  std::string_view op = stringOr(op_value);
  // A missing operator fails even though stringOr would give "", which is in no operator list.
  if (op_value == nullptr || std::find(target->operators.begin(), target->operators.end(), op) == target->operators.end()) {
    out.push_back({fmt::format("{}.operator", f), "oneof",
                   fmt::format("{}.operator must be one of {} for target {}", f, fmt::join(target->operators, ", "),
                               target->name)});
    return out;
  }
  std::string field = fmt::format("{}.value", f);
  const JsonValue* value_v = item.Find("value");
  std::string_view value = stringOr(value_v);
  // The value checks form a chain, so they add at most one problem.
  if (value_v == nullptr) {
    out.push_back({field, "required", fmt::format("{}.value is required", f)});
  } else if (value.size() > kMaxAssertionBytes) {
    out.push_back(
        {field, "max_bytes", fmt::format("{}.value is {} bytes; the most is {}", f, value.size(), kMaxAssertionBytes)});
  } else if (target->name == "body_sha256" && !isSha256Hex(value)) {
    out.push_back({field, "sha256", fmt::format("{}.value must be 64 hex characters", f)});
  } else if ((target->name == "status" || target->name == "response_time_ms" || op == "less_than" ||
              op == "greater_than") &&
             !finiteNumber(value)) {
    out.push_back({field, "number", fmt::format("{}.value must be a number", f)});
  } else if (op == "matches") {
    if (std::optional<std::string> err = regexpError(value)) {
      out.push_back({field, "regexp", fmt::format("{}.value is not a valid regexp: {}", f, *err)});
    }
  }
  return out;
}

std::vector<FieldError> assertionProblems(const JsonValue& assertions) {
  std::vector<FieldError> out;
  // More than 20 items gives a single "max" problem and no item is checked.
  if (assertions.size() > kMaxAssertions) {
    out.push_back({"with.assertions", "max",
                   fmt::format("with.assertions has {} items; the most is {}", assertions.size(), kMaxAssertions)});
    return out;
  }
  std::size_t i = 0;
  for (const JsonValue& item : assertions.Items()) {
    // The index counts every item, so field names follow each item's position in the list.
    for (FieldError& p : assertionItemProblems(fmt::format("with.assertions[{}]", i++), item)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<FieldError> usernameProblems(const ParamView& params, std::string_view prefix) {
  std::string_view name = params.String("auth_username");
  std::string field = fmt::format("{}auth_username", prefix);
  if (name.empty()) return {{field, "required", fmt::format("{}auth_username is required by auth basic", prefix)}};
  // The Basic credential joins user and password with a colon, so a colon in the username would
  // move the split; CR, LF and NUL are refused as well.
  if (name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string_view::npos) {
    return {{field, "username", fmt::format("{}auth_username must not contain a colon, a line break or NUL", prefix)}};
  }
  return {};
}

std::vector<FieldError> clientCertProblems(const ParamView& params, std::string_view prefix) {
  std::string_view cert = params.String("client_cert");
  std::string field = fmt::format("{}client_cert", prefix);
  if (cert.empty()) return {{field, "required", fmt::format("{}client_cert is required by auth mtls", prefix)}};
  if (cert.size() > kMaxClientCertBytes) {
    return {{field, "max_bytes",
             fmt::format("{}client_cert is {} bytes; the most is {}", prefix, cert.size(), kMaxClientCertBytes)}};
  }
  if (!pemCertificates(cert)) {
    return {{field, "pem_certificate", fmt::format("{}client_cert must be one or more PEM CERTIFICATE blocks", prefix)}};
  }
  return {};
}

// Unlike the username and certificate rules, this collects every problem instead of returning the
// first.
std::vector<FieldError> oauthProblems(const ParamView& params, std::string_view prefix) {
  std::vector<FieldError> out;
  std::string_view token_url = params.String("oauth_token_url");
  if (token_url.empty()) {
    out.push_back({fmt::format("{}oauth_token_url", prefix), "required",
                   fmt::format("{}oauth_token_url is required by auth oauth_client_credentials", prefix)});
  } else if (!httpURL(token_url)) {
    out.push_back(
        {fmt::format("{}oauth_token_url", prefix), "url",
         fmt::format("{}oauth_token_url must be an absolute http or https URL with a host and no credentials", prefix)});
  }
  if (params.String("oauth_client_id").empty()) {
    out.push_back({fmt::format("{}oauth_client_id", prefix), "required",
                   fmt::format("{}oauth_client_id is required by auth oauth_client_credentials", prefix)});
  }
  if (scopesInvalid(params.Find("oauth_scopes"))) {
    out.push_back({fmt::format("{}oauth_scopes", prefix), "scope",
                   fmt::format("{}oauth_scopes items must be non-empty with no whitespace or NUL", prefix)});
  }
  // Reserved keys are checked only when oauth_params is an object, and each reserved key adds its
  // own problem.
  if (const JsonValue* extra = params.Find("oauth_params"); extra != nullptr && extra->kind() == JsonValue::Kind::kObject) {
    for (std::string_view key : sortedKeys(*extra)) {
      std::string lower(key);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (std::find(std::begin(kOauthReservedParams), std::end(kOauthReservedParams), lower) !=
          std::end(kOauthReservedParams)) {
        out.push_back({fmt::format("{}oauth_params", prefix), "param_reserved",
                       fmt::format("{}oauth_params {} is set by the token request", prefix, key)});
      }
    }
  }
  // Only a string value is checked; an absent or non-string oauth_client_auth adds nothing here.
  if (const JsonValue* client_auth = params.Find("oauth_client_auth");
      isString(client_auth) && client_auth->Text() != "basic" && client_auth->Text() != "body") {
    out.push_back({fmt::format("{}oauth_client_auth", prefix), "oneof",
                   fmt::format("{}oauth_client_auth must be basic or body", prefix)});
  }
  return out;
}

std::vector<FieldError> clientKeyProblems(const ParamView& params, std::string_view key) {
  const std::string field = "env.CLIENT_KEY";
  if (!pemPrivateKeyFirst(key)) return {{field, "private_key", "env CLIENT_KEY must be a PEM private key"}};
  // When client_cert already has its own problem, the pair is not compared, so one cause is
  // reported once.
  if (!clientCertProblems(params, "with.").empty()) return {};
  switch (keyPairFit(params.String("client_cert"), key)) {
    case KeyPairFit::kMatch:
      return {};
    case KeyPairFit::kMismatch:
      return {{field, "key_mismatch", "env CLIENT_KEY does not match with.client_cert"}};
    case KeyPairFit::kUnreadable:
      break;
  }
  return {{field, "private_key", "env CLIENT_KEY must be a PEM private key"}};
}

std::vector<FieldError> httpEnvProblems(std::string_view auth, const ParamView& params,
                                        const std::map<std::string, std::string>& env) {
  std::vector<FieldError> out;
  std::optional<std::string_view> required = httpAuthEnv(auth);
  // With no auth kind, every entry is refused; with one, every name other than the required one is
  // refused.
  for (const auto& [name, value] : env) {
    if (!required) {
      out.push_back(
          {"env", "env_key", fmt::format("env {} is not used: the check has no auth; send {{}} to clear it", quoteName(name))});
      continue;
    }
    if (name != *required) {
      out.push_back({"env", "env_key", fmt::format("auth {} takes only env {}, not {}", auth, *required, quoteName(name))});
      continue;
    }
    std::string field = "env." + name;
    // A value gives at most one problem; a CLIENT_KEY value with none of them is then checked
    // against the certificate.
    if (value.empty()) {
      out.push_back({field, "required", fmt::format("env {} must not be empty; send {{}} to clear it", name)});
    } else if (value.size() > kMaxEnvValueBytes) {
      out.push_back(
          {field, "max_bytes", fmt::format("env {} is {} bytes; the most is {}", name, value.size(), kMaxEnvValueBytes)});
    } else if (value.starts_with("enc:")) {
      out.push_back({field, "reserved_prefix", fmt::format("env {} must not begin with the reserved prefix enc:", name)});
    } else if (name == "CLIENT_KEY" && value.find('\0') != std::string::npos) {
      out.push_back({field, "line_break", "env CLIENT_KEY must not contain NUL"});
    } else if (name != "CLIENT_KEY" && value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      out.push_back({field, "line_break", fmt::format("env {} must not contain a line break or NUL", name)});
    } else if (name == "CLIENT_KEY") {
      for (FieldError& p : clientKeyProblems(params, value)) out.push_back(std::move(p));
    }
  }
  // An auth kind with an empty env map, or one missing its secret, gets this "required" problem.
  if (required && env.find(std::string(*required)) == env.end()) {
    out.push_back({"env", "required", fmt::format("with.auth {} needs env {}", auth, *required)});
  }
  return out;
}

std::vector<FieldError> httpCheckProblems(const Check& check) {
  std::vector<FieldError> out;
  ParamView params(check.with);
  // Assertions are checked only when the value passes the object_list type check, so each item can
  // be read as an object.
  if (const JsonValue* assertions = params.Find("assertions");
      assertions != nullptr && paramTypeMismatch("object_list", *assertions).empty()) {
    out = assertionProblems(*assertions);
  }
  // The request's own pattern and time bound, held to the rules of a
  // synthetic step's: a pattern the agent cannot compile, or a negative
  // bound, would fail every run instead of the save.
  if (const JsonValue* pattern = params.Find("body_matches"); isString(pattern)) {
    if (std::optional<std::string> err = regexpError(pattern->Text())) {
      out.push_back({"with.body_matches", "regexp", fmt::format("with.body_matches is not a valid regexp: {}", *err)});
    }
  }
  // A max_ttfb of zero is allowed; only a negative span is refused.
  if (const JsonValue* ttfb = params.Find("max_ttfb"); ttfb != nullptr && budgetSpan(*ttfb) < Duration{0}) {
    out.push_back({"with.max_ttfb", "range", "with.max_ttfb must not be negative"});
  }

  std::string_view auth = params.String("auth");
  if (!auth.empty() && !httpAuthEnv(auth)) {
    out.push_back({"with.auth", "oneof", "with.auth must be one of basic, bearer, mtls or oauth_client_credentials"});
    // An unknown kind ends the list, because the rules after this depend on which kind is chosen.
    return out;
  }
  // With no auth, every kind's parameters are refused; bearer has no entry, so no parameter
  // belongs to it.
  for (const AuthParams& kind : httpAuthParams()) {
    if (kind.kind == auth) continue;
    for (std::string_view p : kind.params) {
      if (params.Find(p) != nullptr) {
        out.push_back({fmt::format("with.{}", p), "auth_param", fmt::format("with.{} is only for auth {}", p, kind.kind)});
      }
    }
  }
  std::vector<FieldError> own;
  if (auth == "basic") {
    own = usernameProblems(params, "with.");
  } else if (auth == "mtls") {
    own = clientCertProblems(params, "with.");
  } else if (auth == "oauth_client_credentials") {
    own = oauthProblems(params, "with.");
  }
  for (FieldError& p : own) out.push_back(std::move(p));
  // mtls is not listed here, so an mtls check may set its own Authorization header.
  if (auth == "basic" || auth == "bearer" || auth == "oauth_client_credentials") {
    if (const JsonValue* headers = params.Find("headers"); headers != nullptr && headers->kind() == JsonValue::Kind::kObject) {
      for (const JsonValue::Member& h : headers->Members()) {
        // Header names are compared without regard to case, and each matching member adds a
        // problem.
        if (base::EqualFoldASCII(h.Key(), "Authorization")) {
          out.push_back({"with.headers", "header_reserved", fmt::format("with.headers Authorization is set by auth {}", auth)});
        }
      }
    }
  }
  // An env that is present but empty is still checked, so an auth kind then reports its missing
  // secret.
  if (check.env) {
    for (FieldError& p : httpEnvProblems(auth, params, *check.env)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vn::config
