// The PostgreSQL connection: settings, value mapping, errors, bounds and
// lost connections. Server cases need VIGILNEST_TEST_PG_URL (scripts/
// with-postgres) and are skipped without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/context.h"
#include "base/random.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/driver_error.h"
#include "dialect/postgres_internal.h"
#include "dialect/statement_context.h"
#include "base/log.h"

namespace vn::dialect {
namespace {

using namespace std::chrono_literals;
using internal::Clock;
using internal::ParsePgSettings;
using internal::PgSettings;
using internal::StatementBounds;
using internal::WaitBounds;

// The value of `keyword` in `s`, or "<unset>".
std::string Param(const PgSettings& s, std::string_view keyword) {
  for (const auto& [k, v] : s.params) {
    if (k == keyword) return v;
  }
  return "<unset>";
}

struct SettingsCase {
  std::string dsn;
  std::string search_path;
  std::string options;
  std::string client_encoding;
};

TEST(PgSettingsTest, SearchPathBecomesARunTimeParameter) {
  const SettingsCase cases[] = {
      {"postgres://h/db", "", "<unset>", "UTF8"},
      {"postgres://h/db?search_path=control", "control", "-c search_path=control", "UTF8"},
      {"postgres://h/db?search_path=", "", "<unset>", "UTF8"},
      // The first value counts.
      {"postgres://h/db?search_path=first&sslmode=disable&search_path=second", "first", "-c search_path=first",
       "UTF8"},
      // Blanks and backslashes are escaped for the server's option splitting.
      {"postgres://h/db?search_path=a%20b%5Cc", "a b\\c", "-c search_path=a\\ b\\\\c", "UTF8"},
      // Options of the URL are kept, the search path follows them.
      {"postgres://h/db?options=-c%20statement_timeout%3D5s&search_path=vn_x", "vn_x",
       "-c statement_timeout=5s -c search_path=vn_x", "UTF8"},
      {"postgres://h/db?client_encoding=LATIN1", "", "<unset>", "LATIN1"},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    std::optional<PgSettings> s = ParsePgSettings(c.dsn);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->search_path, c.search_path);
    EXPECT_EQ(Param(*s, "options"), c.options);
    EXPECT_EQ(Param(*s, "client_encoding"), c.client_encoding);
    EXPECT_EQ(Param(*s, "search_path"), "<unset>");
    EXPECT_EQ(Param(*s, "host"), "h");
    EXPECT_EQ(Param(*s, "dbname"), "db");
  }
}

TEST(PgSettingsTest, ConnectionPiecesReachTheLibrary) {
  std::optional<PgSettings> s =
      ParsePgSettings("postgres://user:p%40ss@db.example:6543/app?sslmode=disable&search_path=control");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Param(*s, "user"), "user");
  EXPECT_EQ(Param(*s, "password"), "p@ss");
  EXPECT_EQ(Param(*s, "host"), "db.example");
  EXPECT_EQ(Param(*s, "port"), "6543");
  EXPECT_EQ(Param(*s, "dbname"), "app");
  EXPECT_EQ(Param(*s, "sslmode"), "disable");
}

TEST(PgSettingsTest, UnreadableSettingsAreRefused) {
  for (const char* dsn : {"postgres://h/db?nonsense=1", "postgres://h/db?sslmode", "http://h/db", "::"}) {
    SCOPED_TRACE(dsn);
    EXPECT_FALSE(ParsePgSettings(dsn).has_value());
  }
}

