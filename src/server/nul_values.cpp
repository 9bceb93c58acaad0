/*
 * Refuses NUL bytes in request values before a handler runs. refuseNUL writes the 400 for one
 * value. patternWildcards pulls the wildcard names out of a route pattern. refuseNULValues wraps a
 * handler so that each named path value is checked first. When the raw query holds a percent
 * escape, each decoded query name and value is checked next. The first value that holds the byte
 * ends the request with the refusal, and the wrapped handler is not called.
 */
#include "server/nul_values.h"

#include <utility>

#include "http/escape.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/validation.h"

namespace vn::server::internal {
namespace {

bool hasNUL(std::string_view value) { return value.find('\0') != std::string_view::npos; }

}  // namespace

bool refuseNUL(http::ResponseWriter& w, std::string_view field, std::string_view value) {
  if (!hasNUL(value)) return false;
  httpx::WriteInvalid(w, {{std::string(field), "excludes", std::string(field) + " must not contain a NUL byte"}});
  return true;
}

std::vector<std::string> patternWildcards(std::string_view pattern) {
  std::vector<std::string> out;
  // Each '{' starts a search for its '}'. An unclosed brace ends the scan, so "/a/{id" gives no
  // names. The next search starts just past the last '{', so "{a}{b}" gives "a" then "b".
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open + 1)) {
    const std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    // A rest wildcard's "..." is dropped, so "{path...}" yields "path", the name PathValue is
    // later asked with.
    if (name.ends_with("...")) name.remove_suffix(3);
    out.emplace_back(name);
  }
  return out;
}

http::Handler refuseNULValues(std::vector<std::string> wildcards, http::Handler next) {
  return [wildcards = std::move(wildcards), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    for (const std::string& name : wildcards) {
      if (refuseNUL(w, name, r.PathValue(name))) return;
    }
    // Only an escape can carry the byte in a query; most requests have
    // none, and their query is not decoded here.
    if (r.RawQuery().find('%') != std::string_view::npos) {
      for (const auto& [name, value] : http::ParseQuery(r.RawQuery())) {
        const bool in_name = hasNUL(name);
        // A NUL in a parameter's name is reported under the field "query", with the name as the
        // value checked. Otherwise the parameter's name is the field and its value is checked. For
        // example, "?x%00=1" answers for "query", and "?env=%00" answers for "env".
        if (refuseNUL(w, in_name ? "query" : name, in_name ? name : value)) return;
      }
    }
    next(w, r);
  };
}

}  // namespace vn::server::internal
