// Client recognition and the version handshake: which app or agent release
// sent a request (from its User-Agent), the server's release stamped on
// every answer, and the refusal of outdated clients.
//
//   auto id = vn::compat::Identify("vigilnest-addons/0.3.9 (linux; amd64)");
//   // id.client == "addons", id.version == {0,3,9}, id.kind == Kind::kJudged
//   vn::http::Handler h = vn::compat::VersionHandshake(next, {.version = "api-1.1.0"});
//   // a /v1 request from that agent answers 426 {"client":"addons","code":"client_outdated",
//   //   "error":"client version too old; update the app","min_version":"0.4.0"}
//
// Thread-safety: the table and the handler built by VersionHandshake are
// immutable; every function is pure or safe from any request task.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "http/handler.h"

namespace vn::obs {
class Registry;
}  // namespace vn::obs

namespace vn::base {
class JsonValue;
}  // namespace vn::base

namespace vn::compat {

// A client kind: "ios", "macos", "android" or "addons" (the check agent).
using Client = std::string;

// Only this many leading bytes of a User-Agent are examined.
inline constexpr std::size_t kMaxUserAgent = 512;

// A release.
struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  // "1.4.0".
  std::string String() const;
  bool Less(const Version& other) const { return *this < other; }
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Below Required a client is refused; below Supported it is served with a
// warning header.
struct Minimums {
  Version Supported;
  Version Required;
  bool operator==(const Minimums&) const = default;
};

using Table = std::map<Client, Minimums>;

// One row of a minimums table as written: client, supported, required.
struct TableRow {
  std::string_view client;
  std::string_view supported;
  std::string_view required;
};

// An entry of a table that does not parse, or whose Required is above its
// Supported: "compat: bad minimums for <client>". Stops start-up.
class BadMinimumsError : public base::Error {
 public:
  explicit BadMinimumsError(std::string_view client);
  VN_ERROR_CLONE(BadMinimumsError)
};

// Parses and checks `rows`. Throws BadMinimumsError.
Table LoadTable(std::initializer_list<TableRow> rows);

// The table this daemon ships: ios, macos and android 0.0.0; addons 0.4.0.
// Checked on first use (throws BadMinimumsError if broken).
const Table& ShippedTable();

// The table as the health answer shows it: {"addons":{"required":"0.4.0",
// "supported":"0.4.0"},...}.
base::JsonValue Wire(const Table& table);

// "1.2.3" or "1.2" (patch 0), each number 1 to 9 digits; nothing else.
std::optional<Version> ParseVersion(std::string_view text);

enum class Kind {
  kUnknown = 0,  // no client, or an unreadable release
  kDev = 1,      // a development build of a known client ("0.4.0-rc1")
  kJudged = 2,   // a known client with a release the table can judge
};

struct Identity {
  Client client;  // empty when unknown
  Version version;  // zero unless judged
  Kind kind = Kind::kUnknown;
  bool operator==(const Identity&) const = default;
};

// Recognises the client of a User-Agent by the first of the tokens
// "vigilnest-ios/", "vigilnest-macos/", "vigilnest-android/" and
// "vigilnest-addons/" (case-insensitively, within the first kMaxUserAgent
// bytes, not glued to a preceding letter, digit, ".", "_" or "-"), and its
// release from what follows up to a blank, tab, ";", "(", ")" or ",".
Identity Identify(std::string_view user_agent);

// The first position of `token` in `text` that starts the text or follows a
// character other than a lower-case letter, a digit, ".", "_" or "-"; -1
// when none.
int tokenAt(std::string_view text, std::string_view token);

// The release of a version text: the three numbers of "api-X.Y.Z" followed
// by the end, "-" or "+"; "dev" otherwise.
std::string ServerRelease(std::string_view version);

// The recognised release a request carries.
struct ClientRelease {
  Client client;
  Version version;
  bool operator==(const ClientRelease&) const = default;
};

void withClientRelease(http::Request& r, Client client, Version version);
std::optional<ClientRelease> clientReleaseOf(const http::Request& r);

struct HandshakeOptions {
  std::string version;   // the server's version text ("api-1.1.0")
  Table table = ShippedTable();
  obs::Registry* metrics = nullptr;  // the refusal counters' registry; null: obs::Default()
  base::ClockFn clock;               // paces the refusal log lines; empty: the wall clock
};

// The middleware step: stamps X-Vigilnest-Version on every answer, puts a
// judged client's release on the request, and on /v1 paths refuses a client
// below its required release (426, fleet paths excepted) or marks one below
// its supported release (X-Vigilnest-Client-Unsupported). Every refusal is
// counted; the log names each client release refused, then again at most
// once a minute while it keeps being refused.
http::Handler VersionHandshake(http::Handler next, HandshakeOptions options);

// Where a deployment that keeps version history learns the releases in use.
// This daemon installs none.
class VersionRecorder {
 public:
  virtual ~VersionRecorder() = default;
  virtual void Client(const std::string& account_id, const compat::Client& client, const std::string& release) = 0;
  virtual void Agent(const std::string& tenant_id, const std::string& project, const std::string& source,
                     const std::string& release) = 0;
};

// After authentication: passes an app release (ios, macos, android) on the
// request to `recorder` when there is one.
void recordAppRelease(VersionRecorder* recorder, const http::Request& r, const std::string& account_id);
// After ingest or agent authentication: passes an addons release.
void recordAgentRelease(VersionRecorder* recorder, const http::Request& r, const std::string& tenant_id,
                        const std::string& project, const std::string& source);

}  // namespace vn::compat
