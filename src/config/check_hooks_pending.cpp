// Stand-ins for the per-kind validators of check_hooks.h whose models have
// not landed yet: each accepts every definition. When a model defines its
// validator, delete that stand-in here (and this file with the last one).
#include "config/check_hooks.h"

namespace vn::config {

std::vector<valid::FieldError> httpCheckProblems(const Check&) { return {}; }

std::vector<valid::FieldError> syntheticProblems(const Check&) { return {}; }

std::vector<valid::FieldError> browserCheckProblems(const Check&) { return {}; }

double SyntheticSlotWeight(const CheckParams& with) {
  auto it = with.find("steps");
  if (it == with.end() || it->second.kind() != base::JsonValue::Kind::kArray) return 1;
  double weight = 0;
  for (const base::JsonValue& step : it->second.Items()) {
    if (step.kind() != base::JsonValue::Kind::kObject) return 1;
    weight += 1;
    const base::JsonValue* auth = step.Find("auth");
    if (auth != nullptr && auth->kind() == base::JsonValue::Kind::kString && auth->Text() == "oauth_client_credentials") {
      weight += 1;
    }
  }
  return weight < 1 ? 1 : weight;
}

}  // namespace vn::config
