// The browser part of an agent result: decoding rules and the checks that
// follow them. A run keeps at most one artifact of each kind, each within
// its kind's size.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "config/check.h"
#include "server/browser_results_internal.h"
#include "valid/record.h"
#include "valid/rules.h"

namespace vn::server::internal {

// The function-local static builds this rule table once, on first call, and every later call
// returns the same reference. A step's status is required and must be one of up, down or skipped;
// the test shows a step with status "late" reported as browser.steps[1].status under the rule
// oneof.
const valid::Fields<BrowserResultStep>& BrowserResultStep::Describe() {
  static const valid::Fields<BrowserResultStep> fields{
      {&BrowserResultStep::name, "name", "bytelen=0-128"},
      {&BrowserResultStep::status, "status", "required,oneof=up down skipped"},
      {&BrowserResultStep::ms, "ms", "gte=0,lte=3600000"},
      {&BrowserResultStep::error, "error", "bytelen=0-512"},
  };
  return fields;
}

// Each vital is an optional double. The test shows a cls of 1001 refused under lte at
// browser.vitals.cls, so a vital that is present is held to its range.
const valid::Fields<BrowserResultVitals>& BrowserResultVitals::Describe() {
  static const valid::Fields<BrowserResultVitals> fields{
      {&BrowserResultVitals::lcp_ms, "lcp_ms", "omitempty,gte=0,lte=3600000"},
      {&BrowserResultVitals::cls, "cls", "omitempty,gte=0,lte=1000"},
      {&BrowserResultVitals::inp_ms, "inp_ms", "omitempty,gte=0,lte=3600000"},
  };
  return fields;
}

// The kind rule allows exactly the three keys of the kind maps below. The bytes bound here is the
// largest per-kind cap; the smaller screenshot cap is checked afterwards in BrowserProblems. A
// sha256 such as "abc" fails the len rule.
const valid::Fields<BrowserResultArtifact>& BrowserResultArtifact::Describe() {
  static const valid::Fields<BrowserResultArtifact> fields{
      {&BrowserResultArtifact::kind, "kind", "required,oneof=screenshot video trace"},
      {&BrowserResultArtifact::bytes, "bytes", "gte=0,lte=52428800"},
      {&BrowserResultArtifact::sha256, "sha256", "required,hexadecimal,len=64"},
  };
  return fields;
}

// The rule "max=3" on artifacts matches the three kinds, each of which BrowserProblems allows
// once. "dive" carries the element rules into each step and artifact, which is why problems are
// named by their full path, such as steps[1].status. vitals carries no rule string of its own.
const valid::Fields<BrowserResult>& BrowserResult::Describe() {
  static const valid::Fields<BrowserResult> fields{
      {&BrowserResult::run_id, "run_id", "required,max=64"},
      {&BrowserResult::script_version, "script_version", "gte=0"},
      {&BrowserResult::duration_ms, "duration_ms", "gte=0,lte=3600000"},
      {&BrowserResult::steps, "steps", "max=20,dive"},
      {&BrowserResult::vitals, "vitals"},
      {&BrowserResult::artifacts, "artifacts", "max=3,dive"},
  };
  return fields;
}

// BrowserProblems looks up a kind here with .at, which would throw for an unknown key. It reaches
// that lookup only after the kind's oneof rule has passed, so these keys must stay the same three
// as that rule and as the two maps below.
const std::map<std::string, std::int64_t, std::less<>> kBrowserArtifactMaxBytes{
    {"screenshot", 5242880}, {"video", 52428800}, {"trace", 52428800}};
// Gives the Content-Type of a downloaded artifact. handleGetBrowserArtifact also uses its keys to
// decide whether a requested kind is valid.
const std::map<std::string, std::string, std::less<>> kBrowserArtifactTypes{
    {"screenshot", "image/png"}, {"video", "video/webm"}, {"trace", "application/zip"}};
// Each file name is appended to the run ID with a hyphen, so run r-1 downloads its screenshot as
// "r-1-screenshot.png".
const std::map<std::string, std::string, std::less<>> kBrowserArtifactNames{
    {"screenshot", "screenshot.png"}, {"video", "video.webm"}, {"trace", "trace.zip"}};

// The length check runs first, so an empty or over-long ID is refused without scanning it. Upper
// case is refused, so "Run-1" fails the run_id rule and a route asking for "R-1" answers unknown
// run.
bool browserRunID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Sources are tried in their stored order. For {"edge", "eu-fra"} the result is "eu-fra". The
// empty result makes handleRunBrowserCheck answer 501, because "" is not a reserved region.
std::string firstFleetSource(const std::vector<std::string>& sources) {
  for (const std::string& s : sources) {
    if (config::IsReservedRegion(s)) return s;
  }
  return "";
}

// `part` is cleared first, so a refused or null part never leaves an earlier value behind. The
// JSON is re-encoded and decoded into the struct, and any decode error becomes the single "type"
// problem.
std::vector<valid::FieldError> BrowserProblems(const base::JsonValue& browser, std::optional<BrowserResult>& part) {
  part.reset();
  if (browser.IsNull()) return {};
  BrowserResult decoded;
  try {
    valid::Decode(base::EncodeJSON(browser, base::JsonForm::kStored), decoded);
  } catch (const base::Error&) {
    return {valid::FieldError{"browser", "type", "browser must be an object of the browser result's fields"}};
  }
  std::vector<valid::FieldError> out = valid::StructPaths(decoded);
  for (valid::FieldError& f : out) f.field = "browser." + f.field;
  // Structural problems are returned on their own. This means the checks below only ever see a
  // well-formed value, and the .at lookup never meets an unknown kind.
  if (!out.empty()) return out;
  if (!browserRunID(decoded.run_id)) {
    out.push_back({"browser.run_id", "run_id", "browser.run_id must be 1 to 64 of a-z, 0-9 and -"});
  }
  // Every later problem is collected, not just the first. For example, two screenshots with an
  // oversized second one yield both a unique problem and a max problem at artifacts[1].
  std::set<std::string> seen;
  for (std::size_t i = 0; i < decoded.artifacts.size(); ++i) {
    const BrowserResultArtifact& a = decoded.artifacts[i];
    const std::string prefix = fmt::format("browser.artifacts[{}]", i);
    // insert reports false when the kind was already seen. The first artifact of a kind is
    // therefore kept, and each later one is flagged at its own index.
    if (!seen.insert(a.kind).second) {
      out.push_back({prefix + ".kind", "unique", "a run keeps at most one " + a.kind});
    }
    const std::int64_t max = kBrowserArtifactMaxBytes.at(a.kind);
    // A screenshot of 5242881 bytes gives "a screenshot is at most 5242880 bytes" at
    // browser.artifacts[0].bytes.
    if (a.bytes > max) out.push_back({prefix + ".bytes", "max", fmt::format("a {} is at most {} bytes", a.kind, max)});
  }
  // The decoded result is handed out only when no problem was found at all.
  if (out.empty()) part = std::move(decoded);
  return out;
}

}  // namespace vn::server::internal
