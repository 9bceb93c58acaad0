// The two-engine database fixture: every storage test runs once on SQLite
// (files in a temp dir) and once on PostgreSQL (a fresh database on the
// server named by VIGILNEST_TEST_PG_URL, dropped afterwards).
//
//   class LedgerTest : public vn::testing::EngineTest {};
//   TEST_P(LedgerTest, Works) { auto db = OpenDB("control"); ... }
//   VN_INSTANTIATE_ENGINES(LedgerTest);
//
// Without VIGILNEST_TEST_PG_URL the PostgreSQL cases are skipped with a
// message saying so. Thread-safety: one test thread; OpenDB handles may be
// shared with threads the test starts.
#pragma once

#include <gtest/gtest.h>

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

std::string EngineName(const ::testing::TestParamInfo<Engine>& info);

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;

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
