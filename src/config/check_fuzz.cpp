// Fuzz target for check definitions: decoding, parameter validation, the
// whole validation, target hosts, placement and assignments. Built as a
// libFuzzer target with clang (VN_LIBFUZZER=ON) and, always, linked into the
// fixed-count random-input driver that CTest runs (check_fuzz_driver.cpp).
//
// Beyond "no crash, no unbounded work" it checks: a refusal is a
// base::Error; an unknown kind draws exactly one parameter problem; every
// parameter problem names "addon", "timeout_seconds" or a "with." field;
// a budget problem comes alone; validation is the same after an encode and
// decode round trip; the derived values hold their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/check.h"
#include "config/check_params.h"
#include "config/check_target.h"
#include "config/check_validate.h"
#include "testing/fuzz_driver.h"
#include "valid/record.h"

namespace {

using vn::config::Check;
using vn::valid::FieldError;

[[noreturn]] void Fail(const char* what, const std::string& input) {
  vn::testing::FuzzFailure("check_fuzz", what, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Check c;
  try {
    vn::valid::Decode(input, c);
  } catch (const vn::base::Error&) {
    return 0;
  } catch (...) {
    Fail("refusal is not a base::Error", input);
  }

  const std::vector<FieldError> params = vn::config::ValidateParams(c.addon, c.with, c.timeout_seconds);
  if (vn::config::FindAddon(c.addon) == nullptr && params.size() != 1) Fail("unknown kind not reported once", input);
  for (const FieldError& e : params) {
    if (e.rule.empty() || e.message.empty()) Fail("problem without rule or message", input);
    if (e.field != "addon" && e.field != "timeout_seconds" && e.field.rfind("with.", 0) != 0) {
      Fail("parameter problem outside with", input);
    }
    if (e.rule == "timeout_budget" && params.size() != 1) Fail("budget problem beside others", input);
  }
  if (vn::config::ValidateParams(c.addon, c.with, c.timeout_seconds) != params) Fail("validation not repeatable", input);

  const std::vector<FieldError> problems = vn::config::Validate(c);
  Check again;
  try {
    vn::valid::Decode(vn::base::EncodeJSON(vn::valid::ToJSON(c)), again);
  } catch (const vn::base::Error&) {
    Fail("encoding does not decode", input);
  }
  again.run_script_version = c.run_script_version;
  if (vn::config::Validate(again) != problems) Fail("validation differs after a round trip", input);

  vn::config::TargetResult target = vn::config::TargetHost(c.addon, c.with);
  if (target.host && !target.error.empty()) Fail("host and error at once", input);
  vn::config::ContactedHostList hosts = vn::config::ContactedHosts(c.addon, c.with);
  if (target.host && (hosts.hosts.empty() || hosts.hosts.front().host != *target.host)) {
    Fail("contacted hosts miss the target", input);
  }
  for (const vn::config::ContactedHost& h : hosts.hosts) {
    if (h.host.empty()) Fail("empty contacted host", input);
  }

  if (vn::config::SlotWeight(c) < 1) Fail("weight below 1", input);
  if (vn::config::SlotCost(c) < 0) Fail("negative cost", input);
  if (vn::config::EffectiveDownFrom(c) < 1) Fail("down threshold below 1", input);
  (void)vn::config::SingleVantageWarning(c);
  (void)vn::config::ComposeAlertRule(c, nullptr);
  vn::config::Assignment a = vn::config::AssignmentFor("t", "p", "s", c);
  if (a.id.size() != 28) Fail("assignment id length", input);
  std::vector<std::string> members = {"a", "b", "c"};
  if (!vn::config::PickPlacement(vn::config::PlacementKey(c), members)) Fail("no member picked", input);
  vn::config::ApplyPlacement(c);
  return 0;
}
