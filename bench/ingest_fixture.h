// The project every ingest benchmark writes into: project "web" with one
// source "api" that retains its log lines and a number of rules shaped like
// a real project's: most name sources or tags the benchmark events do not
// carry, or a level above theirs, so every event is tested against all of
// them; two match every event (one alert per template, one per host, bumped
// by each further event) and one fires after 3 events in 10 minutes.
//
//   std::string token = vn::bench::SeedIngestProject(store, /*rules=*/50);
//   vn::bench::BenchEvent e = vn::bench::MakeBenchEvent(k);   // the k-th event
//
// Thread-safety: plain functions; SeedIngestProject uses the store as any
// caller may.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dialect/database.h"
#include "store/store.h"

namespace vn::bench {

inline std::string BenchRuleJSON(int i, int rules) {
  if (i == rules - 1) return R"({"match":{"min_level":100}})";
  if (i == rules - 2) return R"({"match":{"min_level":100},"identifier_keys":["host"]})";
  if (i == rules - 3) return R"({"match":{"min_level":100},"fire_after":{"count":3,"window_minutes":10}})";
  switch (i % 5) {
    case 0:
      return fmt::format(R"({{"match":{{"min_level":{}}}}})", 600 + i);
    case 1:
      return fmt::format(R"({{"match":{{"min_level":100,"sources":["svc-{}"]}}}})", i);
    case 2:
      return fmt::format(R"({{"match":{{"min_level":100,"tags":["team-{}"]}}}})", i);
    case 3:
      return fmt::format(R"({{"match":{{"min_level":100}},"conditions":[{{"key":"region","op":"eq","value":"r{}"}}]}})",
                         i);
    default:
      return fmt::format(R"({{"match":{{"min_level":100,"template_contains":"never seen {}"}}}})", i);
  }
}

// Creates the project, its source and `rules` rules; answers the source's
// ingest token.
inline std::string SeedIngestProject(store::Store& st, int rules) {
  st.CreateProject("web", 1);
  std::string token = st.CreateSource("web", "api", true, 1);
  for (int i = 0; i < rules; ++i) {
    st.DB().Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', ?, ?, 1, 1)",
                 {fmt::format("rule-{:02}", i), BenchRuleJSON(i, rules)});
  }
  return token;
}

// One benchmark event: a message of one of 20 templates, four attributes and
// a tag, as bench/ingest.sh sends them.
struct BenchEvent {
  std::string message;
  std::int64_t level = 200;
  std::map<std::string, std::string> keys;
  std::vector<std::string> tags;
};

inline BenchEvent MakeBenchEvent(std::int64_t k) {
  BenchEvent e;
  e.message = fmt::format("request {} from host-{} took {} ms (template {})", k, k % 50, k % 997, k % 20);
  e.level = k % 3 == 0 ? 500 : 200;
  e.keys = {{"id", std::to_string(k)}, {"host", fmt::format("host-{}", k % 50)}, {"ms", std::to_string(k % 997)},
            {"region", "eu"}};
  e.tags = {"web"};
  return e;
}

}  // namespace vn::bench
