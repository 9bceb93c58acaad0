// Test fixture of the check store tests: an open tenant store with the
// projects "web" and "api", agent sources in them, and short ways to write a
// check and catch what a write refuses.
//
//   class ChecksTest : public CheckStoreTest {};
//   TEST_P(ChecksTest, X) { s_->CreateCheck("web", kNow, HTTP("home", {"db"})); }
//   VN_INSTANTIATE_ENGINES(ChecksTest);
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "config/check.h"
#include "store/checks.h"
#include "store/quota_error.h"
#include "store/rules.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"

namespace vn::store {

inline constexpr std::int64_t kCheckNow = 1'700'000'000;

class CheckStoreTest : public OpenStoreTest {
 protected:
  CheckStoreTest() : OpenStoreTest("00000000000c4ec5") {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    if (IsSkipped()) return;
    for (const char* p : {"web", "api"}) s_->CreateProject(p, 1);
    for (const char* src : {"db", "cache", "edge"}) s_->CreateSource("web", src, false, 1);
    s_->CreateSource("api", "db", false, 1);
  }

  // A check of `addon` with parameters given as JSON text.
  static config::Check Make(const std::string& name, const std::string& addon, const std::string& with_json,
                            std::vector<std::string> sources, std::int64_t interval = 60) {
    config::Check c;
    c.name = name;
    c.addon = addon;
    base::JsonValue v = base::ParseJSONDocument(with_json);
    for (const auto& m : v.Members()) c.with[std::string(m.Key())] = m.Value();
    c.sources = std::move(sources);
    c.interval_seconds = interval;
    return c;
  }
  static config::Check HTTP(const std::string& name, std::vector<std::string> sources,
                            const std::string& url = "https://example.com/") {
    return Make(name, "httpcheck", R"({"url":")" + url + R"("})", std::move(sources));
  }

  // The problems of the RefError `fn` throws; fails when it throws none.
  static std::vector<std::string> Problems(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const base::Error& e) {
      if (const auto* ref = e.As<RefError>()) return ref->Problems();
      ADD_FAILURE() << "not a RefError: " << e.what();
      return {};
    }
    ADD_FAILURE() << "no refusal";
    return {};
  }
  // "limit: message" of the QuotaError `fn` throws; "" when it throws none.
  static std::string Quota(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const base::Error& e) {
      if (const auto* q = e.As<QuotaError>()) return q->Limit() + ": " + q->Message();
      ADD_FAILURE() << "not a QuotaError: " << e.what();
    }
    return "";
  }

  std::int64_t Version(const std::string& project) { return *s_->ProjectVersion(project); }
  std::string Column(const std::string& column, const std::string& project, const std::string& name) {
    std::optional<dialect::Row> r = s_->DB().QueryOne(
        "SELECT " + column + " FROM checks WHERE project = ? AND name = ?", {project, name});
    return !r ? "<no row>" : r->IsNull(0) ? "NULL" : r->Text(0);
  }
};

}  // namespace vn::store
