// The check-kind registry: the twenty kinds of check this system accepts,
// with each kind's flags, target parameter, typed parameters, defaults and
// run-time budget, and the result key each kind reports its latency under.
//
//   const AddonSpec* spec = FindAddon("tcpcheck");       // nullptr: unknown kind
//   if (spec && spec->target_kind == TargetKindHostPort) { ... spec->target ... }
//   std::optional<std::string_view> key = AddonLatencyKey("icmpping");  // "rtt_avg_ms"
//
// The tables are built once, on first use (a function-local static, so the
// first call from any thread is safe), and never change afterwards.
//
// Thread-safety: immutable after construction; every function may run on any
// number of threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vn::config {

// How a kind's target parameter names the host the check contacts.
enum TargetKind : int {
  TargetKindNone = 0,      // not a network host; never resolved
  TargetKindHost = 1,      // a bare host name or address
  TargetKindHostPort = 2,  // host:port (an IPv6 literal in brackets)
  TargetKindURL = 3,       // an absolute URL
};

// Where a kind's checks run.
enum Placement : int {
  PlacementEachSource = 0,  // every named source runs the check
  PlacementSingle = 1,      // once, from one agent that placement picks
};

// One parameter of a kind.
struct AddonParam {
  std::string name;  // the key in a check's `with`
  // One of "string", "int", "bool", "duration", "int_list", "string_map",
  // "object_list", "string_list" (see paramTypeMismatch, check_params.h).
  std::string type;
  bool required = false;
  // The agent's default, as text for people ("720h (30 days)"); only the
  // budget computation reads it, when the parameter is absent.
  std::string default_text;
  // Set by the service itself: a user may not give it, and parameter
  // validation treats it as no parameter of the kind.
  bool nest_set = false;
};

// A worst-case run time computed from parameters: the span times the product
// of the factors, plus a margin.
struct AddonBudget {
  std::vector<std::string> factors;  // names of integer parameters, multiplied
  std::string span;                  // name of a duration parameter
  std::chrono::nanoseconds margin{0};
};

// One registry entry.
struct AddonSpec {
  std::string name;      // the value of a check's `addon`
  std::string summary;   // one line, descriptive only
  bool privileged = false;  // descriptive only; nothing acts on it
  // Runs only from an agent's own local configuration: never stored here,
  // never assigned, shown paused.
  bool local_only = false;
  // Runs only on the tenant's own agents, never from a fleet region.
  bool agent_only = false;
  std::string target;  // the parameter naming what the check contacts; empty: none
  TargetKind target_kind = TargetKindNone;
  std::string default_port;  // used when the target names no port; empty: a port is required
  // With a default port: only an address whose port is missing may omit it
  // (an unbracketed IPv6 literal is refused rather than read as a host).
  bool defaults_missing_port_only = false;
  std::vector<AddonParam> params;  // in registry order
  std::optional<AddonBudget> budget;
  Placement placement = PlacementEachSource;

  // The parameter named `param`, or nullptr.
  const AddonParam* FindParam(std::string_view param) const;
};

// Every kind, in registry order.
std::span<const AddonSpec> Addons();

// The entry of `kind`, or nullptr when the registry lacks it. The pointer
// stays valid for the life of the process.
const AddonSpec* FindAddon(std::string_view kind);

// The key of an agent result's `keys` whose number is recorded as the run's
// latency in milliseconds; nullopt for a kind that records none (also an
// unknown kind).
std::optional<std::string_view> AddonLatencyKey(std::string_view kind);

}  // namespace vn::config
