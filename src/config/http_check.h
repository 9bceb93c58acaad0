// The rules only an HTTP check has, beyond its parameter types: response
// assertions, the four authentication kinds and the parameters each may
// carry, the Authorization header that an auth kind sets itself, the one
// secret of its env, and the request's own pattern and time bound. The
// synthetic check's steps reuse the assertion, authentication, URL and
// token rules with their own field prefix.
//
//   std::vector<valid::FieldError> bad = httpCheckProblems(check);   // empty: sound
//   bad = assertionItemProblems("with.assertions[0]", item);
//   httpURL("https://{{host}}/x");   // false: braces in the host
//
// Every problem is returned, never raised; a malformed pattern, JSONPath,
// certificate or key becomes one problem of the item or parameter it is in.
// Refusal texts quote names with quoteName (first 64 bytes) and compiler
// or parser errors cut to their first 200 bytes.
//
// Thread-safety: pure functions over fixed tables; callable from any number
// of threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_params.h"
#include "config/check_target.h"
#include "valid/rules.h"

namespace vn::config {

struct Check;

// The most assertions a check (or a synthetic step) carries.
inline constexpr std::size_t kMaxAssertions = 20;
// The most bytes of an assertion's value or property.
inline constexpr std::size_t kMaxAssertionBytes = 1024;
// The most bytes of a client certificate chain.
inline constexpr std::size_t kMaxClientCertBytes = 16384;
// The most bytes of one env value.
inline constexpr std::size_t kMaxEnvValueBytes = 4096;
// The most bytes of a compiler's or parser's error text quoted in a message.
inline constexpr std::size_t kMaxErrorTextBytes = 200;

// The parameters of an HTTP check (its `with`) or of one synthetic step (a
// JSON object): the rules below read either through this view. It refers to
// what it was built from, which must outlive it.
class ParamView {
 public:
  explicit ParamView(const CheckParams& with) : with_(&with) {}
  explicit ParamView(const base::JsonValue& object) : object_(&object) {}

  // The value of `name`, or nullptr when absent.
  const base::JsonValue* Find(std::string_view name) const;
  // The value of `name` when it is a string; else empty.
  std::string_view String(std::string_view name) const;

 private:
  const CheckParams* with_ = nullptr;
  const base::JsonValue* object_ = nullptr;
};

// The env name each auth kind sends: basic PASSWORD, bearer TOKEN, mtls
// CLIENT_KEY, oauth_client_credentials CLIENT_SECRET. nullopt for any other
// text, so it also answers whether an auth kind exists.
std::optional<std::string_view> httpAuthEnv(std::string_view auth);

// The parameters that only one auth kind may carry, in table order: basic
// auth_username; mtls client_cert; oauth_client_credentials
// oauth_token_url, oauth_client_id, oauth_scopes, oauth_params,
// oauth_client_auth. The kinds in this order; bearer has none.
struct AuthParams {
  std::string_view kind;
  std::vector<std::string_view> params;
};
const std::vector<AuthParams>& httpAuthParams();

// An httpcheck's problems, in order: assertions; the request's
// body_matches pattern and max_ttfb bound; an unknown auth kind (which
// ends the list); parameters of other auth kinds; the chosen kind's own
// parameters; Authorization headers the auth sets itself; the env, when
// the check carries one (an empty one too).
std::vector<valid::FieldError> httpCheckProblems(const Check& check);

// The problems of an assertions list whose every item is an object: one
// "max" problem for more than 20 items, else each item's under
// "with.assertions[<i>]".
std::vector<valid::FieldError> assertionProblems(const base::JsonValue& assertions);

// The problems of one assertion object, every field beginning with `f`: at
// most one per step (keys, target, property, operator, value), the first
// ending the item.
std::vector<valid::FieldError> assertionItemProblems(std::string_view f, const base::JsonValue& item);

// The problem of `item`'s property for `target` (header and jsonpath need
// one; other targets refuse one), field `f` + ".property".
std::optional<valid::FieldError> propertyProblems(std::string_view f, std::string_view target,
                                                  const base::JsonValue& item);

// The problems of the parameters of auth basic, mtls and
// oauth_client_credentials. `prefix` begins every field and every
// parameter name in a message: "with." for an HTTP check,
// "with.steps.<i>." for a synthetic step.
std::vector<valid::FieldError> usernameProblems(const ParamView& params, std::string_view prefix);
std::vector<valid::FieldError> clientCertProblems(const ParamView& params, std::string_view prefix);
std::vector<valid::FieldError> oauthProblems(const ParamView& params, std::string_view prefix);

// The problems of an HTTP check's env for auth kind `auth` (empty: none).
std::vector<valid::FieldError> httpEnvProblems(std::string_view auth, const ParamView& params,
                                               const std::map<std::string, std::string>& env);

// The problems of a CLIENT_KEY value against the check's client_cert: not a
// private key ("private_key"), or the key of another pair ("key_mismatch").
// Nothing when client_cert has problems of its own.
std::vector<valid::FieldError> clientKeyProblems(const ParamView& params, std::string_view key);

// True when a scopes value (a list, or a comma-separated string) holds an
// empty scope or one with a space, tab, CR, LF or NUL. Null (absent), an
// empty list and an empty string are valid.
bool scopesInvalid(const base::JsonValue* scopes);

// True for a URL with the scheme http or https (any letter case), a
// non-empty host and no user information. Braces after the authority are
// accepted (templates of synthetic steps).
bool httpURL(std::string_view text);

// True when `text`, trimmed of white space, reads as a finite double
// (decimal or hexadecimal floating notation).
bool finiteNumber(std::string_view text);

// The compiler's error when `pattern` is not a valid regular expression
// (RE2 syntax, Perl-like defaults), cut to 200 bytes; nullopt when it
// compiles. The compile's memory is bounded, so a huge or explosive
// pattern is refused rather than built.
std::optional<std::string> regexpError(std::string_view pattern);

}  // namespace vn::config
