// The two-engine database fixture: every storage test runs once on SQLite
// (files in a temp dir) and once on PostgreSQL (a fresh database on the
// server named by VIGILNEST_TEST_PG_URL, dropped afterwards).
//
//   class LedgerTest : public vn::testing::EngineTest {};
//   TEST_P(LedgerTest, Works) { auto db = OpenDB("control"); ... }
//   VN_INSTANTIATE_ENGINES(LedgerTest);
//
// A fixture whose every test starts by preparing the database the same way
// (migrating the control schema) calls SetUpFrom(template) instead of
// SetUp(): on PostgreSQL its database is then cloned from a database
// prepared once per server (CREATE DATABASE ... TEMPLATE), which is far
// cheaper than preparing each one; on SQLite nothing changes.
//
// Without VIGILNEST_TEST_PG_URL the PostgreSQL cases are skipped with a
// message saying so. Thread-safety: one test thread; OpenDB handles may be
// shared with threads the test starts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vn::dialect {
class Database;
class Dialect;
class Executor;
}  // namespace vn::dialect

namespace vn::testing {

enum class Engine { kSqlite, kPostgres };

// How to prepare the PostgreSQL database that a fixture's test databases are
// cloned from.
struct PostgresTemplate {
  // Names what the template holds: a different preparation needs a
  // different key (the migration texts it applies, for instance), so a
  // long-lived test server never hands out a stale template.
  std::string key;
  // Fills the template, given its URL; every connection it opens must be
  // closed when it returns.
  std::function<void(const std::string& url)> prepare;
};

std::string EngineName(const ::testing::TestParamInfo<Engine>& info);

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // SetUp, with the PostgreSQL database cloned from `tmpl` (prepared first
  // when this server has none for its key yet). Throws what the
  // preparation throws.
  void SetUpFrom(const PostgresTemplate& tmpl);

  // The dialect under test.
  const std::shared_ptr<const dialect::Dialect>& Dialect() const { return dialect_; }
  // The data directory to pass to DSN and OpenWith: a temp dir on SQLite,
  // empty on PostgreSQL.
  const std::string& DataDir() const { return data_dir_; }
  // Where tenant stores live: "<temp>/tenants" on SQLite (ignored by the
  // PostgreSQL dialect).
  std::string TenantsRoot() const { return tmp_.Str() + "/tenants"; }
  // A scratch directory that exists on both engines (for backups, files).
  const TempDir& Scratch() const { return tmp_; }
  // Opens the database `name` ("control", a schema or file name).
  std::unique_ptr<dialect::Database> OpenDB(const std::string& name) const;
  bool IsPostgres() const { return GetParam() == Engine::kPostgres; }
  // The PostgreSQL URL of this test's own database (empty on SQLite).
  const std::string& PostgresURL() const { return pg_url_; }

 private:
  TempDir tmp_;
  std::shared_ptr<const dialect::Dialect> dialect_;
  std::string data_dir_;
  std::string pg_url_;
  std::string pg_database_;  // dropped in TearDown
  void setUp(const PostgresTemplate* tmpl);
};

// The base URL of the test server, or empty when PostgreSQL tests are off.
std::string TestPostgresURL();

// Every table of the database's current schema (SQLite: the file) with its
// columns in declaration order, for comparing what migrations built.
using SchemaColumns = std::map<std::string, std::vector<std::string>>;
SchemaColumns ReadSchema(dialect::Executor& db, const dialect::Dialect& dialect);

}  // namespace vn::testing

#define VN_INSTANTIATE_ENGINES(Suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                         \
                           ::testing::Values(::vn::testing::Engine::kSqlite,                        \
                                             ::vn::testing::Engine::kPostgres),                     \
                           ::vn::testing::EngineName)
