// Reading a postgres:// connection string into client library settings.
#include <libpq-fe.h>

#include <boost/url.hpp>
#include <cctype>
#include <memory>
#include <string>

#include "dialect/dialect_internal.h"
#include "dialect/postgres_internal.h"

namespace vn::dialect::internal {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kSearchPath = "search_path";
constexpr std::string_view kOptions = "options";
constexpr std::string_view kClientEncoding = "client_encoding";

// The server splits "options" on white space; a backslash keeps the next
// character, so blanks and backslashes inside a value are escaped.
std::string EscapeOption(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || std::isspace(static_cast<unsigned char>(c)) != 0) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct ConninfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

}  // namespace

std::optional<PgSettings> ParsePgSettings(std::string_view dsn) {
  auto parsed = urls::parse_uri_reference(dsn);
  if (!parsed) return std::nullopt;
  urls::url u(*parsed);
  PgSettings settings;
  bool search_path_seen = false;
  std::string kept;
  for (const QueryPiece& p : SplitQuery(u.encoded_query())) {
    if (p.valid && p.key == kSearchPath) {
      if (!search_path_seen) settings.search_path = p.value;
      search_path_seen = true;
      continue;
    }
    if (!kept.empty()) kept.push_back('&');
    kept.append(p.raw);
  }
  if (kept.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(kept);
  }
  char* errmsg = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(std::string(u.buffer()).c_str(), &errmsg));
  // The library's message may quote parts of the text, password included;
  // callers report their own fixed text.
  if (errmsg != nullptr) PQfreemem(errmsg);
  if (options == nullptr) return std::nullopt;
  bool has_encoding = false;
  bool has_options = false;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string value = o->val;
    if (o->keyword == kOptions) {
      has_options = true;
      if (!settings.search_path.empty()) {
        value += " -c " + std::string(kSearchPath) + "=" + EscapeOption(settings.search_path);
      }
    }
    if (o->keyword == kClientEncoding) has_encoding = true;
    settings.params.emplace_back(o->keyword, std::move(value));
  }
  if (!has_options && !settings.search_path.empty()) {
    settings.params.emplace_back(kOptions, "-c " + std::string(kSearchPath) + "=" + EscapeOption(settings.search_path));
  }
  // Text crosses as UTF-8 whatever the server's or the locale's default.
  if (!has_encoding) settings.params.emplace_back(kClientEncoding, "UTF8");
  return settings;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace vn::dialect::internal
