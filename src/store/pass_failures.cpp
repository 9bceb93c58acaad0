#include "store/pass_failures.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "obs/registry.h"

namespace vn::store {
namespace {

// Every later pass meets the same broken subject again.
constexpr std::int64_t kLogEverySeconds = 60;
// Subjects named in one log line.
constexpr std::size_t kLoggedSubjects = 20;

}  // namespace

PassFailures::PassFailures(const obs::Counter& counter, std::string_view pass, std::string_view unit)
    : counter_(counter), pass_(pass), unit_(unit) {}

void PassFailures::Note(std::string subject, const base::Error& err) {
  counter_.Inc();
  if (failed_++ == 0) first_ = base::Wrapf(err, "{} ({})", pass_, subject);
  if (subjects_.size() < kLoggedSubjects) subjects_.push_back(std::move(subject));
}

void PassFailures::Finish(std::atomic<std::int64_t>& log_after, std::int64_t now, std::string_view tenant) const {
  if (failed_ == 0) return;
  std::int64_t after = log_after.load();
  if (now >= after && log_after.compare_exchange_strong(after, now + kLogEverySeconds)) {
    // Subjects are names members chose ("project/rule"): quoted, so none
    // can pass for the end of the list or of the line.
    std::vector<std::string> quoted;
    quoted.reserve(subjects_.size());
    for (const std::string& subject : subjects_) quoted.push_back(base::LogQuote(subject));
    base::Log("tenant {}: {}: {} {}(s) passed over: {}{}", tenant, pass_, failed_, unit_, fmt::join(quoted, ", "),
              failed_ > static_cast<std::int64_t>(subjects_.size()) ? ", ..." : "");
  }
  if (failed_ == 1) throw *first_;
  throw base::Wrapf(*first_, "{} {} {}s failed, the first", failed_, pass_, unit_);
}

}  // namespace vn::store
