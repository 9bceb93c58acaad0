// The per-kind validators that live beside the HTTP, browser and synthetic
// check models, called by the check validation (check_validate.h) and the
// per-kind dispatch (check_kinds.h). This header is the contract between
// those files: each function is defined by the model it names.
//
//   for (valid::FieldError& p : httpCheckProblems(check)) problems.push_back(std::move(p));
//
// Every validator reads the decoded definition only and returns refusals as
// FieldError records (field, rule, message), empty when the definition is
// sound; none fails otherwise. The generic parameter rules (ValidateParams)
// have run before and are not repeated: a parameter that is absent, or not
// of the type a rule reads, draws no problem here.
//
// Thread-safety: pure functions; callable from any number of threads.
#pragma once

#include <vector>

#include "config/check.h"
#include "valid/rules.h"

namespace vn::config {

// An httpcheck's own rules: assertions, the authentication kinds and their
// parameters, the reserved Authorization header, its env.
std::vector<valid::FieldError> httpCheckProblems(const Check& check);

// A synthetic check's own rules: steps, variables, templates, extractions,
// per-step authentication, its env.
std::vector<valid::FieldError> syntheticProblems(const Check& check);

// A browsercheck's own rules followed by those of its env.
std::vector<valid::FieldError> browserCheckProblems(const Check& check);

// The relative cost of one run of a synthetic check: the number of steps
// plus one per step whose auth is oauth_client_credentials, at least 1; 1
// when the steps cannot be read.
double SyntheticSlotWeight(const CheckParams& with);

}  // namespace vn::config
