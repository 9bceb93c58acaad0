#include "testing/engines.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/random.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::testing {
namespace {

// One connection to the server's maintenance database.
class AdminConn {
 public:
  explicit AdminConn(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("test postgres: " + msg);
    }
  }
  ~AdminConn() { PQfinish(conn_); }
  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  AdminConn(const AdminConn&) = delete;
  AdminConn& operator=(const AdminConn&) = delete;

  // Runs `sql`; true when it returned rows.
  bool Exec(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    bool rows = st == PGRES_TUPLES_OK && PQntuples(res) > 0;
    std::string msg = PQresultErrorMessage(res);
    PQclear(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error("test postgres: " + sql + ": " + msg);
    return rows;
  }

 private:
  PGconn* conn_;
};

// The server's maintenance database, over one connection the process keeps
// (locked while the caller holds it): a new backend with its password
// exchange costs about as much as the CREATE DATABASE itself, and each test
// case creates and drops one. A connection the server has closed is
// replaced; a child process (a death test) opens its own.
class KeptAdmin {
 public:
  explicit KeptAdmin(const std::string& url) : lock_(mu_) {
    if (conn_ && (conn_url_ != url || conn_pid_ != ::getpid() || !conn_->Ok())) {
      // In a child the parent's connection is not ours to close.
      if (conn_pid_ != ::getpid()) (void)conn_.release();
      conn_.reset();
    }
    if (!conn_) {
      conn_ = std::make_unique<AdminConn>(url);
      conn_url_ = url;
      conn_pid_ = ::getpid();
    }
  }
  AdminConn* operator->() { return conn_.get(); }

 private:
  static inline std::mutex mu_;
  static inline std::unique_ptr<AdminConn> conn_;
  static inline std::string conn_url_;
  static inline pid_t conn_pid_ = 0;
  std::lock_guard<std::mutex> lock_;
};

void AdminExec(const std::string& url, const std::string& sql) { KeptAdmin(url)->Exec(sql); }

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

namespace {

// The name of the server's template for `tmpl`, preparing it when the server
// has none yet. Test processes run side by side: an advisory lock makes one
// of them prepare it while the others wait, and the template appears under
// its name only once complete (prepared under a scratch name, then
// renamed), so a process that died half-way leaves nothing usable behind.
std::string EnsureTemplate(const std::string& base, const PostgresTemplate& tmpl) {
  static std::mutex mu;
  static std::set<std::string> ready;  // names this process has seen exist
  std::string hex = base::Sha256Hex(tmpl.key);
  std::string name = "vntest_tpl_" + hex.substr(0, 24);
  std::lock_guard<std::mutex> lock(mu);
  if (ready.count(name)) return name;
  // The kept connection: under ctest every case is a process of its own,
  // so a connection opened here would be one more per case.
  KeptAdmin admin(base);
  const std::string exists = "SELECT 1 FROM pg_database WHERE datname = '" + name + "'";
  if (!admin->Exec(exists)) {
    // The lock's key: the first 60 bits of the name's hash. The connection
    // outlives this call, so the lock is given back on every way out.
    std::string lock_key = std::to_string(std::stoll(hex.substr(0, 15), nullptr, 16));
    admin->Exec("SELECT pg_advisory_lock(" + lock_key + ")");
    struct Unlock {
      KeptAdmin& admin;
      const std::string& key;
      ~Unlock() {
        try {
          admin->Exec("SELECT pg_advisory_unlock(" + key + ")");
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    } unlock{admin, lock_key};
    if (!admin->Exec(exists)) {
      std::string scratch = "vntest_tplnew_" + base::RandomHex(8);
      admin->Exec("CREATE DATABASE " + scratch);
      try {
        tmpl.prepare(WithDatabase(base, scratch));
        admin->Exec("ALTER DATABASE " + scratch + " RENAME TO " + name);
      } catch (...) {
        try {
          admin->Exec("DROP DATABASE IF EXISTS " + scratch + " WITH (FORCE)");
        } catch (const std::exception& e) {
          // The preparation's error is the one to report; a scratch database
          // left behind only takes space on a throwaway server.
          ADD_FAILURE() << e.what();
        }
        throw;
      }
    }
  }
  ready.insert(name);
  return name;
}

}  // namespace

void EngineTest::SetUp() { setUp(nullptr); }

void EngineTest::SetUpFrom(const PostgresTemplate& tmpl) { setUp(&tmpl); }

void EngineTest::setUp(const PostgresTemplate* tmpl) {
  if (GetParam() == Engine::kSqlite) {
    data_dir_ = tmp_.Str() + "/data";
    std::filesystem::create_directories(data_dir_);
    dialect_ = dialect::NewSqliteDialect();
    return;
  }
  std::string base = TestPostgresURL();
  if (base.empty()) GTEST_SKIP() << "VIGILNEST_TEST_PG_URL is not set; PostgreSQL cases skipped";
  std::string from = tmpl ? " TEMPLATE " + EnsureTemplate(base, *tmpl) : "";
  pg_database_ = "vntest_" + base::RandomHex(8);
  AdminExec(base, "CREATE DATABASE " + pg_database_ + from);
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
