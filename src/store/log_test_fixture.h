// A tenant store with projects "p" and "q" and helpers that write log lines
// straight into the table, for the tests of the log reads (both engines).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "dialect/database.h"
#include "logquery/query.h"
#include "store/logs.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"

// Cases name only the columns they care about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vn::store {

inline constexpr std::int64_t kLogNow = 1'700'000'000;

struct TestLine {
  std::string project = "p";
  std::string source = "api";
  std::int64_t level = 200;
  std::string message = "hello";
  std::int64_t created_at = kLogNow;
  std::string keys_json;  // empty: NULL
  std::string env;
  std::string host;
  std::string tmpl;  // empty: NULL
};

class LogStoreTest : public OpenStoreTest {
 protected:
  LogStoreTest() : OpenStoreTest("00000000000010c5") {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    if (IsSkipped()) return;
    s_->CreateProject("p", kLogNow);
    s_->CreateProject("q", kLogNow);
  }

  // Stores one line; answers its id.
  std::int64_t Add(const TestLine& l) {
    dialect::Value keys = l.keys_json.empty() ? dialect::Value() : dialect::Value(l.keys_json);
    dialect::Value tmpl = l.tmpl.empty() ? dialect::Value() : dialect::Value(l.tmpl);
    s_->DB().Exec(
        "INSERT INTO logs (project, source, level, message, keys_json, tags_json, template_sha256, created_at, env, "
        "host) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)",
        {l.project, l.source, l.level, l.message, keys, tmpl, l.created_at, l.env, l.host});
    return s_->DB().QueryRow("SELECT MAX(id) FROM logs").Int(0);
  }

  // Stores `n` lines of project p, source api, at kLogNow, with the message
  // and keys given, in one statement.
  void AddMany(std::int64_t n, const std::string& message, const std::string& keys_json = "") {
    dialect::Value keys = keys_json.empty() ? dialect::Value() : dialect::Value(keys_json);
    const std::string cols =
        "INSERT INTO logs (project, source, level, message, keys_json, created_at, env, host, run, trace_id) ";
    if (IsPostgres()) {
      s_->DB().Exec(cols + "SELECT 'p', 'api', 200, ?, ?, ?, '', '', '', '' FROM generate_series(1, CAST(? AS BIGINT))",
                    {message, keys, kLogNow, n});
    } else {
      s_->DB().Exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) " + cols +
                        "SELECT 'p', 'api', 200, ?, ?, ?, '', '', '', '' FROM c",
                    {n, message, keys, kLogNow});
    }
  }

  LogSearch Search(const std::string& q) {
    LogSearch s;
    s.Projects = {"p", "q"};
    s.Since = 0;
    s.Until = kLogNow + 1;
    s.Limit = 100;
    logquery::ParseResult p = logquery::Parse(q);
    EXPECT_TRUE(p.ok()) << q;
    if (p.ok()) s.Filter.Query = *p.query;
    return s;
  }

  std::vector<std::string> Messages(const LogSearchResult& r) {
    std::vector<std::string> out;
    for (const ProjectLogLine& l : r.Lines) out.push_back(l.Line.Message);
    return out;
  }

  base::Context ctx_ = base::Context::Background();
};

}  // namespace vn::store
