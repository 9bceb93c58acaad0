// Whole-definition operations over a check: its complete validation, the
// refusal of kinds that run only from an agent's own configuration, and its
// capacity weight and slot cost.
//
//   if (auto p = LocalOnlyProblems(check, stored ? &*stored : nullptr); !p.empty()) return Refuse(p);
//   ApplyPlacement(check);
//   if (auto p = Validate(check); !p.empty()) return Refuse(p);
//   double slots = SlotCost(check);   // weighted runs per minute
//
// Thread-safety: pure functions over the immutable registry; callable from
// any number of threads.
#pragma once

#include <vector>

#include "config/check.h"
#include "valid/rules.h"

namespace vn::config {

// Every problem of the definition, in this order (nothing stops early): the
// record's field rules; the interval floors (5 seconds, 3600 for
// domainexpiry); timeout below interval; interval required; sources
// required, or at most one for a single-placement kind; the first repeated
// source; the parameter rules (ValidateParams, with the effective timeout);
// the agent-only rule and the kind's own rules; env on a kind that takes
// none (or a browser check's own rules); alert_if.down_from above the
// vantage points. Empty means valid.
std::vector<valid::FieldError> Validate(const Check& check);

// For a local-only kind (logwatch, sshcheck): one "local_only" problem on
// "addon" unless `prior` (the stored version before an edit; null on
// create) has the same kind and parameters that serialise to the same JSON
// (keys sorted). Other kinds, known or not: none.
std::vector<valid::FieldError> LocalOnlyProblems(const Check& check, const Check* prior);

// The relative cost of one run: 20 for a browser check; 2 for an HTTP check
// with a non-empty body, else 1; a synthetic check by its steps; an icmpping
// its count when that is at least 1, else 3; 1 for any other kind.
double SlotWeight(const Check& check);

// Weighted runs per minute: 0 when disabled or without an interval, else
// SlotWeight x (60 / interval_seconds) x the greater of 1 and FleetSources.
double SlotCost(const Check& check);

}  // namespace vn::config
