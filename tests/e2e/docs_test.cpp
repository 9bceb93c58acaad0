// The user's guide and the API reference against the real daemon: the
// README's shell walk-throughs (a first alert, a running check with the
// minimal agent from docs/examples, a public status page) run as written
// and end as the guide says once the alert is acknowledged, the check
// recovers and the alert resolves, and docs/api.md lists every route the
// daemons serve, each once, and only routes they serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "server/routes.h"
#include "server/server.h"
#include "testing/stub_server.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;

// The address the guide's commands name; the tests put their daemon's in
// its place.
constexpr char kGuideAddress[] = "http://127.0.0.1:8391";

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(VN_SOURCE_DIR) + "/" + relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The shell code of the ```sh fences between "<!-- name: begin -->" and
// "<!-- name: end -->"; empty when the markers are missing.
std::string GuideBlock(const std::string& readme, const std::string& name) {
  const std::string begin = "<!-- " + name + ": begin -->";
  const std::string end = "<!-- " + name + ": end -->";
  std::size_t from = readme.find(begin);
  std::size_t to = readme.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  std::string code;
  bool in_fence = false;
  std::istringstream lines(readme.substr(from, to - from));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      in_fence = !in_fence && line == "```sh";
      continue;
    }
    if (in_fence) code += line + "\n";
  }
  return code;
}

