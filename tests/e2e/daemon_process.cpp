#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <string>

#include "http/test_client.h"

extern char** environ;

namespace vn::e2e {

DaemonProcess::DaemonProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                             std::string binary) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (env.count(key) == 0) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  args.insert(args.begin(), binary);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  out_reader_ = std::thread([this, fd = out_pipe[0]] { Pump(fd, &out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { Pump(fd, &err_); });
}

DaemonProcess::~DaemonProcess() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void DaemonProcess::Pump(int fd, std::string* into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

int DaemonProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int raw = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "daemon did not exit in time; stderr:\n" << Stderr();
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

void DaemonProcess::Signal(int sig) { ::kill(pid_, sig); }

bool DaemonProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (err_.find(text) != std::string::npos) return true;
    }
    if (status_ >= 0 || ::waitpid(pid_, nullptr, WNOHANG | WNOWAIT) == pid_) {
      std::lock_guard lock(mu_);
      return err_.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string DaemonProcess::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string DaemonProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

RunResult RunDaemon(std::vector<std::string> args, std::map<std::string, std::string> env) {
  DaemonProcess p(std::move(args), std::move(env));
  int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

constexpr int kBusyTimeoutMs = 10000;

std::int64_t SqliteScalar(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t out = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The daemon writes the same file meanwhile; wait out its locks the way
    // the daemon's own connections do instead of reading nothing.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      out = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

bool SqliteExec(const std::string& path, const std::string& sql, std::string* error) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_busy_timeout(db, kBusyTimeoutMs) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok && error != nullptr) *error = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + path;
  sqlite3_close(db);
  return ok;
}

int FreePort() {
  // A port the kernel hands out for bind(0) comes from the ephemeral range,
  // which every outgoing connection of the other tests (to PostgreSQL, to
  // the daemons) draws from too: between this probe and the daemon's bind
  // one of them could take it. Ports below that range are handed out only
  // on request, and a lock file per port keeps two test processes (they run
  // in parallel, also from other checkouts) from picking the same one. The
  // lock is held until this process exits.
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;  // up to 31999, below the ephemeral range
  const std::string dir = "/tmp/vigilnest-test-ports";
  ::mkdir(dir.c_str(), 0777);
  std::random_device seed;
  std::mt19937 pick(seed());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = kFirst + static_cast<int>(pick() % kCount);
    const std::string lock_path = dir + "/" + std::to_string(port);
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;  // `lock` stays open: the port is ours until exit
    ::close(lock);
  }
  ADD_FAILURE() << "no free port in " << kFirst << "-" << kFirst + kCount - 1;
  return 0;
}

namespace {
// Only a guard against a reply that never comes: on a loaded machine a
// request that opens stores can take well over ten seconds.
constexpr std::chrono::seconds kReplyWait{60};
}  // namespace

int Connect(int port) {
  http::testing::TestConn conn(static_cast<std::uint16_t>(port), kReplyWait);
  if (!conn.Connected()) return -1;
  // The same guard for callers that read the socket themselves.
  timeval tv{kReplyWait.count(), 0};
  const int fd = conn.Release();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool WaitForListener(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Exchange(int fd, const std::string& request, bool head) {
  http::testing::TestConn conn(http::testing::AdoptFd{fd}, kReplyWait);
  std::string reply = conn.Send(request) ? conn.ReadRaw(head) : "";
  conn.Release();
  return reply;
}

std::string ReadReply(int fd, bool head) {
  http::testing::TestConn conn(http::testing::AdoptFd{fd}, kReplyWait);
  std::string reply = conn.ReadRaw(head);
  conn.Release();
  return reply;
}

std::string HttpExchange(int port, const std::string& request, bool head) {
  http::testing::TestConn conn(static_cast<std::uint16_t>(port), kReplyWait);
  if (!conn.Connected() || !conn.Send(request)) return "";
  return conn.ReadRaw(head);
}

std::string APIRequest(int port, const std::string& method, const std::string& path, const std::string& body,
                       const std::string& token) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty() || method != "GET") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return HttpExchange(port, req + "\r\n" + body);
}

std::string ReplyBody(const std::string& reply) {
  std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string ReplyHead(const std::string& reply) {
  std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? reply : reply.substr(0, at + 2);
}

std::string CaptureInBody(const std::string& reply, const std::string& pattern) {
  std::smatch m;
  const std::string body = ReplyBody(reply);
  if (!std::regex_search(body, m, std::regex(pattern))) return "";
  return m[1].str();
}

std::vector<std::string> LogLines(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < err.size()) {
    std::size_t end = err.find('\n', from);
    if (end == std::string::npos) end = err.size();
    out.push_back(std::regex_replace(err.substr(from, end - from), stamp, "", std::regex_constants::format_first_only));
    from = end + 1;
  }
  return out;
}

}  // namespace vn::e2e
