// The check record (one probe that agents run on a cadence) and every value
// derived from it: enabled, effective timeout and down threshold, vantage
// points, the generated alert rule, fleet sources, single-placement defaults,
// the work item handed to an agent and the choice of one agent.
//
//   Check c;
//   valid::Decode(body, c);                          // JSON as the checks API takes it
//   ApplyPlacement(c);                               // single-placement defaults
//   Rule rule = ComposeAlertRule(c, stored_rule);     // only for a check with alert_if
//   Assignment a = AssignmentFor(tenant, "web", "agent-1", c);
//   std::optional<std::string> agent = PickPlacement(PlacementKey(c), live_agents);
//
// Nothing here fails: a kind the registry lacks is treated as a kind without
// flags, target or budget (one vantage point per source, default timeout 10
// seconds, no single placement).
//
// Thread-safety: a Check is a plain value; every function is pure (but
// ApplyPlacement, which changes only the record it is given) and may run on
// any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_params.h"
#include "config/rule.h"
#include "valid/record.h"

namespace vn::config {

// The alert condition a check may carry.
struct AlertIf {
  // Distinct vantage points that must report the check down before its rule
  // fires; 0: a majority of the check's sources.
  std::int64_t down_from = 0;

  static const valid::Fields<AlertIf>& Describe();
};

// One check definition as the checks API receives and answers it.
struct Check {
  std::string name;   // the check's name within its project
  std::string addon;  // the kind, a key of the registry
  CheckParams with;   // the kind's parameters; absent and empty are the same
  std::int64_t interval_seconds = 0;  // seconds between runs; 0: unset
  std::int64_t timeout_seconds = 0;   // 0: the kind's default
  // Names of the project's sources, or fleet regions (IsReservedRegion).
  std::vector<std::string> sources;
  std::optional<bool> enabled;     // absent: enabled
  std::optional<AlertIf> alert_if;  // present: the check owns an alert rule
  // Named values for the environment-capable kinds; absent is not the same
  // as present and empty (an empty one is still refused on other kinds).
  std::optional<std::map<std::string, std::string>> env;
  // Not in JSON: the newest stored script version (browser checks), attached
  // by the store before assignments are built; 0: none.
  std::int64_t run_script_version = 0;
  // Why a single-placement check has no source yet; written by placement.
  std::string placement_note;

  static const valid::Fields<Check>& Describe();
};

// One check as handed to one agent source; JSON keys in this order, none
// ever omitted.
struct Assignment {
  std::string id;               // AssignmentID of tenant, project, source and check name
  std::string addon;
  CheckParams with;             // an empty object when there are none
  std::string interval;         // interval_seconds followed by "s"
  std::string sample_interval;  // the same text as interval
  std::string timeout;          // EffectiveTimeoutSeconds followed by "s"
  std::string report;           // always "on_breach"
  std::int64_t down_level = 0;  // always 400

  static const valid::Fields<Assignment>& Describe();
};

// True for a name of a region of the hosted fleet: two continent letters
// (eu, us, ap, sa, af, me), a hyphen and three lowercase letters ("eu-fra").
// Any other source name is an agent of the project.
bool IsReservedRegion(std::string_view name);

// True when a check of `kind` may carry an env (browsercheck, httpcheck,
// synthetic, smtpcheck, imapcheck, popcheck).
bool IsEnvCapable(std::string_view kind);

// The value of enabled; true when absent.
bool IsEnabled(const Check& c);

// timeout_seconds when above 0; else 30 for synthetic, 60 for browsercheck
// and 10 for every other kind, known or not.
std::int64_t EffectiveTimeoutSeconds(const Check& c);

// alert_if.down_from when present and above 0; else half the number of
// sources (rounded down) plus 1.
std::int64_t EffectiveDownFrom(const Check& c);

// 1 for a single-placement kind; else the number of sources.
std::int64_t VantagePoints(const Check& c);

// When alert_if is present, more than one source is named and the effective
// threshold is 1: the advice to require a majority. Empty otherwise.
std::string SingleVantageWarning(const Check& c);

// The check's name followed by " is down".
std::string AlertRuleName(const Check& c);

// A copy of `existing` (an empty rule when null) with the name, match,
// identifier keys and fire-after threshold the check owns; every other field
// of the existing rule is kept.
Rule ComposeAlertRule(const Check& c, const Rule* existing);

// The number of sources that name a fleet region.
std::int64_t FleetSources(const Check& c);

// For a single-placement kind: interval 0 becomes 86400, then timeout 0
// becomes 30 when the interval is above 30, then a present alert_if becomes
// one with down_from 1. Other kinds are left unchanged.
void ApplyPlacement(Check& c);

// "asg_" and the first 24 hex digits of a SHA-256 over the four values, each
// as its byte length in decimal, ":", its bytes and a line feed. The same
// four values always give the same identifier.
std::string AssignmentID(std::string_view tenant_id, std::string_view project, std::string_view source,
                         std::string_view check_name);

// The work item of `c` for one agent source. An environment-capable kind
// gets `script_version` (when run_script_version is above 0) and `env` (when
// it has entries) added to a copy of its parameters; `c` is never changed.
Assignment AssignmentFor(std::string_view tenant_id, std::string_view project, std::string_view source,
                         const Check& c);

// What single placement hashes: the kind's target value, lowercased and
// without one trailing ".", when the kind has a target and `with` holds a
// non-empty string there; else the check's name.
std::string PlacementKey(const Check& c);

// Rendezvous (highest-random-weight) choice of one member for `key`: the
// member whose SHA-256 over member, a zero byte and key is greatest (the
// earliest among equals). nullopt for an empty list. Removing a member moves
// only the keys it held.
std::optional<std::string> PickPlacement(std::string_view key, std::span<const std::string> members);

}  // namespace vn::config
