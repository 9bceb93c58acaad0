#include "valid/rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>

#include "base/format.h"

namespace vn::valid {
namespace {

struct Sentence {
  std::string_view rule;
  std::string_view text;  // appended to the field name
  bool with_param;
};

constexpr Sentence kSentences[] = {
    {"gt", " must be greater than ", true},
    {"lt", " must be less than ", true},
    {"max", " must be at most ", true},
    {"min", " must be at least ", true},
    {"gte", " must be >= ", true},
    {"lte", " must be <= ", true},
    {"email", " must be a valid email address", false},
    {"oneof", " must be one of: ", true},
    {"eqfield", " fails a comparison against another field", false},
    {"nefield", " fails a comparison against another field", false},
    {"gtfield", " fails a comparison against another field", false},
    {"gtefield", " fails a comparison against another field", false},
    {"ltfield", " fails a comparison against another field", false},
    {"ltefield", " fails a comparison against another field", false},
    {"numeric", " must be a number", false},
    {"httpurl", " must be an http or https URL", false},
    {"required", " is required", false},
    {"listenaddr", " must be a host:port listen address", false},
    {"printascii", " must be printable ASCII", false},
    {"hexadecimal", " must be hexadecimal", false},
    {"dataplaneurl", " must be an https URL with no credentials or fragment", false},
    {"hostname_port", " must be a host:port address", false},
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string FieldMessage(std::string_view field, std::string_view rule, std::string_view param) {
  for (const Sentence& s : kSentences) {
    if (s.rule != rule) continue;
    std::string out(field);
    out.append(s.text);
    if (s.with_param) out.append(param);
    return out;
  }
  if (rule == "valuesize") return fmt::format("{} must be at most {} bytes", field, param);
  if (rule == "bytelen") {
    auto dash = param.find('-');
    if (dash != std::string_view::npos && AllDigits(param.substr(0, dash)) && AllDigits(param.substr(dash + 1))) {
      return fmt::format("{} must be between {} and {} bytes", field, param.substr(0, dash), param.substr(dash + 1));
    }
    return fmt::format("{} has an invalid length", field);
  }
  if (param.empty()) return fmt::format("{} fails {}", field, base::Quote(rule));
  return fmt::format("{} fails {} ({})", field, base::Quote(rule), param);
}

bool IsHostName(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsIPAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  host.assign(h);
  port.assign(text.substr(colon + 1));
  return true;
}

bool IsListenAddr(std::string_view text) {
  std::string host, port;
  if (!SplitHostPort(text, host, port)) return false;
  if (!AllDigits(port) || port.size() > 5 || std::stoi(port) > 65535) return false;
  if (host.empty()) return true;
  return IsIPAddress(host) || IsHostName(host);
}

}  // namespace vn::valid
