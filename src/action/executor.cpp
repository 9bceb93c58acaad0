#include "action/executor.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "egress/redact.h"
#include "http/header_map.h"
#include "http/outbound.h"
#include "store/actions.h"

namespace vn::action {
namespace {

constexpr std::string_view kRedactedURL = "[redacted url]";
constexpr std::string_view kEllipsis = "/\xE2\x80\xA6";  // "/…"

// RFC 9110 token characters, the only ones a header name may hold.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "POST" as a failed request is named in stored errors: "Post".
std::string operationName(std::string_view method) {
  std::string op = base::LowerASCII(method);
  if (!op.empty()) op[0] = base::ToUpperASCII(op[0]);
  return op;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Every written form of the action's URL replaced by its host form.
std::string scrub(std::string text, std::string_view url) {
  if (url.empty()) return text;
  const std::string host = hostOnly(url);
  std::vector<std::string> forms{std::string(url), egress::queryEscape(url), egress::pathEscape(url)};
  if (auto parsed = boost::urls::parse_uri_reference(url)) {
    boost::urls::url u(*parsed);
    forms.emplace_back(u.buffer());
    if (std::optional<std::string> sent = egress::RequestURL(url)) forms.push_back(*sent);
    if (u.has_password()) {
      u.set_password("***");
      forms.emplace_back(u.buffer());
    }
  }
  for (const std::string& f : forms) {
    if (f.empty() || f == host) continue;
    replaceAll(text, f, host);
  }
  return text;
}

// Whether `body` is one JSON object or array: most targets read a body
// as JSON only when told so, and an action that stores no type of its own
// means the body it wrote.
bool isJSONDocument(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (body[first] != '{' && body[first] != '[')) return false;
  try {
    base::JsonValue v;
    const std::size_t used = base::ParseJSON(body, v);
    return body.substr(std::min(used, body.size())).find_first_not_of(" \t\r\n") == std::string_view::npos;
  } catch (const base::Error&) {
    return false;
  }
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  if (name.empty()) return std::string(name);
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::ToUpperASCII(c) : base::ToLowerASCII(c);
    upper = c == '-';
  }
  return out;
}

std::string hostOnly(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::string(kRedactedURL);
  const boost::urls::url_view& u = *parsed;
  std::string out = fmt::format("{}://{}", std::string_view(u.scheme()), std::string_view(u.encoded_host_and_port()));
  const std::string_view path = u.encoded_path();
  if ((!path.empty() && path != "/") || u.has_query() || u.has_fragment() || u.has_userinfo()) {
    out.append(kEllipsis);
  }
  return out;
}

std::string redactError(const base::Error* err, std::string_view url) {
  if (err == nullptr) return "";
  std::string text;
  if (const auto* req = err->As<http::RequestError>(); req != nullptr && req->Cause() != nullptr) {
    // Rebuilt from its parts: whatever context wrapped it may quote the URL.
    text = fmt::format("{} \"{}\": {}", operationName(req->Method()), hostOnly(req->URL()), req->Cause()->Message());
  } else {
    text = err->Message();
  }
  return scrub(std::move(text), url);
}

Executor::Executor(egress::ClientOptions options) : http_(std::move(options)) {
  http_.SetUserAgent(std::string(kUserAgent));
}

std::unique_ptr<Executor> Executor::WithOptions(egress::ClientOptions options) {
  options.timeout = kLongestRequest;
  return std::unique_ptr<Executor>(new Executor(std::move(options)));
}

std::unique_ptr<Executor> Executor::New(base::Duration connect_timeout) {
  egress::ClientOptions options;
  options.connect_timeout = connect_timeout;
  return WithOptions(std::move(options));
}

std::unique_ptr<Executor> Executor::NewLoopbackForTests(base::Duration connect_timeout) {
  egress::ClientOptions options;
  options.connect_timeout = connect_timeout;
  options.allow_loopback = true;
  return WithOptions(std::move(options));
}

Result Executor::ExecuteAction(const base::Context& parent, const store::DueActionExecution& due) const {
  Result result;
  auto parsed = boost::urls::parse_uri_reference(due.URL);
  if (!parsed) {
    result.error = base::Wrap(base::ExternalError(parsed.error().message()), "action: bad url").Clone();
    return result;
  }
  const std::string scheme = base::LowerASCII(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    result.error = base::Errorf("action: refusing scheme {}", base::Quote(scheme)).Clone();
    return result;
  }
  const base::Context ctx = due.TimeoutSeconds >= 1
                                ? base::Context::WithTimeout(parent, std::chrono::seconds(due.TimeoutSeconds))
                                : parent;
  http::HeaderMap headers;
  headers.Set("User-Agent", kUserAgent);
  for (const auto& [name, value] : due.Headers) headers.Set(canonicalHeaderName(name), value);
  if (!headers.Has("Content-Type") && isJSONDocument(due.Body)) headers.Set("Content-Type", "application/json");
  http::OutboundReply reply;
  try {
    reply = http_.Send(ctx, due.Method, due.URL, std::move(headers), due.Body, kPrefixBytes + kDrainBytes);
  } catch (const base::Error& e) {
    result.error = e.Clone();
    return result;
  }
  result.status = reply.status;
  const std::string shown = redactReply(reply.body, due);
  result.prefix = shown.substr(0, std::min(shown.size(), kPrefixBytes));
  if (reply.status < 200 || reply.status > 299) {
    result.error = base::Errorf("action: target returned {}", reply.status).Clone();
  }
  return result;
}

}  // namespace vn::action
