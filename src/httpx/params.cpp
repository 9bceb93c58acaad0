#include "httpx/params.h"

#include "http/request.h"
#include "valid/record.h"
#include "valid/reply.h"

namespace vn::httpx {

std::optional<std::string> BearerToken(const http::Request& r) {
  constexpr std::string_view kPrefix = "Bearer ";
  std::optional<std::string_view> h = r.Header().Get("Authorization");
  if (!h || h->size() <= kPrefix.size() || h->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(h->substr(kPrefix.size()));
}

std::optional<std::string> PathParam(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                                     std::string_view rule) {
  std::string value(r.PathValue(name));
  if (auto bad = valid::Var(name, value, rule)) {
    valid::WriteError(w, {*bad});
    return std::nullopt;
  }
  return value;
}

}  // namespace vn::httpx