TEST(PgSettingsTest, QuoteIdentifier) {
  EXPECT_EQ(internal::QuoteIdentifier("control"), "\"control\"");
  EXPECT_EQ(internal::QuoteIdentifier("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
  EXPECT_EQ(internal::QuoteIdentifier(""), "\"\"");
}

TEST(PgSentinelsTest, Texts) {
  EXPECT_EQ(std::string(internal::ErrInvalidPostgresOpenConfig.what()),
            "dialect: invalid PostgreSQL connection configuration");
  EXPECT_EQ(std::string(internal::ErrTenantSchemaStillPresent.what()),
            "dialect: tenant schema still present after erase");
  EXPECT_EQ(std::string(internal::ErrStreamNameTooLong.what()), "dialect: notification stream name too long");
  EXPECT_EQ(std::string(internal::ErrConnectionAbandoned.what()),
            "dialect: postgres connection abandoned by an interrupted statement");
  EXPECT_EQ(std::string(internal::ErrCommitRolledBack.what()), "dialect: commit unexpectedly resulted in rollback");
  EXPECT_EQ(std::string(internal::ErrCopyNotSupported.what()), "dialect: COPY statements are not supported");
}

TEST(PgOpenTest, UnreadableConnectionStringIsRefusedWithoutThePassword) {
  auto pg = FromURL("postgres://u:hunter2@h/db").dialect;
  try {
    pg->Open("postgres://u:hunter2@h/db?nonsense=1");
    FAIL() << "opened";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(internal::ErrInvalidPostgresOpenConfig));
    EXPECT_EQ(std::string(e.what()),
              "dialect: postgres open database URL postgres://REDACTED@h/db: dialect: invalid PostgreSQL connection "
              "configuration");
  }
}

// A loopback port that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PgConnectTest, ConnectingEndsAtTheDeadline) {
  SilentServer server;
  std::optional<PgSettings> s =
      ParsePgSettings("postgres://u@127.0.0.1:" + std::to_string(server.port()) + "/db?sslmode=disable");
  ASSERT_TRUE(s.has_value());
  // The server never answers, so only the deadline can end the attempt.
  EXPECT_THROW_IS(internal::PgSession::Connect(*s, WaitBounds{Clock::now() + 200ms, -1}), base::ErrDeadlineExceeded);
  internal::Canceller cancel;
  cancel.Cancel();
  EXPECT_THROW_IS(internal::PgSession::Connect(*s, WaitBounds{std::nullopt, cancel.fd()}), base::ErrCanceled);
}

