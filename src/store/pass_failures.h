// PassFailures: what one background pass over many subjects (rules,
// watched sources) passed over. A pass must not let one broken subject
// starve every later one of the tenant for good: it notes the failure here,
// goes on with the next subject, and at its end reports them all at once.
//
//   PassFailures failures(escalationFailures(), "escalation", "rule");
//   for (const auto& [project, rule] : subjects) {
//     try { step(project, rule); } catch (const base::Error& e) { failures.Note(project + "/" + rule, e); }
//   }
//   failures.Finish(escalation_log_after_, now, tenant_id_);  // throws when any failed
//
// Module-internal to the store. Thread-safety: one pass, one thread; the
// `log_after` stamp handed to Finish may be shared by concurrent passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::obs {
class Counter;
}  // namespace vn::obs

namespace vn::store {

class PassFailures {
 public:
  // `counter` counts every noted failure and must outlive this object;
  // `pass` names the pass in the log line and the errors ("source
  // health"); `unit` is what it passes over, in the singular ("check").
  PassFailures(const obs::Counter& counter, std::string_view pass, std::string_view unit);
  PassFailures(const PassFailures&) = delete;
  PassFailures& operator=(const PassFailures&) = delete;

  // Counts the failure of `subject` ("web/errors") and keeps it for the
  // report; the first one is kept wrapped "<pass> (<subject>)".
  void Note(std::string subject, const base::Error& err);

  // The number of failures noted so far.
  std::int64_t Count() const { return failed_; }

  // Does nothing when no failure was noted. Otherwise writes one log line
  // naming the number and up to 20 subjects ("tenant T: <pass>: 2
  // <unit>(s) passed over: web/a, web/b"), unless the previous line was
  // written less than a minute of pass time before `now` (Unix seconds;
  // `log_after` holds the time before which none is written, one per store
  // and pass), and throws the first failure, wrapped "<n> <pass> <unit>s
  // failed, the first" when there were several.
  void Finish(std::atomic<std::int64_t>& log_after, std::int64_t now, std::string_view tenant) const;

 private:
  const obs::Counter& counter_;
  const std::string pass_;
  const std::string unit_;
  std::int64_t failed_ = 0;
  std::optional<base::Error> first_;
  std::vector<std::string> subjects_;  // the first ones, for the log line
};

}  // namespace vn::store
