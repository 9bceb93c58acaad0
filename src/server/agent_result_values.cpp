// The values the agent result route derives from a body, and the memo of
// what recorded results answered.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "server/agent_results_internal.h"
#include "server/env_scrub.h"
#include "valid/record.h"

namespace vn::server::internal {
namespace {

using base::JsonValue;

bool finiteNumbers(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNumber: {
      std::string_view t = v.Text();
      double d = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      return ec == std::errc() && p == t.data() + t.size() && std::isfinite(d);
    }
    case JsonValue::Kind::kArray:
      return std::all_of(v.Items().begin(), v.Items().end(), finiteNumbers);
    case JsonValue::Kind::kObject:
      return std::all_of(v.Members().begin(), v.Members().end(),
                         [](const JsonValue::Member& m) { return finiteNumbers(m.Value()); });
    default:
      return true;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The longest prefix of at most `max` bytes that does not end inside a
// character, moving back at most three bytes.
std::string_view cutBack(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  for (std::size_t back = 0; back <= 3 && back <= max; ++back) {
    const auto b = static_cast<unsigned char>(s[max - back]);
    if ((b & 0xC0) != 0x80) return s.substr(0, max - back);
  }
  return s.substr(0, max);
}

bool syntheticStepKey(std::string_view k) {
  if (k == "steps" || k == "steps_passed" || k == "total_ms" || k == "failed_step" || k == "failed_assertion") {
    return true;
  }
  if (!k.starts_with("step_")) return false;
  k.remove_prefix(5);
  std::string_view n;
  if (k.starts_with("10_")) {
    n = "10";
  } else if (k.size() >= 2 && k[0] >= '1' && k[0] <= '9' && k[1] == '_') {
    n = k.substr(0, 1);
  } else {
    return false;
  }
  k.remove_prefix(n.size() + 1);
  return k == "ms" || k == "status_code";
}

}  // namespace

const valid::Fields<AssignmentResult>& AssignmentResult::Describe() {
  static const valid::Fields<AssignmentResult> f{
      {&AssignmentResult::assignment_id, "assignment_id", "required,max=64"},
      {&AssignmentResult::message, "message", "required,bytelen=0-65536"},
      {&AssignmentResult::level, "level", "gte=0"},
      {&AssignmentResult::keys, "keys", "max=128,dive,keys,bytelen=0-128,endkeys,omitempty,valuesize=4096"},
      {&AssignmentResult::tags, "tags", "max=64,dive,max=256"},
      {&AssignmentResult::browser, "browser", ""},
      {&AssignmentResult::trigger, "trigger", "omitempty,oneof=rerun"},
  };
  return f;
}

bool resultKeysInRange(const AssignmentResult& res) {
  return std::all_of(res.keys.begin(), res.keys.end(), [](const auto& kv) { return finiteNumbers(kv.second); });
}

AssignmentResult scrubbedResult(const AssignmentResult& res, const EnvScrubber* scrubber) {
  if (scrubber == nullptr) return res;
  // Built field by field: message, tags and keys are all replaced, so a
  // whole copy would copy them only to throw them away.
  AssignmentResult out;
  out.assignment_id = res.assignment_id;
  out.level = res.level;
  out.trigger = res.trigger;
  out.manual = res.manual;
  out.server_id = res.server_id;
  out.message = scrubber->Text(res.message);
  out.tags.reserve(res.tags.size());
  for (const std::string& t : res.tags) out.tags.push_back(scrubber->Text(t));
  // Attribute names are the agent's words too: a name that holds a value
  // is scrubbed, and told apart with "-2", "-3", ... from one that stays.
  std::vector<std::string_view> names;
  names.reserve(res.keys.size());
  for (const auto& kv : res.keys) names.push_back(kv.first);
  std::vector<std::string> scrubbed = scrubber->Names(names);
  std::size_t i = 0;
  for (const auto& kv : res.keys) out.keys.emplace(std::move(scrubbed[i++]), scrubber->Value(kv.second));
  if (res.browser.kind() != JsonValue::Kind::kObject) {
    out.browser = res.browser;
  } else {
    // Only the steps' names and errors are the agent's words; run IDs,
    // statuses, times, vitals and artifacts are kept as they came.
    JsonValue browser = res.browser.IsMap() ? JsonValue::Map() : JsonValue::Object();
    for (const JsonValue::Member& m : res.browser.Members()) {
      if (m.Key() != "steps" || m.Value().kind() != JsonValue::Kind::kArray) {
        browser.Add(m.Key(), m.Value());
        continue;
      }
      JsonValue steps = JsonValue::Array();
      for (const JsonValue& step : m.Value().Items()) {
        if (step.kind() != JsonValue::Kind::kObject) {
          steps.Push(step);
          continue;
        }
        JsonValue copy = step.IsMap() ? JsonValue::Map() : JsonValue::Object();
        for (const JsonValue::Member& sm : step.Members()) {
          const bool words = (sm.Key() == "name" || sm.Key() == "error") && sm.Value().kind() == JsonValue::Kind::kString;
          copy.Add(sm.Key(), words ? JsonValue::String(scrubber->Text(sm.Value().Text())) : sm.Value());
        }
        steps.Push(std::move(copy));
      }
      browser.Add(m.Key(), std::move(steps));
    }
    out.browser = std::move(browser);
  }
  return out;
}

std::string resultStatus(const AssignmentResult& res) {
  for (const std::string& tag : res.tags) {
    if (!tag.starts_with("status:")) continue;
    std::string_view v = std::string_view(tag).substr(7);
    if (v == "up" || v == "down" || v == "error" || v == "degraded") return std::string(v);
  }
  const std::int64_t level = res.level == 0 ? 200 : res.level;
  if (level >= 400) return "down";
  if (level < 300) return "up";
  return "degraded";
}

std::optional<double> numericKey(const JsonValue& v) {
  std::string_view t;
  if (v.kind() == JsonValue::Kind::kNumber) {
    t = v.Text();
  } else if (v.kind() == JsonValue::Kind::kString) {
    t = v.Text();
    while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
    while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
    // from_chars takes no sign "+", which a decimal number may carry.
    if (t.starts_with('+')) t.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  // Words from_chars would take ("inf", "nan") are not decimal numbers.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string plainNumber(double v) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

store::CheckLastResult syntheticLastResult(const std::map<std::string, JsonValue>& keys) {
  store::CheckLastResult out;
  if (auto it = keys.find("detail"); it != keys.end() && it->second.kind() == JsonValue::Kind::kString) {
    out.Detail = std::string(cutBack(it->second.Text(), 1024));
  }
  for (const auto& [name, value] : keys) {
    if (!syntheticStepKey(name)) continue;
    if (value.kind() == JsonValue::Kind::kNumber) {
      if (std::optional<double> d = numericKey(value)) out.Keys[name] = plainNumber(*d);
    } else if (value.kind() == JsonValue::Kind::kString && value.Text().size() <= 64) {
      out.Keys[name] = std::string(value.Text());
    }
  }
  return out;
}

std::string readableResultMessage(const AssignmentResult& res, std::string_view check_name) {
  std::string text;
  std::string_view m = res.message;
  const std::string_view id = res.assignment_id;
  if (id.empty()) {
    text = std::string(m);
  } else {
    for (std::size_t at = 0;;) {
      std::size_t hit = m.find(id, at);
      if (hit == std::string_view::npos) {
        text.append(m.substr(at));
        break;
      }
      text.append(m.substr(at, hit - at));
      text.append(check_name);
      at = hit + id.size();
    }
  }
  if (text.size() > kMaxResultMessage) text.resize(cutBack(text, kMaxResultMessage).size());
  return text;
}

std::string resultMemoKey(std::string_view tenant_id, std::string_view project, std::string_view source,
                          const AssignmentResult& res, std::string_view body, bool& named) {
  std::string run;
  named = false;
  if (auto it = res.keys.find("run"); it != res.keys.end() && it->second.kind() == JsonValue::Kind::kString &&
                                      !it->second.Text().empty() && it->second.Text().size() <= 128) {
    run = "run:" + std::string(it->second.Text());
    named = true;
  } else {
    run = "body:" + base::Sha256Hex(body);
  }
  std::string key;
  for (std::string_view part : {tenant_id, project, source, std::string_view(res.assignment_id), std::string_view(run)}) {
    key += std::to_string(part.size());
    key += ':';
    key.append(part);
  }
  // The key itself is kept only as a digest: bounded, whatever the agent sent.
  return base::Sha256Hex(key);
}

ResultMemo::Claim ResultMemo::Begin(const std::string& key, std::chrono::seconds keep, Clock::time_point now) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto it = entries_.find(key);
    if (it != entries_.end() && !it->second.busy && it->second.until <= now) {
      entries_.erase(it);
      it = entries_.end();
    }
    if (it == entries_.end()) {
      // Past the bound the oldest claims go first; one still in flight is
      // skipped (its owner ends it), so the map stays bounded by the work
      // in flight plus kMaxEntries.
      // (A key claimed again after it was forgotten is queued twice; the
      // queue is trimmed at twice the bound.)
      while ((entries_.size() >= kMaxEntries || order_.size() >= 2 * kMaxEntries) && !order_.empty()) {
        auto old = entries_.find(order_.front());
        if (old != entries_.end() && !old->second.busy) entries_.erase(old);
        order_.pop_front();
      }
      Entry& e = entries_[key];
      e.busy = true;
      e.until = now + keep;
      order_.push_back(key);
      return Claim{Stage::kNew, {}, key};
    }
    Entry& e = it->second;
    if (e.busy) {
      done_.wait(lock);
      continue;
    }
    if (e.stage == Stage::kAnswered) return Claim{Stage::kAnswered, e.answer, key};
    // Recorded but not ingested: this request ingests.
    e.busy = true;
    return Claim{e.stage, {}, key};
  }
}

void ResultMemo::Finish(const std::string& key, Stage stage, std::string answer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (stage == Stage::kNew) {
        entries_.erase(it);
      } else {
        it->second.busy = false;
        it->second.stage = stage;
        it->second.answer = std::move(answer);
      }
    }
  }
  done_.notify_all();
}

std::size_t ResultMemo::SizeForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace vn::server::internal