TEST(PgConnectTest, SleepUnlessCancelled) {
  internal::Canceller cancel;
  EXPECT_TRUE(internal::SleepUnlessCancelled(cancel.fd(), 10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  // false: the cancellation, not the end of the 30 s, ended the sleep.
  EXPECT_FALSE(internal::SleepUnlessCancelled(cancel.fd(), 30s));
  t.join();
  cancel.Cancel();  // idempotent
  EXPECT_TRUE(cancel.Cancelled());
  EXPECT_FALSE(internal::SleepUnlessCancelled(cancel.fd(), 30s));
}

// Cases that need the server: a fresh database per test.
class PostgresConnTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    vn::testing::EngineTest::SetUp();
    if (IsSkipped()) return;
    db_ = OpenDB("control");
    admin_ = OpenDB("admin");
  }

  // `url` with its user information replaced.
  static std::string WithUser(const std::string& url, const std::string& userinfo) {
    boost::urls::url u = boost::urls::parse_uri(url).value();
    u.set_encoded_userinfo(userinfo);
    return std::string(u.buffer());
  }

  static std::string PasswordOf(const std::string& url) {
    return std::string(boost::urls::parse_uri(url).value().password());
  }

  // Ends the server session `pid` and waits until it is gone.
  void Terminate(std::int64_t pid) {
    admin_->Exec("SELECT pg_terminate_backend(?)", {pid});
    EXPECT_TRUE(vn::testing::Eventually(
        [&] { return admin_->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ?", {pid}).Int(0) == 0; }))
        << "session " << pid << " still there";
  }

  std::int64_t Pid(Executor& e) { return e.QueryRow("SELECT pg_backend_pid()").Int(0); }

  std::unique_ptr<Database> db_;
  std::unique_ptr<Database> admin_;
};

TEST_P(PostgresConnTest, BooleanArrivesAsTheInteger1) {
  EXPECT_EQ(db_->QueryRow("SELECT CAST(? AS TEXT), CAST(? AS TEXT)", {true, false}).Text(0), "1");
  EXPECT_EQ(db_->QueryRow("SELECT CAST(? AS TEXT)", {false}).Text(0), "0");
  db_->Exec("CREATE TABLE flags (id INTEGER PRIMARY KEY, enabled INTEGER NOT NULL)");
  db_->Exec("INSERT INTO flags (id, enabled) VALUES (?, ?), (?, ?)", {1, true, 2, false});
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM flags WHERE enabled = 1").Int(0), 1);
  EXPECT_EQ(db_->QueryRow("SELECT enabled FROM flags WHERE id = 1").At(0), Value(1));
}

TEST_P(PostgresConnTest, ResultColumnsMapToValueTypes) {
  Row r = db_->QueryRow(
      "SELECT 1::int2 AS a, 2::int4 AS b, 3::int8 AS c, 26::oid AS o, 1.5::float4 AS d, 2.5::float8 AS e, "
      "3.25::numeric AS f, true AS g, false AS h, '\\x00ff'::bytea AS i, ''::bytea AS i0, 'x'::text AS j, "
      "'y'::varchar AS k, NULL AS l, 'Infinity'::float8 AS m, 'NaN'::float8 AS n, 1e400::numeric AS big, "
      "'{\"a\":1}'::jsonb AS js");
  EXPECT_EQ(r.At("a"), Value(1));
  EXPECT_EQ(r.At("b"), Value(2));
  EXPECT_EQ(r.At("c"), Value(3));
  EXPECT_EQ(r.At("o"), Value(26));
  EXPECT_EQ(r.At("d"), Value(1.5));
  EXPECT_EQ(r.At("e"), Value(2.5));
  EXPECT_EQ(r.At("f"), Value(3.25));
  EXPECT_EQ(r.At("g"), Value(1));
  EXPECT_EQ(r.At("h"), Value(0));
  EXPECT_EQ(r.At("i"), Value(Bytes{0, 255}));
  EXPECT_EQ(r.At("i0"), Value(Bytes{}));
  EXPECT_EQ(r.At("j"), Value("x"));
  EXPECT_EQ(r.At("k"), Value("y"));
  EXPECT_TRUE(r.IsNull("l"));
  EXPECT_EQ(r.At("m"), Value(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::isnan(r.At("n").double_value()));
  // A numeric past double's range stays readable, as text.
  EXPECT_EQ(r.At("big").type(), Value::Type::kText);
  EXPECT_EQ(r.Text("js"), "{\"a\": 1}");
  // SUM of bigints is numeric on the server; it still reads as an integer.
  EXPECT_EQ(db_->QueryRow("SELECT SUM(x) FROM (VALUES (1::int8), (2::int8)) AS t(x)").Int(0), 3);
}

TEST_P(PostgresConnTest, SpecialDoublesRoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  Row r = db_->QueryRow("SELECT CAST(? AS DOUBLE PRECISION), CAST(? AS DOUBLE PRECISION), CAST(? AS DOUBLE PRECISION), "
                        "CAST(? AS DOUBLE PRECISION)",
                        {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 5e-324});
  EXPECT_EQ(r.At(0), Value(inf));
  EXPECT_EQ(r.At(1), Value(-inf));
  EXPECT_TRUE(std::isnan(r.At(2).double_value()));
  EXPECT_EQ(r.At(3), Value(5e-324));
}

TEST_P(PostgresConnTest, TextWithANulByteIsRefusedNotCut) {
  db_->Exec("CREATE TABLE t (s TEXT)");
  try {
    db_->Exec("INSERT INTO t VALUES (?)", {std::string("a\0b", 3)});
    FAIL() << "stored a NUL";
  } catch (const base::Error& e) {
    const auto* d = e.As<DriverError>();
    ASSERT_NE(d, nullptr) << e.what();
    EXPECT_EQ(d->SqlState(), "22021") << e.what();
  }
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM t").Int(0), 0);
}

TEST_P(PostgresConnTest, SearchPathReachesTheServer) {
  EXPECT_EQ(db_->QueryRow("SHOW search_path").Text(0), "control");
  EXPECT_EQ(db_->QueryRow("SELECT current_schema()").Text(0), "control");
  db_->Exec("CREATE TABLE placed (x INTEGER)");
  EXPECT_EQ(admin_->QueryRow("SELECT table_schema FROM information_schema.tables WHERE table_name = 'placed'").Text(0),
            "control");
  // A backslash survives the server's option splitting.
  std::unique_ptr<Database> odd = OpenDB("odd\\name");
  EXPECT_EQ(odd->QueryRow("SELECT current_schema()").Text(0), "odd\\name");
  // An empty search path ensures no schema and leaves the server default.
  std::unique_ptr<Database> plain = Dialect()->Open(PostgresURL());
  EXPECT_EQ(plain->QueryRow("SELECT current_schema()").Text(0), "public");
}

TEST_P(PostgresConnTest, PlaceholdersAreRewrittenAroundQuotedText) {
  db_->Exec("CREATE FUNCTION ask() RETURNS text AS $body$ SELECT 'why?'::text $body$ LANGUAGE sql");
  Row r = db_->QueryRow("SELECT ask() || ? || '?' AS a, \"?\" FROM (SELECT ? AS \"?\") AS s -- a ? here\n", {"!", 5});
  EXPECT_EQ(r.Text("a"), "why?!?");
  EXPECT_EQ(r.Text("?"), "5");
  // $n written by hand is passed through.
  EXPECT_EQ(db_->QueryRow("SELECT CAST($1 AS TEXT)", {"as is"}).Text(0), "as is");
}

TEST_P(PostgresConnTest, AStatementIsPreparedOnceAndAnswersAfterASchemaChange) {
  db_->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER)");
  for (int i = 0; i < 3; ++i) db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"k" + std::to_string(i), i});
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM pg_prepared_statements WHERE statement LIKE 'INSERT INTO kv%'").Int(0),
            1);
  EXPECT_EQ(db_->QueryRow("SELECT * FROM kv WHERE k = ?", {"k1"}).size(), 2u);
  // A prepared "SELECT *" would no longer match the table's columns; the
  // statements are made afresh after the change.
  db_->Exec("ALTER TABLE kv ADD COLUMN note TEXT");
  Row r = db_->QueryRow("SELECT * FROM kv WHERE k = ?", {"k1"});
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r.Int("v"), 1);
  // Inside a transaction too: the first statement after a change runs
  // unprepared until the transaction ends.
  db_->Exec("ALTER TABLE kv ADD COLUMN more TEXT");
  {
    Tx tx = db_->Begin();
    EXPECT_EQ(tx.QueryRow("SELECT * FROM kv WHERE k = ?", {"k2"}).size(), 4u);
    tx.Commit();
  }
  EXPECT_EQ(db_->QueryRow("SELECT * FROM kv WHERE k = ?", {"k2"}).size(), 4u);
}

