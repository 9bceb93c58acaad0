// The fixture of the ingest store tests: an open tenant store with project
// "web", whose source "api" keeps log lines and "cron" does not.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dialect/database.h"
#include "store/store.h"
#include "store/store_test_peer.h"

namespace vn::store {

inline constexpr std::int64_t kIngestNow = 1'700'000'000;
inline const SourceIdentity kKeeps{"web", "api", true};
inline const SourceIdentity kDrops{"web", "cron", false};

class IngestStoreTest : public OpenStoreTest {
 protected:
  explicit IngestStoreTest(const char* tenant) : OpenStoreTest(tenant) {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    if (IsSkipped()) return;
    s_->CreateProject("web", kIngestNow);
  }

  // One event at level 200 with no tags.
  IngestResult Event(const SourceIdentity& src, const std::string& message,
                     const std::map<std::string, std::string>& attributes = {}, std::int64_t now = kIngestNow) {
    return s_->Ingest(src, message, 200, attributes, {}, now);
  }
  std::int64_t Count(const std::string& sql) { return s_->DB().QueryRow(sql).Int(0); }
  void StoreRule(const std::string& name, const std::string& definition) {
    s_->DB().Exec(
        "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', ?, ?, 0, 0)",
        {name, definition});
  }
};

}  // namespace vn::store
