#include <libpq-fe.h>

#include <boost/url.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "dialect/dialect_internal.h"

namespace vn::dialect {
namespace internal {
namespace {

namespace urls = boost::urls;

// Schema names are cut to PostgreSQL's identifier limit.
constexpr std::size_t kMaxIdentifier = 63;
constexpr std::string_view kTenantSchemaPrefix = "vn_";
constexpr std::string_view kTenantDatabaseName = "vigilnest";

const base::Error errPostgresNotBuilt = base::Error::Sentinel("dialect: postgres engine not built yet");

class postgresDialect final : public Dialect {
 public:
  explicit postgresDialect(std::string url) : url_(std::move(url)) {}

  std::string DSN(std::string_view data_dir, std::string_view name) const override {
    std::string_view search_path =
        name == kTenantDatabaseName && data_dir.starts_with(kTenantSchemaPrefix) ? data_dir : name;
    urls::url u(*urls::parse_uri_reference(url_));
    // Keys sorted, each key's values in their order; an earlier search_path
    // is replaced; pieces that do not decode are dropped.
    std::map<std::string, std::vector<std::string>> query;
    for (QueryPiece& p : SplitQuery(u.encoded_query())) {
      if (p.valid) query[std::move(p.key)].push_back(std::move(p.value));
    }
    query["search_path"] = {std::string(search_path)};
    std::string encoded;
    for (const auto& [key, values] : query) {
      for (const std::string& value : values) {
        if (!encoded.empty()) encoded.push_back('&');
        encoded += QueryEscape(key) + "=" + QueryEscape(value);
      }
    }
    u.set_encoded_query(encoded);
    return std::string(u.buffer());
  }

  void DropTenant(std::string_view, std::string_view) const override { throw errPostgresNotBuilt; }

  bool HasColumn(Executor&, std::string_view, std::string_view) const override { throw errPostgresNotBuilt; }

  bool IsUniqueViolation(const base::Error*) const override { throw errPostgresNotBuilt; }

  void LockRow(Tx&, std::string_view, std::string_view, const Value&) const override { throw errPostgresNotBuilt; }

  std::string_view Name() const override { return "postgres"; }

  std::unique_ptr<Database> Open(std::string_view) const override { throw errPostgresNotBuilt; }

  std::unique_ptr<TenantScope> OpenTenant(std::string_view, std::string_view) const override {
    throw errPostgresNotBuilt;
  }

  std::string Rebind(std::string_view query) const override { return rebind(query); }

  void Snapshot(Database&, std::string_view) const override { throw ErrBackupNotOwnedByDaemon; }

  bool SupportsReturning() const override { return true; }

  std::string TenantDir(std::string_view, std::string_view tenant_id) const override {
    std::string schema = std::string(kTenantSchemaPrefix) + base::Sha256Hex(tenant_id);
    schema.resize(kMaxIdentifier);
    return schema;
  }

  bool TransactionalDDL() const override { return true; }

 private:
  const std::string url_;  // scheme "postgres"; parses as a URL
};

}  // namespace

std::shared_ptr<const Dialect> postgresFromURL(std::string url) {
  // search_path is a run-time parameter, not a client library setting, and
  // DSN replaces it anyway; the library is asked about everything else.
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) throw ErrInvalidPostgresConfig;
  urls::url settings(*parsed);
  std::string kept;
  for (const QueryPiece& p : SplitQuery(settings.encoded_query())) {
    if (p.valid && p.key == "search_path") continue;
    if (!kept.empty()) kept.push_back('&');
    kept.append(p.raw);
  }
  if (kept.empty()) {
    settings.remove_query();
  } else {
    settings.set_encoded_query(kept);
  }
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(settings.buffer()).c_str(), &errmsg);
  // The library's message may quote parts of the URL, password included, so
  // only the fixed text is reported.
  if (errmsg != nullptr) PQfreemem(errmsg);
  if (options == nullptr) throw ErrInvalidPostgresConfig;
  PQconninfoFree(options);
  return std::make_shared<postgresDialect>(std::move(url));
}

}  // namespace internal
}  // namespace vn::dialect