TEST_P(PostgresConnTest, OpenErrorNeverShowsThePassword) {
  const std::string password = PasswordOf(PostgresURL());
  ASSERT_FALSE(password.empty());
  const std::string wrong = "wrong-secret-pw";
  for (const std::string& url : {WithUser(PostgresURL(), "vigilnest:" + wrong),
                                 WithUser(PostgresURL(), "nobody:" + password)}) {
    auto d = FromURL(url).dialect;
    try {
      d->Open(d->DSN("", "control"));
      FAIL() << "opened with a wrong password";
    } catch (const base::Error& e) {
      std::string text = e.what();
      EXPECT_EQ(text.find(wrong), std::string::npos) << text;
      EXPECT_EQ(text.find(password), std::string::npos) << text;
      EXPECT_TRUE(text.starts_with("dialect: postgres open database URL postgres://REDACTED@127.0.0.1:")) << text;
      EXPECT_NE(e.As<DriverError>(), nullptr) << text;
    }
  }
  // Nothing listening (port 1): refused at once, still without the password.
  std::string gone = "postgres://u:" + wrong + "@127.0.0.1:1/db?sslmode=disable&password=" + wrong;
  auto d = FromURL(gone).dialect;
  std::string text = vn::testing::ErrorText([&] { d->Open(d->DSN("", "control")); });
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("dialect: postgres open database URL postgres://REDACTED@127.0.0.1:1/db?"))
      << text;
}

