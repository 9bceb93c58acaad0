// DaemonProcess: runs the real vigilnest binary for end-to-end tests, with
// its standard output and error collected, and loopback HTTP helpers over
// the one test client (http/test_client.h).
//
//   DaemonProcess d({"--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", dir});
//   d.WaitForLog("listening on");
//   std::string reply = HttpExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   d.Signal(SIGTERM);
//   EXPECT_EQ(d.Wait(), 0);
//
// Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::e2e {

// The daemon as it is installed.
inline constexpr const char* kDaemonBinary = VN_DAEMON_PATH;
// The same daemon with the test-only hooks of testhooks_main.cpp: a parking
// route, and a test drain when VIGILNEST_TEST_DRAIN_PASS is set.
inline constexpr const char* kTestHooksBinary = VN_TESTHOOKS_PATH;

class DaemonProcess {
 public:
  // Starts the binary with `args`; `env` entries are added to (or replace in)
  // the current environment. Standard input is /dev/null. `binary` is the
  // executable to run: the daemon, or the daemon with its test hooks
  // (kTestHooksBinary).
  explicit DaemonProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                         std::string binary = kDaemonBinary);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits for the process to end (up to `limit`, then kills it and fails the
  // test) and returns its exit status, or 128 + signal.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // True once Wait has returned: the process has ended and been reaped.
  bool Waited() const { return status_ >= 0; }

  void Signal(int sig);

  // Blocks until standard error holds `text` or the process ended; true when
  // found.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::string Stdout();
  std::string Stderr();

 private:
  void Pump(int fd, std::string* into);

  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The lines of a log as written to standard error, each without its
// "YYYY/MM/DD HH:MM:SS " stamp, so a test can match whole lines.
std::vector<std::string> LogLines(const std::string& err);

// Runs the binary to completion and returns (status, stdout, stderr).
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult RunDaemon(std::vector<std::string> args, std::map<std::string, std::string> env = {});

// One integer answered by `sql` on the SQLite file at `path` (opened
// read-only), or -1 when it cannot be read.
std::int64_t SqliteScalar(const std::string& path, const std::string& sql);

// Runs `sql` (one or more statements) on the SQLite file at `path`, which
// no running daemon may hold; false when it fails, with SQLite's message in
// `*error` when `error` is given.
bool SqliteExec(const std::string& path, const std::string& sql, std::string* error = nullptr);

// A free TCP port on 127.0.0.1, below the ephemeral range and kept from
// every other test process until this one exits.
int FreePort();

// Opens a TCP connection to 127.0.0.1:port; -1 on failure.
int Connect(int port);

// Polls until 127.0.0.1:port accepts a connection (the daemon logs that it
// listens just before the socket opens); false when it never does.
bool WaitForListener(int port);

// Sends `request` on `fd` and reads one HTTP reply (headers plus a body of
// Content-Length bytes; no body for HEAD when `head` is true).
std::string Exchange(int fd, const std::string& request, bool head = false);

// Reads one HTTP reply from `fd`, as Exchange does after sending (what
// arrived when the connection ends first).
std::string ReadReply(int fd, bool head = false);

// One request on a fresh connection.
std::string HttpExchange(int port, const std::string& request, bool head = false);

// One JSON API request on a fresh connection: `body` (sent with its length
// unless empty on a GET) and, when `token` is not empty, "Authorization:
// Bearer <token>". The whole reply.
std::string APIRequest(int port, const std::string& method, const std::string& path, const std::string& body,
                       const std::string& token);

// The body of a whole reply (what follows the blank line).
std::string ReplyBody(const std::string& reply);

// The head of a whole reply: the status line and fields, each with its
// CRLF, without the blank line (the whole text when there is none).
std::string ReplyHead(const std::string& reply);

// The first capture group of `pattern` in the reply's body; empty when it
// does not match.
std::string CaptureInBody(const std::string& reply, const std::string& pattern);

}  // namespace vn::e2e
