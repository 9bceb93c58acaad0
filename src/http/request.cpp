/*
 * Parses a request target into raw path and query offsets, an unescaped path and an optional host,
 * and parses the query lazily. It also formats the remote address and keeps path values. A counted
 * Suspension stores its wake signals, deadline and continuation on the request, for the server
 * front to act on after the handler returns. An uncounted one blocks the calling thread until a
 * wake signal or the request's cancellation closes, or the deadline passes, then runs the
 * continuation in place.
 */
#include "http/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

#include "base/signal.h"
#include "http/escape.h"

namespace vn::http {

namespace {

// Blocks until one of `signals` closes or `deadline` passes. For requests
// without a server, whose suspension waits in place.
void WaitAny(const std::array<std::shared_ptr<base::Signal>, Request::kMaxWakes + 1>& signals,
             std::chrono::steady_clock::time_point deadline) {
  // One local signal gathers every wake: each watched signal closes it, so a single wait covers
  // them all.
  std::shared_ptr<base::Signal> any = base::Signal::Make();
  std::array<std::uint64_t, Request::kMaxWakes + 1> ids{};
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // The callback holds the shared signal only: it may run on another
    // thread just as this frame ends.
    if (signals[i] != nullptr) ids[i] = signals[i]->OnClose([any] { any->Close(); });
  }
  // time_point::max() means no deadline; the result of WaitUntil is ignored because the
  // continuation runs either way.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    any->Wait();
  } else {
    (void)any->WaitUntil(deadline);
  }
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // Callbacks are removed before returning; any that already fired only closed the shared
    // signal, which stays alive through its captured copies.
    if (signals[i] != nullptr) signals[i]->RemoveCallback(ids[i]);
  }
}

}  // namespace

void Request::Suspension::ResumeOn(ResponseWriter& w, std::initializer_list<std::shared_ptr<base::Signal>> wakes,
                                   std::chrono::steady_clock::time_point deadline, Resume then) {
  assert(request_ != nullptr && "ResumeOn on an empty suspension");
  // Clearing the pointer empties the suspension, so a second ResumeOn trips the assertion.
  Request& r = *std::exchange(request_, nullptr);
  const bool counted = std::exchange(counted_, false);
  auto waiting = std::make_unique<Waiting>();
  std::size_t n = 0;
  for (const std::shared_ptr<base::Signal>& signal : wakes) {
    // Null signals are skipped and take no slot.
    if (signal == nullptr) continue;
    assert(n < kMaxWakes && "too many wake signals");
    waiting->wakes[n++] = signal;
  }
  waiting->deadline = deadline;
  waiting->then = std::move(then);
  if (counted) {
    // The front takes it from here once the handler returns.
    r.waiting_ = std::move(waiting);
    return;
  }
  std::array<std::shared_ptr<base::Signal>, kMaxWakes + 1> watched;
  std::copy(waiting->wakes.begin(), waiting->wakes.end(), watched.begin());
  // The extra last slot holds the request's cancellation signal, so cancelling also ends the wait.
  watched[kMaxWakes] = r.Context().Cancelled();
  WaitAny(watched, deadline);
  waiting->then(w, r);
}

Request::Request() : ctx_(base::Context::Background()) {}

Request::~Request() = default;

bool Request::SetTarget(std::string_view target) {
  std::string_view rest = target;
  std::string host;
  // With "*", rest stays "*", which PathUnescape then receives as the path.
  if (target == "*") {
    rest = target;
  } else if (!target.empty() && target.front() == '/') {
    // origin-form
  } else {
    // absolute-form: scheme "://" authority [path]; a client talking to a
    // proxy sends it, and servers must accept it.
    std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : target.substr(0, sep)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                c == '.';
      if (!ok) return false;
    }
    std::string_view after = target.substr(sep + 3);
    std::size_t end = after.find_first_of("/?");
    host.assign(after.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  // An empty path, as from an absolute-form target with no path, becomes "/".
  if (raw_path.empty()) raw_path = "/";
  auto path = PathUnescape(raw_path);
  if (!path) return false;
  // Both views lie in `target` (or are the literal "/").
  const auto part = [&](std::string_view v) {
    // A view outside target, such as the literal "/", becomes a default Part.
    if (v.data() < target.data() || v.data() >= target.data() + target.size()) return Part{};
    // Offsets into target stay valid for target_, the copy assigned below.
    return Part{static_cast<std::uint32_t>(v.data() - target.data()), static_cast<std::uint32_t>(v.size())};
  };
  raw_path_ = part(raw_path);
  raw_query_ = part(raw_query);
  target_.assign(target);
  path_ = std::move(*path);
  // An origin-form target leaves any previously set host unchanged.
  if (!host.empty()) host_ = std::move(host);
  // A new target invalidates the cached query.
  query_parsed_ = false;
  query_.clear();
  return true;
}

void Request::ParseQueryOnce() const {
  if (query_parsed_) return;
  // The query is parsed on first use, and Query and QueryValues share the result.
  query_ = ParseQuery(RawQuery());
  query_parsed_ = true;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  ParseQueryOnce();
  for (const auto& [k, v] : query_) {
    // With duplicate keys the first match wins, while QueryValues returns every value.
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  ParseQueryOnce();
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

void Request::SetRemote(std::string ip, std::uint16_t port) {
  // An IPv6 literal contains colons, so it is bracketed to keep the port separable: ::1 with port
  // 80 gives [::1]:80.
  remote_addr_ = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  remote_ip_ = std::move(ip);
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  // An unknown name yields an empty view, which looks the same as an empty value.
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    // Setting an existing name replaces its value, keeping one entry per name.
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

}  // namespace vn::http
