// The check figures of the plan read-out: how many checks the tenant
// defines and how much browser run time its current month has metered.
#include <ctime>

#include <fmt/format.h>

#include "dialect/database.h"
#include "store/store.h"

namespace vn::store {

std::int64_t Store::CheckCount() { return db_->QueryRow("SELECT COUNT(*) FROM checks").Int(0); }

std::string BrowserUsageMonth(std::int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04d}-{:02d}", utc.tm_year + 1900, utc.tm_mon + 1);
}

std::int64_t Store::BrowserUsage(std::int64_t now) {
  std::optional<dialect::Row> r =
      db_->QueryOne("SELECT run_ms FROM browser_usage WHERE month = ?", {BrowserUsageMonth(now)});
  return r ? r->Int(0) : 0;
}

}  // namespace vn::store
