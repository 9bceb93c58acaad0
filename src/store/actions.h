// Runbook actions: outbound HTTP requests a project defines and its alert
// rules name (by id or by name), and their execution log, which is also the
// queue the action worker drains. The operations are Store's (actions.cpp,
// action_queue.cpp, action_executions.cpp); this header holds their values.
//
//   Action a{.Project = "web", .Name = "restart", .Method = "POST",
//            .URL = "https://ops.example.com/restart"};
//   std::string id = store.CreateAction(a, 50, now);
//   for (const DueActionExecution& d : store.DueActionExecutions(now, 100, lease)) { ... }   // claimed
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::store {

// "store: action already exists": another action of the project has the name.
extern const base::Error ErrActionExists;
// "store: action limit reached": the project holds its cap of actions.
extern const base::Error ErrActionCapReached;

// The most actions a project may hold through the API.
inline constexpr std::int64_t kMaxActionsPerProject = 50;

// An action as read. Headers and Body are the opened values and are never
// answered to clients; HeaderKeys and HasBody are what clients see of them.
struct Action {
  std::string ID;  // 32 lowercase hex characters
  std::string Project;
  std::string Name;  // unique within the project; compared exactly
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::vector<std::string> HeaderKeys;  // sorted
  std::string Body;
  bool HasBody = false;
  std::int64_t TimeoutSeconds = 10;
  std::string EventFilter = "alert.opened";  // comma-separated event names; empty admits every event
  bool Enabled = true;
  std::int64_t CreatedAt = 0;  // Unix seconds
};

// One row of the execution log. A NULL column reads as the zero value.
struct ActionExecution {
  std::string ID;
  std::string ActionID;
  std::string AlertID;  // "test" for a test call
  std::string Event;    // "alert.opened", "alert.escalated", "alert.test", "alert.manual"
  std::string Status;   // "pending", "ok" or "failed"
  std::int64_t StatusCode = 0;
  std::string ResponsePrefix;
  std::string Error;
  std::int64_t Attempts = 0;
  std::int64_t DurationMS = 0;
  std::int64_t ExecutedAt = 0;
  std::int64_t CreatedAt = 0;
  std::string Trigger;  // "alert", "test" or "manual"
  std::string RunBy;    // the account of a manual run
};

// A pending execution that is due, with the action's request as it stands
// now (not as it stood when the execution was queued).
struct DueActionExecution {
  std::string ID;
  std::string ActionID;
  std::string AlertID;
  std::string Project;
  std::string Event;
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::int64_t TimeoutSeconds = 0;
  std::int64_t Attempts = 0;
  // The claim that holds the row for this attempt (store/claims.h); its
  // outcome is recorded with it.
  std::string Claim;
};

}  // namespace vn::store
