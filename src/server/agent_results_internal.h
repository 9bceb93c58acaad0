// The pieces of the agent result route that are worth testing on their
// own: the body, its scrubbed copy, the run status, the numbers and texts
// derived from its keys, the stored message, and the memo that makes a
// repeated result count once.
//
//   AssignmentResult res = ...;                       // decoded body
//   std::string status = resultStatus(res);           // "up", "down", ...
//   std::optional<double> ms = numericKey(res.keys["latency_ms"]);
//
// Thread-safety: plain values and pure functions; ResultMemo is
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/thread_annotations.h"
#include "store/check_history.h"
#include "valid/record.h"

namespace vn::config {
struct Check;
}  // namespace vn::config

namespace vn::server {

class EnvScrubber;

namespace internal {

// The body of POST /v1/agent/results.
struct AssignmentResult {
  std::string assignment_id;
  std::string message;
  std::int64_t level = 0;  // 0: the default 200
  std::map<std::string, base::JsonValue> keys;
  std::vector<std::string> tags;
  base::JsonValue browser;  // null when absent; see browser_results_internal.h
  std::string trigger;      // "" or "rerun"
  // Never read from a body: false and empty on the agent route.
  bool manual = false;
  std::string server_id;
  // A new field is carried over in scrubbedResult too, which builds its
  // copy field by field.

  static const valid::Fields<AssignmentResult>& Describe();
};

// The most bytes a stored message keeps.
inline constexpr std::size_t kMaxResultMessage = 65536;

// Whether every number among the keys (at any depth) is a finite double.
bool resultKeysInRange(const AssignmentResult& res);

// A copy of `res` with message, tags, key values (at any depth) and the
// browser steps' names and errors scrubbed; `res` itself is untouched.
// Without a scrubber, an unchanged copy.
AssignmentResult scrubbedResult(const AssignmentResult& res, const EnvScrubber* scrubber);

// "status:" followed by up, down, error or degraded in the first such tag
// decides; otherwise the (adjusted) level: 400 or more down, below 300 up,
// else degraded. "error" only ever comes from a tag.
std::string resultStatus(const AssignmentResult& res);

// A JSON number as itself; a string that, trimmed of white space, reads
// whole as a decimal floating-point number. Anything else: nullopt.
std::optional<double> numericKey(const base::JsonValue& v);

// A number in plain decimal notation, the shortest digits that read back
// to it, never with an exponent.
std::string plainNumber(double v);

// The detail (the "detail" string cut to 1,024 bytes on a character
// boundary) and the step keys of a synthetic run.
store::CheckLastResult syntheticLastResult(const std::map<std::string, base::JsonValue>& keys);

// The message with every occurrence of the assignment ID replaced by the
// check's name, then cut back to at most kMaxResultMessage bytes, moving
// back at most 3 bytes to the start of a character.
std::string readableResultMessage(const AssignmentResult& res, std::string_view check_name);

// What a recorded result answered, kept so that a repeat of it (an agent
// retrying after a lost answer or a 500) is recorded once.
//
// A result is named by its assignment and run: the agent's run identifier
// (the key "run") when it carries one, else a digest of the whole body,
// which holds any sampling time the agent wrote. A named result is kept for
// kRetryWindow; a digest only for half the check's interval, so that the
// next genuine run of a check whose body never changes is not taken for a
// repeat. Bounded by kMaxEntries: past it the oldest go first.
class ResultMemo {
 public:
  static constexpr std::chrono::seconds kRetryWindow{600};
  static constexpr std::size_t kMaxEntries = 65536;
  // The server's clock: a repeat is judged by the time the server tells.
  using Clock = std::chrono::system_clock;

  // How far a result got.
  enum class Stage {
    kNew,       // never seen (or forgotten): record everything
    kRecorded,  // the run is in the history, the event is not: ingest only
    kAnswered,  // answered 202: repeat the answer, record nothing
  };
  struct Claim {
    Stage stage = Stage::kNew;
    std::string answer;  // kAnswered: the JSON body answered
    std::string key;
  };

  // Claims `key` for this request: a repeat arriving while the first is in
  // flight waits for it to finish, so the two never both record.
  // Every claim that is not kAnswered must be ended with Finish.
  Claim Begin(const std::string& key, std::chrono::seconds keep, Clock::time_point now);
  // Ends the claim: `stage` is how far it got (kNew: nothing kept, the
  // result may be recorded again), `answer` the body of a 202.
  void Finish(const std::string& key, Stage stage, std::string answer);

  std::size_t SizeForTest();

 private:
  struct Entry {
    bool busy = false;
    Stage stage = Stage::kNew;
    std::string answer;
    Clock::time_point until;
  };
  std::mutex mu_;
  std::condition_variable done_;
  std::unordered_map<std::string, Entry> entries_ VN_GUARDED_BY(mu_);
  // Keys in the order they were first claimed, for the bound.
  std::deque<std::string> order_ VN_GUARDED_BY(mu_);
};

// The memo key of a result: tenant, project, source, assignment and run.
// Sets `named` when the agent's run identifier named it.
std::string resultMemoKey(std::string_view tenant_id, std::string_view project, std::string_view source,
                          const AssignmentResult& res, std::string_view body, bool& named);

}  // namespace internal
}  // namespace vn::server