struct ShellResult {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs `script` with bash -euo pipefail from the source tree's root.
ShellResult RunShell(const std::string& script, const std::string& dir) {
  const std::string path = dir + "/guide.sh";
  std::ofstream(path) << "set -euo pipefail\ncd '" << VN_SOURCE_DIR << "'\n" << script;
  ShellResult r;
  FILE* p = ::popen(("bash '" + path + "' 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

class GuideDaemon : public DaemonTest<> {
 protected:
  void SetUp() override { StartDaemon({"--data-dir", dir_.Str() + "/data"}); }

  testing::TempDir dir_;
};

// The output lines of the part of `out` after the line `marker`, up to the
// next marker line.
std::vector<std::string> LinesAfter(const std::string& out, const std::string& marker) {
  std::vector<std::string> lines;
  bool in = false;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);) {
    if (line.starts_with("@@ ")) {
      in = line == "@@ " + marker;
      continue;
    }
    if (in) lines.push_back(line);
  }
  return lines;
}

TEST_F(GuideDaemon, TheReadmeWalkThroughsRunAsWritten) {
  const std::string readme = ReadSource("README.md");
  const std::string alert = GuideBlock(readme, "first-alert");
  const std::string check = GuideBlock(readme, "first-check");
  const std::string page = GuideBlock(readme, "status-page");
  ASSERT_FALSE(alert.empty());
  ASSERT_FALSE(check.empty());
  ASSERT_FALSE(page.empty());
  // What the guide says the first block's last command prints.
  std::smatch said;
  ASSERT_TRUE(std::regex_search(readme, said, std::regex("The last command prints\\s+`([^`]+)`")));

  // The guide's check names a public site; the daemon resolves a check's
  // target when it is saved, and a test reaches no name service, so the
  // check names a public address instead. A test touches only loopback, so
  // every curl in the script goes through a closed proxy on loopback except
  // the calls to the daemon: the agent's probe fails there, never leaving
  // the machine, and the agent reports the run as down. For its second run
  // the probe goes through a proxy on loopback that answers 200, so the
  // check recovers.
  testing::StubServer site;
  const std::string probed_url = "http://93.184.216.34/";
  std::string script = "export http_proxy=http://127.0.0.1:1 https_proxy=http://127.0.0.1:1 "
                       "ALL_PROXY=http://127.0.0.1:1 no_proxy=127.0.0.1 NO_PROXY=127.0.0.1\n"
                       "echo '@@ alert'\n" + alert + "echo '@@ check'\n" +
                       ReplaceAll(check, "https://example.com/", probed_url) + "echo '@@ page'\n" + page;
  // Then what the guide says follows: the reader acknowledges what the
  // rule opened, and the page shows the outage; the check recovers and the
  // reader resolves the alert of the first block (the disk was cleaned up),
  // and the page shows the component operational again.
  script += "pulled() { curl -fsS -H \"Authorization: Bearer $KEY\" $VN/v1/pull; }\n"
            "echo '@@ acked'\n"
            "for id in $(pulled | jq -r '.alerts[] | select(.rule == \"errors\" and .state == \"firing\") | .id'); do\n"
            "  curl -fsS -H \"Authorization: Bearer $KEY\" -X POST $VN/v1/alerts/$id/ack >/dev/null\n"
            "done\n"
            "curl -fsS -H \"Authorization: Bearer $KEY\" $VN/v1/status-pages/$PAGE | jq -c '[.components[].state]'\n"
            "echo '@@ recovered'\n"
            "http_proxy=" + site.URL() + " VIGILNEST_URL=$VN VIGILNEST_AGENT_TOKEN=$AGENT "
            "docs/examples/minimal-agent.sh --once\n"
            "curl -fsS -H \"Authorization: Bearer $KEY\" $VN/v1/projects/web/checks/home/status | jq -c .sources\n"
            "echo '@@ resolved'\n"
            "id=$(pulled | jq -r '.alerts[] | select(.last_message == \"disk full on db-1\") | .id')\n"
            "curl -fsS -H \"Authorization: Bearer $KEY\" -X POST $VN/v1/alerts/$id/resolve >/dev/null\n"
            "curl -fsS -H \"Authorization: Bearer $KEY\" $VN/v1/status-pages/$PAGE | jq -c '[.components[].state]'\n"
            "curl -fsS $VN/status/ops-status/embed.json | jq -r .status\n";
  script = ReplaceAll(script, kGuideAddress, "http://127.0.0.1:" + std::to_string(port_));
  const ShellResult r = RunShell(script, dir_.Str());
  ASSERT_EQ(r.status, 0) << r.out << daemon_->Stderr();

  const std::vector<std::string> alert_out = LinesAfter(r.out, "alert");
  ASSERT_FALSE(alert_out.empty()) << r.out;
  EXPECT_EQ(alert_out.back(), said[1].str()) << r.out;

  // The agent ran the check once and reported it for the source: down,
  // behind the closed proxy.
  const std::vector<std::string> check_out = LinesAfter(r.out, "check");
  ASSERT_FALSE(check_out.empty()) << r.out;
  base::JsonValue sources = base::ParseJSONDocument(check_out.back());
  ASSERT_EQ(sources.size(), 1u) << r.out;
  EXPECT_EQ(sources.Items()[0].Find("source")->Text(), "api");
  EXPECT_EQ(sources.Items()[0].Find("status")->Text(), "down") << r.out;

  const std::vector<std::string> page_out = LinesAfter(r.out, "page");
  ASSERT_FALSE(page_out.empty()) << r.out;
  EXPECT_THAT(page_out.back(), HasSubstr("<title>")) << r.out;
  EXPECT_THAT(page_out.back(), HasSubstr("Ops")) << r.out;

  // Acknowledged, the rule's alert puts the API component in a major outage.
  const std::vector<std::string> acked_out = LinesAfter(r.out, "acked");
  ASSERT_FALSE(acked_out.empty()) << r.out;
  EXPECT_EQ(acked_out.back(), R"(["major"])") << r.out;

  // The agent's second run went through the loopback proxy, and was up.
  ASSERT_GE(site.RequestCount(), 1u);
  EXPECT_EQ(site.Requests()[0].target, probed_url);
  const std::vector<std::string> recovered_out = LinesAfter(r.out, "recovered");
  ASSERT_FALSE(recovered_out.empty()) << r.out;
  base::JsonValue recovered = base::ParseJSONDocument(recovered_out.back());
  ASSERT_EQ(recovered.size(), 1u) << r.out;
  EXPECT_EQ(recovered.Items()[0].Find("status")->Text(), "up") << r.out;

  // With the rule's alert resolved and the check recovered, nothing keeps
  // the component down: the failed check run opened no alert of the rule
  // the component follows.
  const std::vector<std::string> resolved_out = LinesAfter(r.out, "resolved");
  ASSERT_EQ(resolved_out.size(), 2u) << r.out;
  EXPECT_EQ(resolved_out[0], R"(["operational"])") << r.out;
  EXPECT_EQ(resolved_out[1], "operational") << r.out;
}

// --- The API reference -----------------------------------------------------

struct Listed {
  std::string pattern;
  bool hosted_only = false;  // listed under the hosted executable's own section
};

// Every route listed in the first column of docs/api.md's tables.
std::vector<Listed> ListedRoutes(const std::string& doc) {
  static const std::regex kPattern("`((?:GET|POST|PUT|PATCH|DELETE) /[^`]*)`");
  std::vector<Listed> out;
  bool hosted = false;
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) hosted = line.find("`vigilnest-hosted` only") != std::string::npos;
    if (!line.starts_with("| `")) continue;
    const std::string first = line.substr(2, line.find(" | ", 2) - 2);
    for (std::sregex_iterator it(first.begin(), first.end(), kPattern), end; it != end; ++it) {
      out.push_back({(*it)[1].str(), hosted});
    }
  }
  return out;
}

