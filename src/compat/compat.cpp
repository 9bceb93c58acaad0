/*
 * Recognises which client sent a request from its User-Agent, judges that release against a
 * per-client table of minimums, and wraps a handler so that /v1 requests from releases below the
 * required minimum are answered 426 instead of reaching it. Identify finds the earliest unglued
 * client token, reads the release after it with the shared digit scanners, and labels it judged,
 * dev or unknown. VersionHandshake puts a judged release on the request under kClientReleaseKey,
 * where recordAppRelease and recordAgentRelease read it after authentication. The handler's State
 * is built once and shared read-only by every request; the refusal log's timetable is the only
 * mutable state, behind its mutex.
 */
#include "compat/compat.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "http/request.h"
#include "httpx/reply.h"
#include "obs/server_metrics.h"

namespace vn::compat {
namespace {

// The slot a judged release occupies on a request: withClientRelease fills it and clientReleaseOf
// reads it back.
const http::Key<ClientRelease> kClientReleaseKey("compat.client_release");

struct Token {
  std::string_view text;
  std::string_view client;
};

// Tokens are lower case because Identify lowercases the User-Agent before searching; the earliest
// position in the text, not the order here, decides which one matches.
constexpr std::array<Token, 4> kTokens = {{
    {"vigilnest-ios/", "ios"},
    {"vigilnest-macos/", "macos"},
    {"vigilnest-android/", "android"},
    {"vigilnest-addons/", "addons"},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decides which refusals are logged: the first of each client release, then
// again once a minute while it keeps coming, so an old fleet polling every
// few seconds leaves a line a minute, not thousands; the refusal counter
// counts every one. Releases come from outside, so the table of those seen
// is bounded: when it is full of releases logged within the minute, a new
// release is only counted.
class RefusalLog {
 public:
  static constexpr std::size_t kMaxReleases = 256;
  static constexpr base::Duration kEvery = std::chrono::minutes(1);

  explicit RefusalLog(base::ClockFn clock) : clock_(std::move(clock)) {}

  // True when the refusal of `client` at `release` is to be logged.
  bool Due(const Client& client, const Version& release) {
    // The clock is read before taking the lock, so a slow clock function does not hold other
    // requests.
    const base::TimePoint now = clock_();
    // The release text is part of the key, so 0.3.9 and 0.3.8 of one client are paced separately.
    std::pair<Client, std::string> key{client, release.String()};
    std::lock_guard lock(mu_);
    auto it = next_.find(key);
    if (it != next_.end()) {
      // Example: a first refusal at t=0 stores 60s; at 59s now is below it and nothing is logged;
      // at 60s it is not, so the line is logged and 120s stored.
      if (now < it->second) return false;
      it->second = now + kEvery;
      return true;
    }
    // When the table is full, entries whose time has come are dropped; if all 256 are still inside
    // their minute, the new release is neither logged nor remembered, so it may be logged once
    // room is freed.
    if (next_.size() >= kMaxReleases) {
      std::erase_if(next_, [now](const auto& entry) { return entry.second <= now; });
      if (next_.size() >= kMaxReleases) return false;
    }
    next_.emplace(std::move(key), now + kEvery);
    return true;
  }

 private:
  const base::ClockFn clock_;
  std::mutex mu_;
  // When each release may be logged again.
  std::map<std::pair<Client, std::string>, base::TimePoint> next_ VN_GUARDED_BY(mu_);
};

// A run of 1 to 9 digits at `pos`; its end, or npos.
std::size_t Digits(std::string_view s, std::size_t pos, int* value) {
  std::size_t end = pos;
  while (end < s.size() && IsDigit(s[end])) ++end;
  // Capping at 9 digits keeps the value within int before stoi: the largest accepted, 999999999,
  // fits.
  if (end == pos || end - pos > 9) return std::string_view::npos;
  // A null value means only the extent is wanted, as in ServerRelease and the dev-build check.
  if (value != nullptr) *value = std::stoi(std::string(s.substr(pos, end - pos)));
  return end;
}

// N.N or N.N.N at the start of `s`; the end of the match, or npos.
std::size_t VersionPrefix(std::string_view s, Version* v) {
  Version out;
  std::size_t p = Digits(s, 0, &out.Major);
  // A dot must follow the major number, so "1" alone is no match.
  if (p == std::string_view::npos || p >= s.size() || s[p] != '.') return std::string_view::npos;
  p = Digits(s, p + 1, &out.Minor);
  if (p == std::string_view::npos) return p;
  // The patch is optional: in "1.2." no digits follow the second dot, so the match ends before it
  // at 3, and ParseVersion then rejects the text because 3 is not its whole length.
  if (p < s.size() && s[p] == '.') {
    std::size_t q = Digits(s, p + 1, &out.Patch);
    if (q != std::string_view::npos) p = q;
  }
  // The output is written only on success, so callers keep their own value on npos.
  if (v != nullptr) *v = out;
  return p;
}

// The characters that count as part of a preceding word; upper case is absent because the text is
// lowercased first.
bool GluedTo(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

BadMinimumsError::BadMinimumsError(std::string_view client)
    : base::Error(fmt::format("compat: bad minimums for {}", client), nullptr) {}

Table LoadTable(std::initializer_list<TableRow> rows) {
  Table t;
  for (const TableRow& row : rows) {
    auto supported = ParseVersion(row.supported);
    auto required = ParseVersion(row.required);
    // A row whose texts do not parse, or whose supported release is below its required one, throws
    // naming the client; a later row for the same client replaces an earlier one.
    if (!supported || !required || *supported < *required) throw BadMinimumsError(row.client);
    t[std::string(row.client)] = Minimums{*supported, *required};
  }
  return t;
}

const Table& ShippedTable() {
  // A function-local static is built on the first call only, so a broken row throws from that
  // first call.
  static const Table table = LoadTable({
      {"ios", "0.0.0", "0.0.0"},
      {"macos", "0.0.0", "0.0.0"},
      {"android", "0.0.0", "0.0.0"},
      {"addons", "0.4.0", "0.4.0"},
  });
  return table;
}

// The map iterates clients alphabetically, so the JSON keys come out in that order.
base::JsonValue Wire(const Table& table) {
  base::JsonValue wire = base::JsonValue::Map();
  for (const auto& [client, m] : table) {
    wire.Add(client, base::JsonValue::Map({
                         {"supported", base::JsonValue::String(m.Supported.String())},
                         {"required", base::JsonValue::String(m.Required.String())},
                     }));
  }
  return wire;
}

std::optional<Version> ParseVersion(std::string_view text) {
  Version v;
  // The prefix must consume the whole text; for "" it returns npos, which never equals a size.
  if (VersionPrefix(text, &v) != text.size()) return std::nullopt;
  return v;
}

int tokenAt(std::string_view text, std::string_view token) {
  std::size_t from = 0;
  while (true) {
    std::size_t pos = text.find(token, from);
    if (pos == std::string_view::npos) return -1;
    // Example: in "a.vigilnest-ios/ vigilnest-ios/" the match at 2 follows ".", so the search
    // resumes at 3 and returns 17, after the blank.
    if (pos == 0 || !GluedTo(text[pos - 1])) return static_cast<int>(pos);
    from = pos + 1;
  }
}

Identity Identify(std::string_view user_agent) {
  // Truncation comes first, so a token that starts before byte 512 but runs past it is cut and not
  // found.
  std::string ua(user_agent.substr(0, kMaxUserAgent));
  for (char& c : ua) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  int best = -1;
  const Token* found = nullptr;
  for (const Token& t : kTokens) {
    int pos = tokenAt(ua, t.text);
    // The strict comparison keeps the earliest position; later tokens replace the choice only when
    // they occur sooner.
    if (pos >= 0 && (best < 0 || pos < best)) {
      best = pos;
      found = &t;
    }
  }
  if (found == nullptr) return {};
  std::string_view rest = std::string_view(ua).substr(static_cast<std::size_t>(best) + found->text.size());
  // The release runs to the first blank, tab, ";", "(", ")" or ",", or to the end of the text when
  // there is none.
  std::string_view release = rest.substr(0, rest.find_first_of(" \t;(),"));
  if (auto v = ParseVersion(release)) return {std::string(found->client), *v, Kind::kJudged};
  // A development build: a release followed by something that is not part
  // of one ("0.4.0-rc1", "1.2+local").
  std::size_t end = VersionPrefix(release, nullptr);
  if (end != std::string_view::npos && end < release.size() && !IsDigit(release[end]) && release[end] != '.') {
    return {std::string(found->client), {}, Kind::kDev};
  }
  return {};
}

std::string ServerRelease(std::string_view version) {
  constexpr std::string_view kPrefix = "api-";
  // Example: "api-1.1.0+build.5" leaves "1.1.0+build.5"; three numbers end at 5 on "+", so "1.1.0"
  // is returned.
  if (version.substr(0, kPrefix.size()) != kPrefix) return "dev";
  std::string_view rest = version.substr(kPrefix.size());
  std::size_t p = Digits(rest, 0, nullptr);
  // Reads the minor and patch numbers, each of which must follow a dot; "api-1.1" runs out before
  // the patch and gives "dev".
  for (int i = 0; i < 2 && p != std::string_view::npos; ++i) {
    if (p >= rest.size() || rest[p] != '.') return "dev";
    p = Digits(rest, p + 1, nullptr);
  }
  if (p == std::string_view::npos) return "dev";
  // Anything but "-" or "+" after the patch, as in "1.1.0x", makes the text "dev".
  if (p < rest.size() && rest[p] != '-' && rest[p] != '+') return "dev";
  return std::string(rest.substr(0, p));
}

void withClientRelease(http::Request& r, Client client, Version version) {
  r.SetValue(kClientReleaseKey, ClientRelease{std::move(client), version});
}

std::optional<ClientRelease> clientReleaseOf(const http::Request& r) {
  const ClientRelease* c = r.Value(kClientReleaseKey);
  if (c == nullptr) return std::nullopt;
  return *c;
}

http::Handler VersionHandshake(http::Handler next, HandshakeOptions options) {
  struct State {
    http::Handler next;
    std::string release;
    Table table;
    obs::ServerMetrics metrics;
    std::shared_ptr<RefusalLog> refusal_log;
  };
  // State is const for every request, so the refusal log is held through a pointer: the pointer
  // stays fixed while Due still updates the timetable it points to.
  auto state = std::make_shared<const State>(State{
      std::move(next), ServerRelease(options.version), std::move(options.table),
      obs::DeclareServerMetrics(options.metrics != nullptr ? *options.metrics : obs::Default()),
      std::make_shared<RefusalLog>(options.clock ? std::move(options.clock) : base::WallClock())});
  return [state](http::ResponseWriter& w, http::Request& r) {
    // Set before any branch, so refused and passed answers both carry the server's release.
    w.Header().Set("X-Vigilnest-Version", state->release);
    std::optional<std::string_view> ua = r.Header().Get("User-Agent");
    Identity id = Identify(ua.value_or(""));
    // Only judged releases are stored; dev and unknown clients leave the slot empty, so the
    // recording hooks skip them.
    if (id.kind == Kind::kJudged) withClientRelease(r, id.client, id.version);
    const std::string& path = r.Path();
    // "/v1x" is not an API path; only "/v1" itself or paths under "/v1/" are.
    bool api = path == "/v1" || path.starts_with("/v1/");
    auto row = state->table.find(id.client);
    // A client missing from the table is never refused or warned.
    if (api && id.kind == Kind::kJudged && row != state->table.end()) {
      const Minimums& min = row->second;
      bool fleet = path == "/v1/fleet" || path.starts_with("/v1/fleet/");
      // Fleet paths skip only the refusal; they still get the supported-release warning below.
      if (id.version < min.Required && !fleet) {
        // Counted on every refusal, whether or not the log line is due.
        state->metrics.client_refusals.Inc({"client", id.client});
        if (state->refusal_log->Due(id.client, id.version)) {
          base::Log("refused {} {}: below required {}", id.client, id.version.String(), min.Required.String());
        }
        // The refusal is marked uncacheable so a stored copy is not served for a later request.
        w.Header().Set("Cache-Control", "no-store");
        httpx::WriteJSON(w, 426,
                         base::JsonValue::Map({
                             {"error", base::JsonValue::String("client version too old; update the app")},
                             {"code", base::JsonValue::String("client_outdated")},
                             {"client", base::JsonValue::String(id.client)},
                             {"min_version", base::JsonValue::String(min.Required.String())},
                         }));
        // Returning here means next is never called for a refused client.
        return;
      }
      // Example: with supported 2.0.0 and required 1.0.0, ios 1.5.0 passes the refusal and gets
      // the header "2.0.0".
      if (id.version < min.Supported) {
        state->metrics.client_unsupported.Inc({"client", id.client});
        w.Header().Set("X-Vigilnest-Client-Unsupported", min.Supported.String());
      }
    }
    state->next(w, r);
  };
}

void recordAppRelease(VersionRecorder* recorder, const http::Request& r, const std::string& account_id) {
  if (recorder == nullptr) return;
  auto rel = clientReleaseOf(r);
  // Only the app clients are passed here; addons releases go through recordAgentRelease instead.
  if (!rel || (rel->client != "ios" && rel->client != "macos" && rel->client != "android")) return;
  recorder->Client(account_id, rel->client, rel->version.String());
}

void recordAgentRelease(VersionRecorder* recorder, const http::Request& r, const std::string& tenant_id,
                        const std::string& project, const std::string& source) {
  if (recorder == nullptr) return;
  auto rel = clientReleaseOf(r);
  if (!rel || rel->client != "addons") return;
  recorder->Agent(tenant_id, project, source, rel->version.String());
}

}  // namespace vn::compat