TEST_P(PostgresConnTest, SchemaMadeForARoleThatCannotCreateSchemas) {
  const std::string role = "vn_limited_" + base::RandomHex(4);
  const std::string password = base::RandomHex(8);
  admin_->Exec("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
  admin_->Exec("CREATE SCHEMA made_for_it AUTHORIZATION " + role);
  {
    auto d = FromURL(WithUser(PostgresURL(), role + ":" + password)).dialect;
    std::unique_ptr<Database> db = d->Open(d->DSN("", "made_for_it"));
    EXPECT_EQ(db->QueryRow("SELECT current_schema()").Text(0), "made_for_it");
    // A schema that does not exist: the create error is the answer.
    try {
      d->Open(d->DSN("", "not_there"));
      FAIL() << "opened";
    } catch (const base::Error& e) {
      const auto* de = e.As<DriverError>();
      ASSERT_NE(de, nullptr) << e.what();
      EXPECT_EQ(de->SqlState(), "42501") << e.what();
      EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
    }
  }
  admin_->Exec("DROP SCHEMA made_for_it CASCADE");
  admin_->Exec("DROP ROLE " + role);
}

TEST_P(PostgresConnTest, AConnectionTheServerEndedWhileIdleIsReplacedBeforeItsNextStatement) {
  // As after a server restart: every session of the handle ended while
  // idle, the writer's and the reader's.
  std::int64_t reader = 0;
  {
    ReadTx read = db_->BeginRead();
    reader = Pid(read);
  }
  const std::int64_t writer = Pid(*db_);
  Terminate(writer);
  Terminate(reader);
  EXPECT_EQ(db_->QueryRow("SELECT 1").Int(0), 1);
  EXPECT_NE(Pid(*db_), writer);
  {
    ReadTx read = db_->BeginRead();
    EXPECT_NE(Pid(read), reader);
    EXPECT_THROW(read.Exec("CREATE TABLE refused (x INTEGER)"), DriverError) << "a new reader still only reads";
  }
  Terminate(Pid(*db_));
  Tx tx = db_->Begin();
  EXPECT_EQ(tx.QueryRow("SELECT 1").Int(0), 1);
  tx.Commit();
}

TEST_P(PostgresConnTest, AConnectionLostInsideATransactionFailsItAsUnavailable) {
  {
    Tx tx = db_->Begin();
    Terminate(Pid(tx));
    try {
      tx.Exec("SELECT 1");
      FAIL() << "ran on a lost connection";
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.Is(ErrUnavailable)) << e.what();
      EXPECT_NE(e.As<DriverError>(), nullptr) << e.what();
    }
    EXPECT_THROW(tx.Exec("SELECT 1"), base::Error);
  }
  EXPECT_EQ(db_->QueryRow("SELECT 1").Int(0), 1);
  {
    Tx tx = db_->Begin();
    Terminate(Pid(tx));
    EXPECT_THROW_IS(tx.Commit(), ErrUnavailable);
  }
  EXPECT_EQ(db_->QueryRow("SELECT 1").Int(0), 1);
}