// A request for `pattern` with every path value filled in, sent to the
// portal host.
std::string Probe(const std::string& pattern, int port) {
  const std::size_t space = pattern.find(' ');
  const std::string method = pattern.substr(0, space);
  const std::string path = std::regex_replace(pattern.substr(space + 1), std::regex("\\{[^}]+\\}"), "x1");
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Vigilnest-Coverage-Test: docs\r\n";
  if (method == "GET" || method == "DELETE") return req + "\r\n";
  return req + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
}

// The route patterns a daemon matched while each listed route was asked for
// once (read from its endpoint-coverage record after it stopped).
std::set<std::string> Matched(const std::vector<Listed>& listed, const std::string& binary,
                              const std::string& dir) {
  const int port = FreePort();
  const std::string coverage = dir + "/coverage.jsonl";
  std::set<std::string> matched;
  {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::unique_ptr<DaemonProcess> d;
    StartListening(&d, port, {"--data-dir", dir + "/data", "--portal-origin", origin, "--dev-insecure-cookies"},
                   {{"VIGILNEST_ENDPOINT_COVERAGE_FILE", coverage}}, binary);
    for (const Listed& l : listed) HttpExchange(port, Probe(l.pattern, port));
    StopExpectingZero(*d);
  }
  std::ifstream in(coverage);
  for (std::string line; std::getline(in, line);) {
    matched.insert(std::string(base::ParseJSONDocument(line).Find("route")->Text()));
  }
  return matched;
}

// The patterns that code outside the route tables hands to a router
// (`mux.Handle("POST /v1/relay/{key}", ...)`), found in the daemon's
// sources (tests and test helpers aside).
std::set<std::string> RegisteredOutsideTheTables() {
  static const std::regex kHandle(R"re(\.Handle\(\s*"((?:GET|POST|PUT|PATCH|DELETE) /[^"]*)")re");
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(VN_SOURCE_DIR) + "/src")) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || !path.ends_with(".cpp") || path.ends_with("_test.cpp") ||
        path.find("/src/testing/") != std::string::npos) {
      continue;
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (std::sregex_iterator it(text.begin(), text.end(), kHandle), end; it != end; ++it) out.insert((*it)[1].str());
  }
  return out;
}

TEST(APIReference, ListsEachServedRouteOnceAndOnlyServedRoutes) {
  const std::vector<Listed> listed = ListedRoutes(ReadSource("docs/api.md"));
  ASSERT_FALSE(listed.empty());
  std::map<std::string, int> times;
  std::map<std::string, bool> hosted_only;
  for (const Listed& l : listed) {
    ++times[l.pattern];
    hosted_only[l.pattern] = l.hosted_only;
  }
  for (const auto& [pattern, n] : times) EXPECT_EQ(n, 1) << pattern << " is listed " << n << " times";

  // Every route of the tables is listed, in the right part.
  for (const server::Route& route : server::Server::RouteTable()) {
    const std::string p(route.pattern);
    EXPECT_TRUE(times.contains(p)) << p << " is served but not listed";
    EXPECT_FALSE(hosted_only[p]) << p << " is served by vigilnest but listed as vigilnest-hosted only";
  }
  for (const server::Route& route : server::Server::HostedRouteTable()) {
    const std::string p(route.pattern);
    EXPECT_TRUE(times.contains(p)) << p << " is served by vigilnest-hosted but not listed";
    EXPECT_TRUE(hosted_only[p]) << p << " is served only by vigilnest-hosted but not listed so";
  }

  // Routes an executable registers beside the tables (the hosted relay's)
  // are found where they are registered.
  for (const std::string& p : RegisteredOutsideTheTables()) {
    EXPECT_TRUE(times.contains(p)) << p << " is registered in src/ but not listed";
  }

  // Every listed route is served: by vigilnest, or only by vigilnest-hosted
  // (whose executable adds routes of its own beside the tables).
  testing::TempDir box_dir, hosted_dir;
  const std::set<std::string> box = Matched(listed, kDaemonBinary, box_dir.Str());
  const std::set<std::string> hosted = Matched(listed, VN_HOSTED_PATH, hosted_dir.Str());
  for (const Listed& l : listed) {
    if (l.hosted_only) {
      EXPECT_TRUE(hosted.contains(l.pattern)) << l.pattern << " is listed but vigilnest-hosted does not serve it";
      EXPECT_FALSE(box.contains(l.pattern)) << l.pattern << " is listed as vigilnest-hosted only but vigilnest serves it";
    } else {
      EXPECT_TRUE(box.contains(l.pattern)) << l.pattern << " is listed but vigilnest does not serve it";
    }
  }
}

}  // namespace
}  // namespace vn::e2e
