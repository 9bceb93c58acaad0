// The browser part of an agent result (the key "browser" of the results
// body): its decoding rules, the further checks of BrowserProblems, and the
// run it records.
//
//   std::optional<BrowserResult> part;
//   std::vector<valid::FieldError> bad = BrowserProblems(res.browser, part);
//   if (!bad.empty()) ... 400 "validation failed"
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "valid/record.h"

namespace vn::server::internal {

struct BrowserResultStep {
  std::string name;
  std::string status;
  std::int64_t ms = 0;
  std::string error;
  static const valid::Fields<BrowserResultStep>& Describe();
};

struct BrowserResultVitals {
  std::optional<double> lcp_ms;
  std::optional<double> cls;
  std::optional<double> inp_ms;
  static const valid::Fields<BrowserResultVitals>& Describe();
};

struct BrowserResultArtifact {
  std::string kind;
  std::int64_t bytes = 0;
  std::string sha256;
  static const valid::Fields<BrowserResultArtifact>& Describe();
};

struct BrowserResult {
  std::string run_id;
  std::int64_t script_version = 0;
  std::int64_t duration_ms = 0;
  std::vector<BrowserResultStep> steps;
  BrowserResultVitals vitals;
  std::vector<BrowserResultArtifact> artifacts;
  static const valid::Fields<BrowserResult>& Describe();
};

// The largest size of each artifact kind, in bytes.
extern const std::map<std::string, std::int64_t, std::less<>> kBrowserArtifactMaxBytes;
// The content type and file name of each artifact kind.
extern const std::map<std::string, std::string, std::less<>> kBrowserArtifactTypes;
extern const std::map<std::string, std::string, std::less<>> kBrowserArtifactNames;

// Whether `id` matches ^[a-z0-9-]{1,64}$.
bool browserRunID(std::string_view id);
// The first source that names a fleet region; empty when none does.
std::string firstFleetSource(const std::vector<std::string>& sources);

// Decodes the browser part (null: none, `part` left empty) and answers its
// problems, named under "browser.": first the decoding rules, then, when
// those pass, the run ID form, repeated kinds and sizes per kind, all
// together in that order. A value of the wrong JSON type answers one
// problem with the rule "type".
std::vector<valid::FieldError> BrowserProblems(const base::JsonValue& browser, std::optional<BrowserResult>& part);

}  // namespace vn::server::internal
