// Choosing the engine from a database URL, and showing URLs safely.
#include <boost/url.hpp>
#include <cctype>
#include <string>

#include "base/ascii.h"
#include "dialect/dialect_internal.h"

namespace vn::dialect {
namespace {

namespace urls = boost::urls;

const base::Error errInvalidSyntax = base::Error::Sentinel("invalid URL syntax");
const base::Error errBarePath =
    base::Error::Sentinel("a bare path is not a database URL; use sqlite:///absolute/path");
const base::Error errSqliteHost =
    base::Error::Sentinel("sqlite requires an empty host; use sqlite:///data instead of sqlite://data");
const base::Error errSqliteUserinfo =
    base::Error::Sentinel("sqlite requires an absolute path and no userinfo; use sqlite:///absolute/path");
const base::Error errSqlitePath = base::Error::Sentinel("sqlite requires a non-empty absolute directory path");
const base::Error errSqliteQuery = base::Error::Sentinel(
    "sqlite query strings and fragments are not supported; the dialect owns its pragmas");
const base::Error errSqliteDirChars = base::Error::Sentinel("sqlite directory paths cannot contain ?, #, or NUL");
const base::Error errPostgresHost = base::Error::Sentinel("postgres requires a host and no fragment");
const base::Error errUnknownScheme = base::Error::Sentinel(
    "unknown backend scheme; supported schemes are sqlite, postgres, and postgresql");

constexpr std::string_view kInvalidRedacted = "[invalid database URL]";
constexpr std::string_view kRedacted = "REDACTED";

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }


// A scheme followed by something that does not start with '/': nothing in
// it can be a host or a path.
bool IsOpaque(const urls::url_view& u) {
  return !u.scheme().empty() && !u.has_authority() && !u.encoded_path().empty() &&
         !u.encoded_path().starts_with('/');
}

bool HasHost(const urls::url_view& u) { return !u.encoded_host().empty() || u.has_port(); }

// Characters a SQLite file: connection string cannot carry through to the
// file name: ?, # and NUL end or break the name, and a %HH would be decoded a
// second time and name another directory.
void dsnCannotCarry(std::string_view path) {
  if (path.find_first_of(std::string_view("?#\0", 3)) != std::string_view::npos) throw errSqliteDirChars;
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] == '%' && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
      throw base::Errorf(
          "sqlite directory paths cannot contain a percent escape ({}): SQLite's file DSN decodes it again and "
          "would open a different directory",
          path.substr(i, 3));
    }
  }
}

Backend Choose(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) throw errInvalidSyntax;
  const urls::url_view& u = *parsed;
  std::string scheme = base::LowerASCII(u.scheme());
  if (scheme.empty()) throw errBarePath;
  if (scheme == "sqlite") {
    if (HasHost(u)) throw errSqliteHost;
    if (u.has_userinfo() || IsOpaque(u)) throw errSqliteUserinfo;
    std::string path = u.path();
    if (path.empty() || path.front() != '/') throw errSqlitePath;
    if (u.has_query() || text.find('#') != std::string_view::npos) throw errSqliteQuery;
    dsnCannotCarry(path);
    return Backend{NewSqliteDialect(), CleanPath(path)};
  }
  if (scheme == "postgres" || scheme == "postgresql") {
    if (IsOpaque(u) || !HasHost(u) || (u.has_fragment() && !u.fragment().empty())) throw errPostgresHost;
    urls::url normalized(u);
    normalized.set_scheme("postgres");
    // Only an empty fragment gets here; it carries nothing.
    normalized.remove_fragment();
    return Backend{internal::postgresFromURL(std::string(normalized.buffer())), ""};
  }
  throw errUnknownScheme;
}

}  // namespace

Backend FromURL(std::string_view url) {
  try {
    return Choose(url);
  } catch (const base::Error& e) {
    throw base::Wrapf(e, "database URL {}", RedactURL(url));
  }
}

std::string RedactURL(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed || parsed->scheme().empty() || IsOpaque(*parsed)) return std::string(kInvalidRedacted);
  urls::url u(*parsed);
  u.remove_fragment();
  if (u.has_userinfo()) u.set_userinfo(kRedacted);
  // The first password piece shows REDACTED, later ones go; every other
  // piece stays as written.
  std::string query;
  bool password_seen = false;
  for (const internal::QueryPiece& p : internal::SplitQuery(u.encoded_query())) {
    std::string_view piece = p.raw;
    // Matched on the key alone: a value that would not count as a setting
    // is still hidden.
    if (p.key == "password") {
      if (password_seen) continue;
      password_seen = true;
      piece = "password=REDACTED";
    }
    if (!query.empty()) query.push_back('&');
    query.append(piece);
  }
  if (query.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

}  // namespace vn::dialect
