// DaemonTest: the base of every end-to-end fixture that runs the daemon. It
// starts the daemon on a free loopback port and waits until it listens,
// and stops it with SIGTERM expecting a clean exit, by request or at the
// end of the test. `Base` is the GoogleTest fixture underneath:
// ::testing::Test, or vn::testing::EngineTest for fixtures that run on both
// engines.
//
//   class Routes : public DaemonTest<> {
//    protected:
//     void SetUp() override { StartDaemon({"--data-dir", tmp_.Str() + "/data"}); }
//     testing::TempDir tmp_;
//   };
//   TEST_F(Routes, Health) { EXPECT_THAT(Send("GET", "/healthz", "", ""), StartsWith("HTTP/1.1 200")); }
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"

namespace vn::e2e {

// Starts `binary` with "--listen 127.0.0.1:<port>" followed by `args` into
// `*into`, and waits until it accepts connections; fails the test (fatally:
// call it under ASSERT_NO_FATAL_FAILURE outside a fixture's own start) when
// it never does. `env` as for DaemonProcess.
inline void StartListening(std::unique_ptr<DaemonProcess>* into, int port, std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}, std::string binary = kDaemonBinary) {
  args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
  *into = std::make_unique<DaemonProcess>(std::move(args), std::move(env), std::move(binary));
  ASSERT_TRUE((*into)->WaitForLog("listening on")) << (*into)->Stderr();
  ASSERT_TRUE(WaitForListener(port)) << (*into)->Stderr();
}

// Sends SIGTERM to `daemon` (unless it was waited for already) and expects
// exit status 0.
inline void StopExpectingZero(DaemonProcess& daemon) {
  if (!daemon.Waited()) daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Stderr();
}

template <class Base = ::testing::Test>
class DaemonTest : public Base {
 protected:
  void TearDown() override {
    if (daemon_) Stop();
    Base::TearDown();
  }

  // Starts `binary` with "--listen 127.0.0.1:<port>" followed by `args` on a
  // fresh port (kept in port_), and waits until it accepts connections;
  // fails the test (fatally) when it never does. `env` as for
  // DaemonProcess.
  void StartDaemon(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   std::string binary = kDaemonBinary) {
    StartDaemonOn(FreePort(), std::move(args), std::move(env), std::move(binary));
  }
  // The same on a given port, as for a restart that clients must find
  // where they left it.
  void StartDaemonOn(int port, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     std::string binary = kDaemonBinary) {
    port_ = port;
    StartListening(&daemon_, port_, std::move(args), std::move(env), std::move(binary));
  }

  // Sends SIGTERM (unless the test already waited for the end), expects
  // exit status 0 and forgets the daemon.
  void Stop() {
    StopExpectingZero(*daemon_);
    daemon_.reset();
  }

  // One JSON API request to the daemon (see APIRequest); the whole reply.
  std::string Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token) {
    return APIRequest(port_, method, path, body, token);
  }

  // The port of the daemon last started.
  int port_ = 0;
  // The running daemon; null before the start and after Stop.
  std::unique_ptr<DaemonProcess> daemon_;
};

// Writes `data_dir`/config.yaml (mode 0600) naming the PostgreSQL database
// at `url`, so a daemon started on `data_dir` stores everything there; the
// directory must exist.
inline void WriteDatabaseConfig(const std::string& data_dir, const std::string& url) {
  const std::string cfg = data_dir + "/config.yaml";
  std::ofstream(cfg) << "database:\n  url: \"" << url << "\"\n";
  ::chmod(cfg.c_str(), 0600);
}

}  // namespace vn::e2e
