// A daemon on the engine under test with a signed-up owner, a team, an API
// key, project "web" and its source "api": the starting point of the tests
// that post events and follow the alerts they open.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "e2e/daemon_process.h"
#include "store/store.h"
#include "testing/engines.h"

namespace vn::e2e {

class IngestDaemon : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    data_ = Scratch().Str() + "/data";
    if (IsPostgres()) {
      std::filesystem::create_directories(data_);
      std::string cfg = data_ + "/config.yaml";
      std::ofstream(cfg) << "database:\n  url: \"" << PostgresURL() << "\"\n";
      ::chmod(cfg.c_str(), 0600);
    }
    Start();
    session_ = CaptureInBody(
        Send("POST", "/v1/signup", R"({"email":"owner@example.com","password":"correct-horse"})", ""),
        R"re("token":"(vns_[0-9a-f]{48})")re");
    tid_ = CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Ops"})", session_), R"re("id":"([0-9a-f]{16})")re");
    ASSERT_FALSE(tid_.empty());
    key_ = CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", session_),
                         R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
    ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"web"})", key_), ::testing::StartsWith("HTTP/1.1 201"));
    token_ = CaptureInBody(Send("POST", "/v1/projects/web/sources", R"({"name":"api"})", key_),
                           R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    }
    EngineTest::TearDown();
  }

  void Start() {
    port_ = FreePort();
    std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir", data_};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    daemon_ = std::make_unique<DaemonProcess>(std::move(args));
    ASSERT_TRUE(daemon_->WaitForLog("listening on")) << daemon_->Stderr();
    ASSERT_TRUE(WaitForListener(port_)) << daemon_->Stderr();
  }
  void Stop() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    daemon_.reset();
  }

  std::string Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token) {
    return APIRequest(port_, method, path, body, token);
  }
  static std::string IngestRequest(const std::string& body, const std::string& token,
                                   const std::string& content_type = "application/json") {
    std::string req = "POST /v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type + "\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // One event (or batch) of source "api".
  std::string Ingest(const std::string& body, const std::string& content_type = "application/json") {
    return HttpExchange(port_, IngestRequest(body, token_, content_type));
  }

  // One number from the tenant's store, read with the daemon stopped.
  std::int64_t StoreCount(const std::string& sql) {
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    std::int64_t n = st->DB().QueryRow(sql).Int(0);
    st->Close();
    return n;
  }

  // More flags for the daemon, set by a fixture's constructor.
  std::vector<std::string> extra_args_;
  std::string data_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string session_, tid_, key_, token_;
};

}  // namespace vn::e2e
