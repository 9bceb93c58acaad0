#include "testing/engines.h"

#include <libpq-fe.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "base/random.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::testing {
namespace {

// Runs one statement on the server's maintenance database.
void AdminExec(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test postgres: " + msg);
  }
  PGresult* res = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  std::string msg = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("test postgres: " + sql + ": " + msg);
}

std::string WithDatabase(const std::string& url, const std::string& dbname) {
  boost::urls::url u = boost::urls::parse_uri(url).value();
  u.set_path("/" + dbname);
  return std::string(u.buffer());
}

}  // namespace

std::string TestPostgresURL() {
  const char* url = std::getenv("VIGILNEST_TEST_PG_URL");
  return url ? url : "";
}

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "sqlite" : "postgres";
}

void EngineTest::SetUp() {
  if (GetParam() == Engine::kSqlite) {
    data_dir_ = tmp_.Str() + "/data";
    std::filesystem::create_directories(data_dir_);
    dialect_ = dialect::NewSqliteDialect();
    return;
  }
  std::string base = TestPostgresURL();
  if (base.empty()) GTEST_SKIP() << "VIGILNEST_TEST_PG_URL is not set; PostgreSQL cases skipped";
  pg_database_ = "vntest_" + base::RandomHex(8);
  AdminExec(base, "CREATE DATABASE " + pg_database_);
  pg_url_ = WithDatabase(base, pg_database_);
  dialect_ = dialect::FromURL(pg_url_).dialect;
}

void EngineTest::TearDown() {
  if (!pg_database_.empty()) {
    try {
      AdminExec(TestPostgresURL(), "DROP DATABASE IF EXISTS " + pg_database_ + " WITH (FORCE)");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

SchemaColumns ReadSchema(dialect::Executor& db, const dialect::Dialect& dialect) {
  SchemaColumns out;
  dialect::Rows rows = dialect.Name() == "sqlite"
                           ? db.Query(
                                 "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
                                 "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid")
                           : db.Query(
                                 "SELECT table_name, column_name FROM information_schema.columns "
                                 "WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position");
  for (const auto& r : rows) out[r.Text(0)].push_back(r.Text(1));
  return out;
}

std::unique_ptr<dialect::Database> EngineTest::OpenDB(const std::string& name) const {
  return dialect_->Open(dialect_->DSN(data_dir_, name));
}

}  // namespace vn::testing
