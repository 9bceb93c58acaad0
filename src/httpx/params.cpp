#include "httpx/params.h"

#include <system_error>

#include "base/integer.h"
#include "http/request.h"
#include "httpx/validation.h"
#include "valid/record.h"

namespace vn::httpx {

std::optional<std::string> BearerToken(const http::Request& r) {
  constexpr std::string_view kPrefix = "Bearer ";
  std::optional<std::string_view> h = r.Header().Get("Authorization");
  if (!h || h->size() <= kPrefix.size() || h->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(h->substr(kPrefix.size()));
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  // ParseInteger takes a "-" but no "+"; one "+" is dropped first, and what
  // follows must then start with a digit, so "+-1" and "++1" stay refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  return base::ParseInteger<std::int64_t>(text);
}

std::optional<std::string> PathParam(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                                     std::string_view rule) {
  std::string value(r.PathValue(name));
  if (auto bad = valid::Var(name, value, rule)) {
    httpx::WriteInvalid(w, {*bad});
    return std::nullopt;
  }
  return value;
}

}  // namespace vn::httpx
