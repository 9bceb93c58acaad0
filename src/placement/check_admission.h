// Check admission: whether a check definition may be saved as sent. Refuses
// local-only kinds, fills the single-placement defaults, validates by kind,
// places a single-placement check on an agent, and refuses targets that do
// not resolve or resolve to an address the outbound guard blocks. Nothing is
// stored; the first step that finds something ends admission.
//
//   CheckRefusal no = checkAdmitted(r.Context(), st, resolve, now, "web", check, prior);
//   if (!no.fields.empty()) ...      // 422 for single_placement/agent_only, else 400
//   else if (!no.problems.empty()) ... // 422 "request could not be processed"
//
// Thread-safety: pure functions over their arguments; a lookup blocks the
// calling thread for at most kTargetLookupLimit per host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/check.h"
#include "store/checks.h"
#include "valid/rules.h"

namespace vn::base {
class Context;
}  // namespace vn::base

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::placement {

// Looks a check target's host name up for check admission: its addresses,
// or a throw when it does not resolve or `ctx` ends first (see
// egress::SystemResolve, the resolver used when none is set).
using TargetResolver = std::function<std::vector<std::string>(const base::Context& ctx, const std::string& host)>;

// The longest one host's lookup may take before it counts as unresolved.
inline constexpr std::chrono::seconds kTargetLookupLimit{3};
// How long after its last data an agent still counts as live (inclusive).
inline constexpr std::int64_t kPlacementLiveSeconds = 600;

// Why a check was not admitted; at most one of the two lists is non-empty.
struct CheckRefusal {
  std::vector<valid::FieldError> fields;  // field errors (field, rule, message)
  std::vector<std::string> problems;      // sentences
  bool Refused() const { return !fields.empty() || !problems.empty(); }
};

// Admission of `check` (changed in place: defaults, the placed source, the
// placement note) against the stored `prior` (null on create), in order:
// local-only kinds, single-placement defaults, validation, placement, the
// source gate (none installed: nothing), the targets. `resolve` empty: the
// system resolver; `now` in Unix seconds.
CheckRefusal checkAdmitted(const base::Context& ctx, store::Store& st, const TargetResolver& resolve, std::int64_t now,
                           const std::string& project, config::Check& check, const config::Check* prior);

// The one problem sentence of the check's targets, or "" when admitted:
// each host the check contacts (a synthetic check's hosts once each, in
// step order), then the parse problem of a later URL.
std::string admitTarget(const base::Context& ctx, const TargetResolver& resolve, const config::Check& check);

// "<field>: target refused" for a host that is, or resolves to any, blocked
// address (an address literal, a legacy numeric form or a localhost name is
// judged without a lookup); "<field>: target could not be resolved" when a
// lookup fails, ends with `ctx`, passes kTargetLookupLimit or finds nothing;
// "" when admitted.
std::string admitHost(const base::Context& ctx, const TargetResolver& resolve, const std::string& field,
                      const std::string& host);

// Single placement at save time: clears the client's note; for a
// single-placement kind naming no source, keeps the prior's one source of
// the same kind, else picks a live eligible agent, else sets the note.
// Never refuses (only a hosted placer could).
std::vector<std::string> placeSingle(store::Store& st, std::int64_t now, const std::string& project,
                                     config::Check& check, const config::Check* prior);

// The candidates eligible for `kind` at `now`, in their order: only the
// marked ones when any is marked; live (last seen at most
// kPlacementLiveSeconds ago, or in the future) and reporting `kind`.
std::vector<std::string> eligibleAgents(const std::vector<store::PlacementCandidate>& candidates,
                                        const std::string& kind, std::int64_t now);
// Why no agent runs a check of `kind`.
std::string unplacedNote(const std::vector<store::PlacementCandidate>& candidates, const std::string& kind);

// The periodic pass over one tenant: keeps each single-placement check on an
// eligible agent, moves it when its agent no longer qualifies, or notes why
// it runs nowhere. Writes only placements that changed, each through
// Store::PlaceCheck; failures are logged and the pass goes on.
void PlaceSingleChecks(const std::string& tenant_id, store::Store& st, std::int64_t now);
// When the pass next has work: `now` while the tenant holds a check of a
// single-placement kind (agents come and go without a write), else none.
// Throws the read error.
std::optional<std::int64_t> SinglePlacementDue(store::Store& st, std::int64_t now);

}  // namespace vn::placement
