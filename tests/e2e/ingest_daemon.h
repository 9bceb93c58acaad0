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
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "store/store.h"
#include "testing/control_template.h"
#include "testing/engines.h"

namespace vn::e2e {

// One alert as the pull feed answers it.
struct PulledAlert {
  std::string id, project, rule, source, kind, state, message;
  std::int64_t level = 0;
  std::int64_t escalation_level = 0;
  std::vector<std::string> page_accounts;
};

class IngestDaemon : public DaemonTest<vn::testing::EngineTest> {
 protected:
  void SetUp() override {
    SetUpFrom(vn::testing::MigratedControl());
    if (IsSkipped()) return;
    data_ = Scratch().Str() + "/data";
    if (IsPostgres()) {
      std::filesystem::create_directories(data_);
      WriteDatabaseConfig(data_, PostgresURL());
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
  // (Re)starts the daemon on a fresh port with extra_args_.
  void Start() {
    std::vector<std::string> args{"--data-dir", data_};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    StartDaemon(std::move(args));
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

  // Every alert of the tenant as it stands, and the feed's cursor.
  std::vector<PulledAlert> Alerts(std::int64_t* cursor = nullptr) {
    std::string reply = Send("GET", "/v1/pull?cursor=0", "", key_);
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200")) << reply;
    base::JsonValue doc = base::ParseJSONDocument(ReplyBody(reply));
    if (cursor != nullptr) *cursor = std::stoll(std::string(doc.Find("cursor")->Text()));
    std::vector<PulledAlert> out;
    for (const base::JsonValue& a : doc.Find("alerts")->Items()) {
      PulledAlert p;
      p.id = a.Find("id")->Text();
      p.project = a.Find("project")->Text();
      p.rule = a.Find("rule")->Text();
      if (const base::JsonValue* s = a.Find("source")) p.source = s->Text();
      p.kind = a.Find("kind")->Text();
      p.state = a.Find("state")->Text();
      p.message = a.Find("last_message")->Text();
      p.level = std::stoll(std::string(a.Find("level")->Text()));
      p.escalation_level = std::stoll(std::string(a.Find("escalation_level")->Text()));
      if (const base::JsonValue* pages = a.Find("page_accounts")) {
        for (const base::JsonValue& id : pages->Items()) p.page_accounts.emplace_back(id.Text());
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // Signs `email` up into the tenant with `role` (invited by the owner);
  // answers its session and sets `id` to its account ID.
  std::string Join(const std::string& email, const std::string& role, std::string* id) {
    std::string invite =
        Send("POST", "/v1/tenants/" + tid_ + "/invites", R"({"email":")" + email + R"(","role":")" + role + R"("})",
             session_);
    EXPECT_THAT(invite, ::testing::StartsWith("HTTP/1.1 201")) << invite;
    std::string signup =
        Send("POST", "/v1/signup", R"({"email":")" + email + R"(","password":"correct-horse"})", "");
    *id = CaptureInBody(signup, R"re("account":\{"id":"([0-9a-f]{24})")re");
    const std::string session = CaptureInBody(signup, R"re("token":"(vns_[0-9a-f]{48})")re");
    EXPECT_THAT(Send("POST", "/v1/invites/" + CaptureInBody(invite, R"re("token":"([0-9a-f]{48})")re") + "/redeem",
                     "", session),
                ::testing::StartsWith("HTTP/1.1 200"));
    return session;
  }

  // One number from the tenant's store, `sql` with `args` bound; on SQLite
  // read with the daemon stopped.
  std::int64_t StoreCount(const std::string& sql, std::initializer_list<dialect::Value> args = {}) {
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    std::int64_t n = st->DB().QueryRow(sql, args).Int(0);
    st->Close();
    return n;
  }

  // More flags for the daemon, set by a fixture's constructor.
  std::vector<std::string> extra_args_;
  std::string data_;
  std::string session_, tid_, key_, token_;
};

}  // namespace vn::e2e
