/*
 * Talks to the GitHub and GitLab issue APIs and reads issue and merge-request web addresses. Each
 * Client call builds a JSON payload in its provider's form, takes its path from repoPath and hands
 * both to send. send adds the base URL and the auth headers, passes the request to the Transport,
 * and turns failures and statuses into the sentinels or the typed errors. Answers are then read
 * through answerObject and the member helpers. ParseLink trims an address, parses it as a URI and
 * matches its path segments first against the GitHub shape, then against the GitLab one, and
 * issueErrorText maps the errors back to sentences.
 */
#include "tracker/client.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <utility>

#include "base/ascii.h"
#include "base/integer.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "egress/client.h"
#include "http/outbound.h"
#include "store/issue_trackers.h"

namespace vn::tracker {

const base::Error ErrUnauthorized = base::Error::Sentinel("issues: the token was refused");
const base::Error ErrNotFound = base::Error::Sentinel("issues: repository or issue not found");

// Uses the transport error's text as its own and a clone of it as the cause, so Is still matches
// the transport's original sentinel while As<TransportError> shows that no answer came.
TransportError::TransportError(const base::Error& cause) : base::Error(cause.Message(), cause.Clone()) {}

// The text names the method and the API path but never the base URL; a 422 on Create reads
// "issues: POST /repos/team/api/issues: HTTP 422".
StatusError::StatusError(std::string_view method, std::string_view path, int status)
    : base::Error(fmt::format("issues: {} {}: HTTP {}", method, path, status)), status_(status) {}

namespace {

class GuardedTransport final : public Transport {
 public:
  explicit GuardedTransport(egress::ClientOptions options) : client_(std::move(options)) {}
  // Forwards every argument unchanged to the egress client; Send is const, so one transport can
  // serve many Clients.
  http::OutboundReply Send(const base::Context& ctx, std::string_view method, std::string_view url,
                           http::HeaderMap headers, std::string_view body, std::size_t limit) const override {
    return client_.Send(ctx, method, url, std::move(headers), body, limit);
  }

