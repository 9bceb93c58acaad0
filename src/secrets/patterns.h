// Credential shapes: which of seven named patterns occur in a text
// (Detect), whether a structured field's name says it holds a secret
// (IsSecretKeyName), and both over one event (DetectEvent). Ingest runs both over every event, so the expressions
// are compiled once and matched in a single linear-time pass.
//
//   for (std::string_view name : vn::secrets::Detect("Authorization: Bearer abcdefgh12"))
//     use(name);  // "bearer token", then "secret key-value"
//   bool s = vn::secrets::IsSecretKeyName("db_password");  // true
//
// Matching treats the text as bytes: letters, digits and word boundaries
// are ASCII ones, white space is space, tab, line feed, form feed and
// carriage return, and any other byte (part of a UTF-8 character or not)
// is just another character that is none of those. No input, however
// hostile, makes matching slower than linear in its length.
//
// Thread-safety: both functions are pure and may be called from any number
// of threads at once; the compiled expressions are built on first use and
// only read after that.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vn::secrets {

// The pattern names, in the order Detect reports them. These exact texts
// are stored in findings and alert identities: never change one.
inline constexpr std::string_view kBasicAuthorization = "basic authorization";
inline constexpr std::string_view kBearerToken = "bearer token";
inline constexpr std::string_view kURLCredentials = "url credentials";
inline constexpr std::string_view kJWT = "jwt";
inline constexpr std::string_view kAWSAccessKey = "aws access key";
inline constexpr std::string_view kVigilnestToken = "vigilnest token";
inline constexpr std::string_view kSecretKeyValue = "secret key-value";

// The names of the patterns that match anywhere in `text`, each once, in
// the order above; empty when none does. The views point at static storage.
std::vector<std::string_view> Detect(std::string_view text);

// Whether `name`, with white space trimmed from both ends, is wholly (in
// any letter case) zero or more prefix words (letters or digits followed by
// "_", "-" or ".") and then a secret word: password, passwd, pwd, secret,
// token, authorization, api/access/secret/private key (joined by "_", "-" or
// nothing), cookie, or set-cookie (joined by "_" or "-"). "db_password" is
// one; "passwords" is not.
bool IsSecretKeyName(std::string_view name);

// The finding pattern of a field whose name is secret-looking: "key named "
// and the name in backquotes ("key named `db_password`").
std::string KeyNamedPattern(std::string_view name);

// The finding patterns of one event: the pattern names Detect finds in the
// message and in every field value, and KeyNamedPattern of every field name
// that IsSecretKeyName accepts (whatever its value, even an empty one); in
// byte order, without repeats. Empty for an event with none.
std::vector<std::string> DetectEvent(std::string_view message, const std::map<std::string, std::string>& fields);

}  // namespace vn::secrets
