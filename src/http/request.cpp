#include "http/request.h"

#include <fmt/format.h>

#include "http/escape.h"

namespace vn::http {

Request::Request() : ctx_(base::Context::Background()) {}

Request::~Request() = default;

bool Request::SetTarget(std::string_view target) {
  std::string_view rest = target;
  std::string host;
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
  if (raw_path.empty()) raw_path = "/";
  auto path = PathUnescape(raw_path);
  if (!path) return false;
  target_.assign(target);
  raw_path_.assign(raw_path);
  path_ = std::move(*path);
  raw_query_.assign(raw_query);
  if (!host.empty()) host_ = std::move(host);
  query_parsed_ = false;
  query_.clear();
  return true;
}

void Request::ParseQueryOnce() const {
  if (query_parsed_) return;
  query_ = ParseQuery(raw_query_);
  query_parsed_ = true;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  ParseQueryOnce();
  for (const auto& [k, v] : query_) {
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
  remote_addr_ = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  remote_ip_ = std::move(ip);
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

}  // namespace vn::http
