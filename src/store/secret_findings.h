// Secret findings: one record per project, source and finding pattern
// (a pattern name of secrets/patterns.h, or "key named `<field>`") that
// ingest detected in a source's events, and the "secret-warning" alert each
// new finding opens. The operations are methods of Store (store.h, "Secret
// findings"); recording runs inside the ingest transaction.
//
//   for (const store::SecretFinding& f : s.SecretFindings({"web"}))
//     if (f.State == store::kFindingOpen) warn(f.Source, f.Pattern);
//   s.DismissSecretFinding("web", id, now);  // ErrFindingNotFound for a wrong id
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "valid/record.h"

namespace vn::store {

// "store: unknown secret finding": DismissSecretFinding with an id that no
// finding of the project has.
extern const base::Error ErrFindingNotFound;

// The states of a finding: open until a member dismisses it; "blocked" once
// a block of its value cleared it from the stored history (it opens again
// when seen again). A dismissed finding stays dismissed.
inline constexpr char kFindingOpen[] = "open";
inline constexpr char kFindingDismissed[] = "dismissed";
inline constexpr char kFindingBlocked[] = "blocked";

// The rule name and origin kind of the alert a finding opens; no stored
// rule has this name, and the orphan sweep leaves these alerts alone.
inline constexpr char kSecretWarningRule[] = "secret-warning";
inline constexpr char kSecretWarningKind[] = "secret_warning";
// The level of a secret-warning alert.
inline constexpr std::int64_t kSecretWarningLevel = 300;

// A project holds at most this many findings; patterns new to a project at
// the cap are not recorded (the line is still flagged).
inline constexpr std::int64_t kMaxFindingsPerProject = 200;

// The identity of a secret-warning alert: "secret:<source>:<pattern>".
std::string secretAlertIdentity(std::string_view source, std::string_view pattern);

// A source and a finding pattern: the key of a finding within its project.
struct SourcePattern {
  std::string Source;
  std::string Pattern;
};

// One finding as listed.
struct SecretFinding {
  std::int64_t ID = 0;
  std::string Project;
  std::string Source;
  std::string Pattern;
  std::string State;           // kFindingOpen, kFindingDismissed or kFindingBlocked
  std::int64_t FirstSeen = 0;  // Unix seconds of the first detection
  std::int64_t LastSeen = 0;   // Unix seconds of the latest detection
  std::int64_t Count = 0;      // events it was detected in
  // The newest flagged log line of the same project and source (whatever
  // was found in it); nullopt (JSON null) when none is stored.
  std::optional<std::int64_t> LatestLineID;

  static const valid::Fields<SecretFinding>& Describe();
  bool operator==(const SecretFinding&) const = default;
};

}  // namespace vn::store