 private:
  egress::Client client_;
};

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A decimal number above zero, whole text only.
std::optional<std::int64_t> positive(std::string_view s) {
  std::optional<std::int64_t> n = base::ParseInteger<std::int64_t>(s);
  // Zero and negatives are refused along with unparsable text, so "/issues/0" and "/issues/3x"
  // both yield no Link.
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// Strips outer slashes, then splits on '/'; "/group/sub/app/-/issues/3/" gives six segments, a
// doubled inner slash keeps an empty one, and an empty path gives none.
std::vector<std::string_view> splitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Joins parts[from, to) with '/'; over team, api, issues, 3, join(seg, 0, 2) gives "team/api".
std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::unique_ptr<Transport> NewGuardedTransport(egress::ClientOptions options) {
  return std::make_unique<GuardedTransport>(std::move(options));
}

// Works byte by byte: letters, digits, "-._~", the sub-delimiters, ':' and '@' stay as they are,
// and every other byte becomes %XX in upper-case hex, so '/' becomes "%2F" and '%' becomes "%25".
std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == ':' || c == '@' || c == '!' || c == '$' ||
                      c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
                      c == ';' || c == '=';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// GitLab takes the whole path as one escaped segment ("group/sub/app" becomes
// "group%2Fsub%2Fapp"); GitHub splits at the first slash and escapes each side on its own, so a
// later slash is escaped and a Repo with no slash leaves the name empty.
std::string Client::repoPath() const {
  if (gitlab()) return "/api/v4/projects/" + PathSegmentEscape(tracker_.Repo);
  const std::string_view repo = tracker_.Repo;
  const std::size_t slash = repo.find('/');
  const std::string_view owner = repo.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : repo.substr(slash + 1);
  return "/repos/" + PathSegmentEscape(owner) + "/" + PathSegmentEscape(rest);
}

void Client::send(const base::Context& ctx, std::string_view method, const std::string& path,
                  const std::string* body, std::string* answer) const {
  // An empty base, or one made only of slashes, falls back to the provider's public root; a base
  // with its own path, such as ".../api/v3", keeps it.
  std::string base = trimSlashes(tracker_.BaseURL);
  if (base.empty()) base = std::string(gitlab() ? kGitLabWeb : kGitHubAPI);
  http::HeaderMap headers;
  headers.Set("Content-Type", "application/json");
  headers.Set("User-Agent", "vigilnest");
  // GitLab takes the token in PRIVATE-TOKEN, while GitHub takes a bearer token plus its media-type
  // and API-version headers.
  if (gitlab()) {
    headers.Set("PRIVATE-TOKEN", tracker_.Token);
  } else {
    headers.Set("Authorization", "Bearer " + tracker_.Token);
    headers.Set("Accept", "application/vnd.github+json");
    headers.Set("X-GitHub-Api-Version", "2022-11-28");
  }
  http::OutboundReply reply;
  try {
    reply = transport_->Send(ctx, method, base + path, std::move(headers), body ? *body : std::string_view(),
                             kMaxAnswerBytes);
  } catch (const base::Error& e) {
    throw TransportError(e);
  }
  // A refused token is told apart before a missing repository: GitHub
  // answers 404 for a private repository the token cannot see only after
  // the token itself was accepted.
  if (reply.status == 401 || reply.status == 403) throw ErrUnauthorized;
  if (reply.status == 404) throw ErrNotFound;
  // Any other status outside 200..299 is a StatusError, redirects included, since the transport
  // answers them instead of following them.
  if (reply.status < 200 || reply.status > 299) {
    throw StatusError(method, path, reply.status);
  }
  // The body is handed out only on success; Comment, Close and Reopen pass null.
  if (answer != nullptr) *answer = std::move(reply.body);
}

namespace {

// The members of an answer object; a body that is not a JSON object is the
// reader's error (or a type error).
base::JsonValue answerObject(const std::string& body) {
  // Text that is not JSON fails in the reader, and an array or scalar is a type error, so "{}"
  // passes with every member absent.
  base::JsonValue doc = base::ParseJSONDocument(body);
  if (doc.kind() != base::JsonValue::Kind::kObject) throw base::WithDetail(base::ErrJSONType, "answer object");
  return doc;
}

std::int64_t intMember(const base::JsonValue& doc, std::string_view key) {
  const base::JsonValue* v = doc.Find(key);
  // Absent or null gives 0; a non-number, or a number whose text ParseInteger rejects, throws a
  // type error naming the key.
  if (v == nullptr || v->IsNull()) return 0;
  if (v->kind() != base::JsonValue::Kind::kNumber) throw base::WithDetail(base::ErrJSONType, key);
  std::optional<std::int64_t> n = base::ParseInteger<std::int64_t>(v->Text());
  if (!n) throw base::WithDetail(base::ErrJSONType, key);
  return *n;
}

std::string stringMember(const base::JsonValue& doc, std::string_view key) {
  const base::JsonValue* v = doc.Find(key);
  if (v == nullptr || v->IsNull()) return "";
  if (v->kind() != base::JsonValue::Kind::kString) throw base::WithDetail(base::ErrJSONType, key);
  return std::string(v->Text());
}

std::string encode(const base::JsonValue& v) { return base::EncodeJSON(v, base::JsonForm::kStored); }

}  // namespace

bool Client::Repository(const base::Context& ctx) const {
  std::string body;
  send(ctx, "GET", repoPath(), nullptr, &body);
  const base::JsonValue doc = answerObject(body);
  // Only "public" counts on GitLab; "internal", "private" and an absent field all give false.
  if (gitlab()) return stringMember(doc, "visibility") == "public";
  const base::JsonValue* priv = doc.Find("private");
  // GitHub is read the other way round: an absent or null "private" counts as public, and a
  // non-boolean throws.
  if (priv == nullptr || priv->IsNull()) return true;
  if (priv->kind() != base::JsonValue::Kind::kBool) throw base::WithDetail(base::ErrJSONType, "private");
  return !priv->BoolValue();
}

CreatedIssue Client::Create(const base::Context& ctx, std::string_view title, std::string_view body,
                            const std::vector<std::string>& labels) const {
  base::JsonValue req = base::JsonValue::Map();
  req.Add("title", base::JsonValue::String(title));
  // GitLab always sends labels, as one comma-joined string that is empty when there are none;
  // GitHub sends a labels array only when there is at least one.
  if (gitlab()) {
    req.Add("description", base::JsonValue::String(body));
    std::string joined;
    for (const std::string& l : labels) {
      if (!joined.empty()) joined += ',';
      joined += l;
    }
    req.Add("labels", base::JsonValue::String(joined));
  } else {
    req.Add("body", base::JsonValue::String(body));
    if (!labels.empty()) {
      base::JsonValue list = base::JsonValue::Array();
      for (const std::string& l : labels) list.Push(base::JsonValue::String(l));
      req.Add("labels", std::move(list));
    }
  }
  const std::string payload = encode(req);
  std::string answer;
  send(ctx, "POST", repoPath() + "/issues", &payload, &answer);
  const base::JsonValue doc = answerObject(answer);
  CreatedIssue out;
  // Absent members leave Number at 0 and URL empty, as intMember and stringMember answer.
  out.Number = intMember(doc, gitlab() ? "iid" : "number");
  out.URL = stringMember(doc, gitlab() ? "web_url" : "html_url");
  return out;
}

void Client::Comment(const base::Context& ctx, std::int64_t number, std::string_view body) const {
  const std::string payload = encode(base::JsonValue::Map({{"body", base::JsonValue::String(body)}}));
  send(ctx, "POST", fmt::format("{}/issues/{}/{}", repoPath(), number, gitlab() ? "notes" : "comments"), &payload,
       nullptr);
}

// GitLab's close is a PUT with no reason, so not_planned matters only on GitHub, whose PATCH sends
// "not_planned" or "completed".
void Client::Close(const base::Context& ctx, std::int64_t number, bool not_planned) const {
  base::JsonValue req = base::JsonValue::Map();
  if (gitlab()) {
    req.Add("state_event", base::JsonValue::String("close"));
  } else {
    req.Add("state", base::JsonValue::String("closed"));
    req.Add("state_reason", base::JsonValue::String(not_planned ? "not_planned" : "completed"));
  }
  const std::string payload = encode(req);
  send(ctx, gitlab() ? "PUT" : "PATCH", fmt::format("{}/issues/{}", repoPath(), number), &payload, nullptr);
}

void Client::Reopen(const base::Context& ctx, std::int64_t number) const {
  const std::string payload =
      encode(gitlab() ? base::JsonValue::Map({{"state_event", base::JsonValue::String("reopen")}})
                      : base::JsonValue::Map({{"state", base::JsonValue::String("open")}}));
  send(ctx, gitlab() ? "PUT" : "PATCH", fmt::format("{}/issues/{}", repoPath(), number), &payload, nullptr);
}

// Blanks and line breaks are trimmed at both ends, the scheme is compared in lower case, and only
// the path is read, so a query or fragment is ignored.
std::optional<Link> ParseLink(std::string_view address) {
  while (!address.empty() && (address.front() == ' ' || address.front() == '\t' || address.front() == '\n' ||
                              address.front() == '\r')) {
    address.remove_prefix(1);
  }
  while (!address.empty() && (address.back() == ' ' || address.back() == '\t' || address.back() == '\n' ||
                              address.back() == '\r')) {
    address.remove_suffix(1);
  }
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view u = *parsed;
  const std::string scheme = base::LowerASCII(u.scheme());
  if (scheme != "https" || u.encoded_host().empty() || u.has_userinfo()) return std::nullopt;
  const std::string path(u.encoded_path());
  // The GitHub test compares host and port exactly, so "GitHub.com" and "github.com:443" are not
  // GitHub, and it needs exactly four segments.
  const std::vector<std::string_view> seg = splitPath(path);

  // The GitHub shape is decided on its host and shape alone: an address
  // that has both but a bad number is not read as a GitLab one.
  if (u.encoded_host_and_port() == "github.com" && seg.size() == 4 && (seg[2] == "issues" || seg[2] == "pull")) {
    std::optional<std::int64_t> n = positive(seg[3]);
    if (!n) return std::nullopt;
    return Link{"github", join(seg, 0, 2), seg[2] == "pull" ? "pull" : "issue", *n};
  }
  // The size test passes only for i = size - 3, so this checks that the third segment from the end
  // is "-".
  for (std::size_t i = 0; i + 2 < seg.size(); ++i) {
    if (seg[i] != "-" || (seg[i + 1] != "issues" && seg[i + 1] != "merge_requests") || seg.size() != i + 3) {
      continue;
    }
    std::optional<std::int64_t> n = positive(seg[i + 2]);
    // At least two segments must stand before "-", so "/app/-/issues/3" is refused; merge_requests
    // becomes the "pull" kind.
    if (!n || i < 2) return std::nullopt;
    return Link{"gitlab", join(seg, 0, i), seg[i + 1] == "merge_requests" ? "pull" : "issue", *n};
  }
  return std::nullopt;
}

// Is also matches through a Wrap, so a wrapped ErrNotFound still gets its sentence; an error of no
// known kind gets the generic one.
std::string issueErrorText(const base::Error& err) {
  if (err.Is(ErrUnauthorized)) return "the provider refused the token (401/403)";
  if (err.Is(ErrNotFound)) return "the repository or issue was not found (404)";
  if (err.Is(store::ErrIssueTrackerNotFound)) return "the tracker was deleted";
  if (err.As<TransportError>() != nullptr) return "the provider could not be reached";
  if (const StatusError* s = err.As<StatusError>()) return fmt::format("the provider answered HTTP {}", s->Status());
  return "the call failed";
}

}  // namespace vn::tracker