TEST_P(PostgresConnTest, AServerThatRefusesConnectionsIsUnavailableAndLoggedOncePerOutage) {
  // A role that may hold one connection: the server refuses it a second
  // ("too many connections"), as a full connection table refuses anyone.
  const std::string role = "vn_one_" + base::RandomHex(4);
  const std::string password = base::RandomHex(8);
  admin_->Exec("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "' CONNECTION LIMIT 1");
  auto d = FromURL(WithUser(PostgresURL(), role + ":" + password)).dialect;
  std::unique_ptr<Database> first = d->Open(d->DSN("", "public"));
  vn::testing::LogCapture logs;
  auto count = [&](std::string_view text) {
    int n = 0;
    for (const std::string& line : logs.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    ConnectionWaitContext waits(base::Context::Background());
    try {
      d->Open(d->DSN("", "public"));
      FAIL() << "a second connection was allowed";
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.Is(ErrUnavailable)) << e.what();
      const auto* driver = e.As<DriverError>();
      ASSERT_NE(driver, nullptr) << e.what();
    }
    EXPECT_TRUE(waits.FoundUnavailable());
    base::Log("a request's own line about it");
  }
  // Nothing listens on port 1: refused at once, the same outage.
  auto gone = FromURL("postgres://u@127.0.0.1:1/db?sslmode=disable").dialect;
  EXPECT_THROW_IS(gone->Open(gone->DSN("", "control")), ErrUnavailable);
  EXPECT_EQ(count("vigilnest: WARNING database unavailable ("), 1) << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(count("a request's own line"), 0) << "held back: the outage is the one line";
  EXPECT_EQ(count("database available again"), 0);

  first->Close();
  std::unique_ptr<Database> again = d->Open(d->DSN("", "public"));
  EXPECT_EQ(again->QueryRow("SELECT 1").Int(0), 1);
  EXPECT_EQ(count("vigilnest: database available again after "), 1) << ::testing::PrintToString(logs.Lines());
  again->Close();
  admin_->Exec("DROP ROLE " + role);
}

TEST_P(PostgresConnTest, StatementsEndAtTheirBounds) {
  {
    StatementBounds within(WaitBounds{Clock::now() + 200ms, -1});
    EXPECT_THROW_IS(db_->Exec("SELECT pg_sleep(5)"), base::ErrDeadlineExceeded);
  }
  EXPECT_EQ(db_->QueryRow("SELECT 1").Int(0), 1);
  {
    Tx tx = db_->Begin();
    {
      StatementBounds within(WaitBounds{Clock::now() + 200ms, -1});
      EXPECT_THROW_IS(tx.Exec("SELECT pg_sleep(5)"), base::ErrDeadlineExceeded);
    }
    EXPECT_THROW_IS(tx.Exec("SELECT 1"), internal::ErrConnectionAbandoned);
  }
  EXPECT_EQ(db_->QueryRow("SELECT 1").Int(0), 1);
  internal::Canceller cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  {
    StatementBounds within(WaitBounds{std::nullopt, cancel.fd()});
    EXPECT_THROW_IS(db_->Exec("SELECT pg_sleep(5)"), base::ErrCanceled);
  }
  canceller.join();
  EXPECT_EQ(db_->QueryRow("SELECT 1").Int(0), 1);
}

TEST_P(PostgresConnTest, ScriptsOutsideATransactionAreAllOrNothingToo) {
  db_->Exec("CREATE TABLE s (x INTEGER)");
  EXPECT_THROW(db_->Exec("INSERT INTO s VALUES (1); INSERT INTO missing VALUES (2)"), DriverError);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM s").Int(0), 0);
  // Several statements cannot take parameters.
  EXPECT_THROW(db_->Exec("INSERT INTO s VALUES (?); INSERT INTO s VALUES (?)", {1, 2}), DriverError);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM s").Int(0), 0);
}

TEST_P(PostgresConnTest, CopyIsRefusedAndTheHandleRecovers) {
  db_->Exec("CREATE TABLE c (x INTEGER)");
  EXPECT_THROW_IS(db_->Exec("COPY c FROM STDIN"), internal::ErrCopyNotSupported);
  EXPECT_THROW_IS(db_->Query("COPY c TO STDOUT"), internal::ErrCopyNotSupported);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM c").Int(0), 0);
}

TEST_P(PostgresConnTest, CommitOfAnAbortedTransactionFails) {
  db_->Exec("CREATE TABLE kv (k TEXT PRIMARY KEY)");
  Tx tx = db_->Begin();
  tx.Exec("INSERT INTO kv VALUES ('a')");
  EXPECT_THROW(tx.Exec("INSERT INTO kv VALUES ('a')"), DriverError);
  EXPECT_THROW_IS(tx.Commit(), internal::ErrCommitRolledBack);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM kv").Int(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresConnTest, ::testing::Values(vn::testing::Engine::kPostgres),
                         vn::testing::EngineName);

}  // namespace
}  // namespace vn::dialect
