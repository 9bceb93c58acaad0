// Pieces shared by the two engines of src/dialect: path arithmetic with the
// daemon's path rules (CleanPath itself is public, in dialect.h), the in-process notifier, the run-once close of a
// tenant scope, and the PostgreSQL dialect's constructor and placeholder
// rewriting. Only src/dialect includes this.
//
// Thread-safety: the functions are pure; inProcessNotifier and CloseOnce may
// be used from any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/signal.h"
#include "base/thread_annotations.h"
#include "dialect/dialect.h"
#include "dialect/notifier.h"

namespace vn::dialect::internal {

// The non-empty elements joined by "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// All but the last element of `path`, cleaned ("." when there is none).
std::string DirOf(std::string_view path);

// One piece of a URL query: its raw text, its key and value (form decoding:
// %XX and '+' as a space), and whether it counts as a setting.
struct QueryPiece {
  std::string_view raw;  // as written, without the separating '&'
  bool valid = false;    // false (skipped when read) for ';' or a broken escape
  std::string key;       // decoded even when !valid; empty if it does not decode
  std::string value;     // decoded; meaningful only when valid
};

// Splits an encoded query (no leading '?') on '&'. Empty pieces are dropped;
// pieces holding ';' or a broken %-escape are kept with valid == false, so
// they are ignored as settings but can be written back as they were.
std::vector<QueryPiece> SplitQuery(std::string_view encoded);

// Form-encodes one key or value: letters, digits and "-_.~" stay, a space
// becomes '+', every other byte is %XX.
std::string QueryEscape(std::string_view s);

// A Notifier that lives in this process: Notify closes the current signal
// and installs a fresh one.
class inProcessNotifier final : public Notifier {
 public:
  inProcessNotifier() : current_(base::Signal::Make()) {}
  inProcessNotifier(const inProcessNotifier&) = delete;
  inProcessNotifier& operator=(const inProcessNotifier&) = delete;

  void Notify() override;
  std::shared_ptr<base::Signal> Wait() override;

 private:
  std::mutex mu_;
  std::shared_ptr<base::Signal> current_ VN_GUARDED_BY(mu_);
};

// The close of a tenant scope, run once: the first Run does the closing
// steps, and every Run, the first included, rethrows the error the steps
// threw. A concurrent Run waits for the first one to finish rather than
// report success early, so the lock is held across the steps.
class CloseOnce {
 public:
  CloseOnce() = default;
  CloseOnce(const CloseOnce&) = delete;
  CloseOnce& operator=(const CloseOnce&) = delete;

  // Runs `close` on the first call, then `always` whatever `close` did
  // (`always` must not throw). Throws what `close` threw, on every call;
  // returns at once when the close is over.
  void Run(const std::function<void()>& close, const std::function<void()>& always);

 private:
  std::mutex mu_;
  bool done_ VN_GUARDED_BY(mu_) = false;
  std::exception_ptr error_ VN_GUARDED_BY(mu_);
};

// The PostgreSQL dialect for `url` (scheme already "postgres"). Throws
// ErrInvalidPostgresConfig when the client library cannot read it.
std::shared_ptr<const Dialect> postgresFromURL(std::string url);

// Rewrites each `?` placeholder outside quotes, comments and dollar quotes
// to $1, $2, ... in order; a query without `?` comes back unchanged.
std::string rebind(std::string_view query);
// As rebind, also counting the placeholders rewritten into `*placeholders`
// (when not null).
std::string rebind(std::string_view query, std::size_t* placeholders);

}  // namespace vn::dialect::internal

namespace vn::dialect::internal {

// ErrTenantOutsideRoot followed by ": " and the ID quoted, with the sentinel
// kept in the chain.
base::Error OutsideRootError(std::string_view tenant_id);

}  // namespace vn::dialect::internal
