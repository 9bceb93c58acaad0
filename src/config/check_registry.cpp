/*
 * Defines the fixed table of check kinds, each with its parameters, target binding, flags and
 * optional run-time budget, along with the lookups over it. BuildRegistry assembles the table
 * through the small builders P, R, Kind and Target. Registry keeps the result in a function-local
 * static, so the AddonSpec pointers and the span handed out stay valid for the whole program run.
 * FindAddon and FindParam scan linearly in table order, and ValidateParams reports missing
 * required parameters in each kind's parameter order. A separate map gives, for some kinds, the
 * name of their latency result field.
 */
#include "config/check_registry.h"

#include <algorithm>
#include <map>
#include <utility>

namespace vn::config {
namespace {

using std::chrono::seconds;

// An optional, user-settable parameter. Its default text may carry a note in parentheses, as in
// "504h (21 days)". A budget parameter's default is read as a value, though, and one that does not
// read counts as 0, so those defaults must stay plain, such as "30" or "1s".
AddonParam P(std::string name, std::string type, std::string default_text = {}) {
  return AddonParam{std::move(name), std::move(type), false, std::move(default_text), false};
}

// A required parameter: no default text and not service-set.
AddonParam R(std::string name, std::string type) { return AddonParam{std::move(name), std::move(type), true, {}, false}; }

// The parameters the three mail kinds share.
std::vector<AddonParam> MailParams() {
  // A fresh vector is built on each call, so each mail kind owns its own copy.
  return {R("address", "string"),       P("tls", "string", "starttls"),          P("server_name", "string"),
          P("expect_banner", "string"), P("warn_before", "duration", "504h (21 days)"), P("username", "string")};
}

// Only the name, summary and parameters are set; every other field keeps AddonSpec's member
// defaults until Target or a direct assignment changes it.
AddonSpec Kind(std::string name, std::string summary, std::vector<AddonParam> params) {
  AddonSpec s;
  s.name = std::move(name);
  s.summary = std::move(summary);
  s.params = std::move(params);
  return s;
}

// The spec is taken by value and returned, so calls nest around Kind(...). An empty default_port
// means the kind supplies none.
AddonSpec Target(AddonSpec s, std::string target, TargetKind kind, std::string default_port = {}) {
  s.target = std::move(target);
  s.target_kind = kind;
  s.default_port = std::move(default_port);
  return s;
}

// Push order here is registry order, which is the order Addons lists kinds in.
std::vector<AddonSpec> BuildRegistry() {
  std::vector<AddonSpec> r;
  // The trailing true on script_version marks it nest_set, so ValidateParams rejects it as
  // unknown_param when a user supplies it.
  r.push_back(Target(Kind("browsercheck", "scripted Playwright browser journey in a gVisor sandbox, with per-step results",
                          {R("url", "string"), R("script", "string"), P("max_steps", "int", "20"),
                           AddonParam{"script_version", "int", false, {}, true}}),
                     "url", TargetKindURL));
  r.push_back(Target(Kind("dnscheck", "DNS resolution time and record assertions",
                          {R("name", "string"), P("type", "string", "A"), P("resolver", "string"),
                           P("expect", "string_list"), P("max_resolve", "duration")}),
                     "resolver", TargetKindHostPort, "53"));
  r.push_back(Kind("hostmetrics", "bounded Linux CPU, load, memory, swap and paging gauges from procfs",
                   {P("max_sample_interval", "duration", "15m")}));
  r.push_back(Target(
      Kind("httpcheck", "HTTP request with a timing breakdown and response assertions",
           {R("url", "string"), P("method", "string", "GET"), P("headers", "string_map"), P("body", "string"),
            P("expect_status", "int_list", "200"), P("body_matches", "string"), P("max_ttfb", "duration"),
            P("follow_redirects", "bool", "true"), P("assertions", "object_list"), P("auth", "string"),
            P("auth_username", "string"), P("client_cert", "string"), P("oauth_token_url", "string"),
            P("oauth_client_id", "string"), P("oauth_scopes", "string_list"), P("oauth_params", "string_map"),
            P("oauth_client_auth", "string", "basic")}),
      "url", TargetKindURL));
  r.push_back(Target(Kind("icmpping", "ICMP echo round-trip time and packet loss",
                          {R("host", "string"), P("count", "int", "3"), P("spacing", "duration", "200ms"),
                           P("max_rtt", "duration"), P("max_loss_pct", "int")}),
                     "host", TargetKindHost));
  {
    AddonSpec s = Kind("logwatch", "counts pattern matches in a host log file since the last run",
                       {R("path", "string"), R("pattern", "string"), P("warn_at", "int", "1"),
                        P("down_at", "int", "0 (never down)"), P("max_bytes", "int", "4194304 (4 MiB)"),
                        P("initial_tail", "int", "262144 (256 KiB)")});
    s.privileged = true;
    s.local_only = true;
    r.push_back(std::move(s));
  }
  {
    AddonSpec s = Target(Kind("portscan", "nmap-backed open-port drift detection against a declared baseline",
                              {R("host", "string"), R("ports", "string"), R("baseline", "int_list"),
                               P("max_rate", "int", "100"), P("host_timeout", "duration", "60s")}),
                         "host", TargetKindHost);
    s.privileged = true;
    // With no factors, the worst case equals host_timeout (60s by default); adding the 5s margin
    // means a timeout of 65 seconds fits.
    s.budget = AddonBudget{{}, "host_timeout", seconds{5}};
    r.push_back(std::move(s));
  }
  {
    AddonSpec s = Kind("securityupdates", "read-only Debian security-update posture from existing metadata",
                       {P("metadata_max_age", "duration", "48h")});
    s.privileged = true;
    r.push_back(std::move(s));
  }
  {
    AddonSpec s = Target(Kind("sshcheck", "SSH login and a fixed command's exit code and output",
                              {R("address", "string"), R("user", "string"), R("key_file", "string"),
                               P("known_hosts", "string", "~/.ssh/known_hosts"), P("command", "string"),
                               P("expect_exit_code", "int", "0"), P("expect_output", "string"),
                               P("max_command", "duration")}),
                         "address", TargetKindHostPort, "22");
    s.privileged = true;
    s.local_only = true;
    s.defaults_missing_port_only = true;
    r.push_back(std::move(s));
  }
  {
    AddonSpec s = Target(Kind("domainexpiry", "registered domain expiry, from the registry's RDAP or WHOIS",
                              {R("domain", "string"), P("warn_before", "duration", "720h (30 days)")}),
                         "domain", TargetKindNone);
    s.placement = PlacementSingle;
    r.push_back(std::move(s));
  }
  r.push_back(Target(Kind("tcpcheck", "TCP connect, with resolution and connect timed separately",
                          {R("address", "string"), P("max_connect", "duration")}),
                     "address", TargetKindHostPort));
  r.push_back(Target(Kind("grpccheck", "gRPC health check (grpc.health.v1), with connect, TLS and the call timed separately",
                          {R("address", "string"), P("service", "string"), P("tls", "bool", "true"),
                           P("server_name", "string"), P("max_rpc", "duration")}),
                     "address", TargetKindHostPort));
  r.push_back(Target(Kind("websocket", "WebSocket upgrade, with an optional message sent and its reply checked",
                          {R("url", "string"), P("send", "string"), P("expect", "string"), P("subprotocol", "string"),
                           P("headers", "string_map"), P("max_response", "duration")}),
                     "url", TargetKindURL));
  {
    AddonSpec s = Target(Kind("udpcheck", "UDP datagram sent and a reply awaited, retried when lost",
                              {R("address", "string"), P("payload", "string"), P("payload_hex", "string"),
                               P("expect", "string"), P("expect_hex", "string"), P("attempts", "int", "3"),
                               P("max_rtt", "duration")}),
                         "address", TargetKindHostPort);
    s.agent_only = true;
    r.push_back(std::move(s));
  }
  // The three mail kinds share MailParams and differ only in name and summary. The binding copies
  // each pair of string literals, and Kind builds its strings from them.
  for (auto [name, summary] : {std::pair{"smtpcheck", "SMTP greeting, STARTTLS and certificate, with optional login"},
                               std::pair{"imapcheck", "IMAP greeting, STARTTLS and certificate, with optional login"},
                               std::pair{"popcheck", "POP3 greeting, STLS and certificate, with optional login"}}) {
    AddonSpec s = Target(Kind(name, summary, MailParams()), "address", TargetKindHostPort);
    s.agent_only = true;
    r.push_back(std::move(s));
  }
  r.push_back(Kind("synthetic", "multi-step HTTP check: up to 10 requests in order, with variables between steps",
                   {R("steps", "object_list"), P("variables", "string_map")}));
  r.push_back(Target(Kind("tlscert", "TLS certificate expiry and chain validity",
                          {R("address", "string"), P("server_name", "string"),
                           P("warn_before", "duration", "504h (21 days)")}),
                     "address", TargetKindHostPort, "443"));
  {
    AddonSpec s = Target(Kind("traceroute", "traceroute hop path, per-hop RTT, and route-change detection",
                              {R("host", "string"), P("max_hops", "int", "30"), P("probes", "int", "3"),
                               P("wait", "duration", "1s")}),
                         "host", TargetKindHost);
    s.privileged = true;
    // The worst case is max_hops × probes × wait, plus a 2s margin: at defaults, 30 × 3 × 1s + 2s
    // = 92s. These names must match the parameters above, because an unmatched name reads as 0 and
    // hides the budget.
    s.budget = AddonBudget{{"max_hops", "probes"}, "wait", seconds{2}};
    r.push_back(std::move(s));
  }
  return r;
}

const std::vector<AddonSpec>& Registry() {
  // The table is built on the first call; C++ guarantees a function-local static is initialised
  // once, even with concurrent callers.
  static const std::vector<AddonSpec> registry = BuildRegistry();
  return registry;
}

const std::map<std::string, std::string, std::less<>>& LatencyKeys() {
  // std::less<> lets find take a string_view without building a std::string. Kinds missing here,
  // such as traceroute or portscan, get nullopt from AddonLatencyKey.
  static const std::map<std::string, std::string, std::less<>> keys{
      {"httpcheck", "total_ms"},     {"browsercheck", "total_ms"}, {"tcpcheck", "total_ms"},
      {"synthetic", "total_ms"},     {"icmpping", "rtt_avg_ms"},   {"dnscheck", "resolve_ms"},
      {"tlscert", "handshake_ms"},   {"sshcheck", "handshake_ms"}, {"websocket", "handshake_ms"},
      {"domainexpiry", "lookup_ms"}, {"grpccheck", "rpc_ms"},      {"udpcheck", "rtt_ms"},
      {"smtpcheck", "banner_ms"},    {"imapcheck", "banner_ms"},   {"popcheck", "banner_ms"},
  };
  return keys;
}

}  // namespace

// Returns the first parameter whose name matches exactly, case-sensitively, or nullptr.
const AddonParam* AddonSpec::FindParam(std::string_view param) const {
  for (const AddonParam& p : params) {
    if (p.name == param) return &p;
  }
  return nullptr;
}

// The span views the static table in registry order.
std::span<const AddonSpec> Addons() { return Registry(); }

const AddonSpec* FindAddon(std::string_view kind) {
  // Twenty entries: a scan is as quick as a map and keeps registry order the
  // one source of truth.
  for (const AddonSpec& s : Registry()) {
    if (s.name == kind) return &s;
  }
  return nullptr;
}

std::optional<std::string_view> AddonLatencyKey(std::string_view kind) {
  const auto& keys = LatencyKeys();
  auto it = keys.find(kind);
  if (it == keys.end()) return std::nullopt;
  // The view points into the static map's value, so it stays valid for the program's life.
  return std::string_view(it->second);
}

}  // namespace vn::config
