// The inner values of event ingest, shared by ingest.cpp (preparing a
// request's events on its own thread) and ingest_group.cpp (writing the
// events of many requests in one transaction).
//
//   internal::IngestWork work = ...;           // prepared on the request's thread
//   IngestWriter::Run(ticket{&work}, ...);     // written in a group
//
// Thread-safety: plain values; a work item belongs to its request's thread
// except while the group that holds it is written.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/rule.h"
#include "store/alert_engine_internal.h"
#include "store/ingest.h"

namespace vn::dialect {
class Dialect;
class Tx;
}  // namespace vn::dialect

namespace vn::store {

struct CheckRun;
struct SourceIdentity;

namespace internal {

struct BlockList;

// A project's rules as ingest evaluates them: the ones that decode, in name
// order, read at one version of the project.
struct ProjectRules {
  std::int64_t version = 0;  // the project's configuration version when read; 0: no such project
  std::vector<std::shared_ptr<const config::Rule>> rules;
};

// A rule that accepts an event, with the event's identity under it.
struct MatchedRule {
  const config::Rule* rule = nullptr;  // owned by the work's ProjectRules
  RuleIdentity id;
};

// One event with everything done that needs no lock: the fields resolved,
// blocked values rewritten, secrets detected, the texts cleaned, the stored
// JSON written and the project's rules matched.
struct PreparedIngest {
  IngestEvent Event;
  std::int64_t Level = 0;
  std::vector<std::string> Patterns;  // secret patterns found
  CleanedText Text;
  std::string TemplateSHA;
  std::string KeysJSON;  // the rewritten attributes as the `logs` row keeps them
  std::string TagsJSON;  // the rewritten tags as the `logs` row keeps them
  std::vector<MatchedRule> Matched;  // in name order
};

// What storing events changed, for the wakes after the commit.
struct IngestEffects {
  bool Alerted = false;
  bool HealthResolved = false;
  bool SecretAlert = false;
  bool StoredLine = false;

  void Merge(const IngestEffects& o) {
    Alerted |= o.Alerted;
    HealthResolved |= o.HealthResolved;
    SecretAlert |= o.SecretAlert;
    StoredLine |= o.StoredLine;
  }
};

// A check run written in a group ahead of its result's event
// (Store::IngestCheckResult): classified on the request's thread, written
// and judged for recovery by whichever request writes the group.
struct GroupedCheckRun {
  const CheckRun* run = nullptr;
  bool maintenance = false;
  std::exception_ptr run_err;
  std::exception_ptr recovery_err;
  bool recovered = false;
};

// One request's events on their way through a group.
struct IngestWork {
  const SourceIdentity* source = nullptr;
  std::int64_t now = 0;  // Unix seconds of arrival
  std::span<const IngestItem> items;  // as sent; the caller's, alive until the group is written
  std::shared_ptr<const ProjectRules> rules;
  std::shared_ptr<const BlockList> blocks;  // the blocks `prepared` was redacted with
  std::vector<std::optional<PreparedIngest>> prepared;  // nullopt: failed before the transaction
  std::vector<IngestOutcome> outcomes;
  GroupedCheckRun* check_run = nullptr;  // written before the events; null: none
};

// Refreshes the template's last_seen, or stores the template (cut to
// kStoredTemplateBytes) while the store holds fewer than kMaxTemplates;
// answers whether its row is there now. Throws the database error.
// REQUIRES: `tx` holds the sequence row.
bool upsertTemplate(dialect::Tx& tx, std::string_view project, std::string_view sha, std::string_view full_template,
                    std::int64_t now);

// One log line to store: the event, its source, and when it is stored.
struct LogLineWrite {
  const SourceIdentity* source;
  const PreparedIngest* ev;
  std::int64_t now;
};

// Stores the lines in order, ids rising with it. Throws the database error,
// after which some of them may be written: the caller's transaction or
// savepoint is what undoes them.
void insertLogLines(dialect::Tx& tx, const dialect::Dialect& engine, std::span<const LogLineWrite> lines);

// Stores the event's log line at `now`. Throws the database error.
inline void insertLogLine(dialect::Tx& tx, const dialect::Dialect& engine, const SourceIdentity& source,
                          const PreparedIngest& ev, std::int64_t now) {
  const LogLineWrite line{&source, &ev, now};
  insertLogLines(tx, engine, std::span(&line, 1));
}

// The rules of `rules` that accept the prepared event, each with the
// event's identity under it. Pure.
std::vector<MatchedRule> matchRules(const ProjectRules& rules, const SourceIdentity& source,
                                    const PreparedIngest& ev);

}  // namespace internal
}  // namespace vn::store
