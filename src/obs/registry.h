// The in-process metrics registry: named families of counters, gauges and
// histograms, each with a bounded number of label series.
//
//   vn::obs::Counter requests = vn::obs::Default().NewCounter(
//       "vigilnest_http_requests_total", "HTTP requests served.");
//   requests.Inc({"group", "ingest", "class", "2xx"});
//   vn::obs::Histogram latency = vn::obs::Default().NewHistogram(
//       "vigilnest_http_request_duration_seconds", "Request latency.");
//   latency.Since(start, {"group", "ingest"});
//
// Labels are a flat list alternating name and value. A family holds at most
// kMaxSeries label combinations; every further combination lands in one
// extra series labelled overflow="true", so hostile label values cannot grow
// memory without bound.
//
// Thread-safety: everything may be used from any thread. The registry's
// mutex guards family creation, each family's mutex guards series creation,
// and every value is an atomic word, so updates of existing series never
// block each other for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"

namespace vn::obs {

enum class Kind { kCounter, kGauge, kHistogram };

// The label series one family may hold before the overflow series.
inline constexpr std::size_t kMaxSeries = 256;

// Upper bounds in seconds: 0.005 to 30.
const std::vector<double>& LatencyBuckets();

using Labels = std::initializer_list<std::string_view>;

// One label combination's values. Owned by its family; never moves.
struct Series {
  std::vector<std::string> labels;      // name, value, name, value, ...
  std::atomic<std::uint64_t> value{0};  // a counter's count, or a gauge's float bits
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts;  // histogram: cumulative per bucket
  std::atomic<std::uint64_t> sum_bits{0};                // histogram: float bits of the sum
  std::atomic<std::uint64_t> count{0};                   // histogram: observations
};

class Family {
 public:
  Family(std::string name, std::string help, Kind kind, std::vector<double> buckets);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  Kind kind() const { return kind_; }
  const std::vector<double>& Buckets() const { return buckets_; }

  // The series of `labels`, created on first use; the overflow series once
  // the family is full. Never null.
  Series& SeriesFor(Labels labels);
  // The series of `labels` if it exists (the overflow series is found under
  // {"overflow", "true"}); nullptr otherwise.
  const Series* Find(Labels labels) const;
  // Series held, the overflow series included.
  std::size_t Size() const;
  // Every series in creation order, the overflow series last. The pointers
  // live as long as the family.
  std::vector<const Series*> AllSeries() const;

 private:
  const std::string name_;
  const std::string help_;
  const Kind kind_;
  const std::vector<double> buckets_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Series>> series_ VN_GUARDED_BY(mu_);
  std::vector<std::string> order_ VN_GUARDED_BY(mu_);  // keys in creation order
  std::unique_ptr<Series> overflow_ VN_GUARDED_BY(mu_);
};

class Counter {
 public:
  explicit Counter(Family& f) : f_(&f) {}
  void Inc(Labels labels = {}) const { Add(labels, 1); }
  void Add(Labels labels, std::uint64_t n) const;
  std::uint64_t Value(Labels labels = {}) const;

 private:
  Family* f_;
};

class Gauge {
 public:
  explicit Gauge(Family& f) : f_(&f) {}
  void Add(Labels labels, double d) const;
  void Set(Labels labels, double v) const;
  double Value(Labels labels = {}) const;

 private:
  Family* f_;
};

class Histogram {
 public:
  explicit Histogram(Family& f) : f_(&f) {}
  // Adds one observation: every bucket whose bound is at least `v` counts it.
  void Observe(Labels labels, double v) const;
  // Observes the seconds since `start`.
  void Since(std::chrono::steady_clock::time_point start, Labels labels = {}) const;

  struct Snapshot {
    std::vector<std::uint64_t> counts;  // cumulative, one per bucket
    std::uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read(Labels labels = {}) const;

 private:
  Family* f_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The family named `name`, created with these settings on first use (later
  // calls return it as it was created).
  Family& GetFamily(std::string_view name, std::string_view help, Kind kind, std::vector<double> buckets = {});
  Counter NewCounter(std::string_view name, std::string_view help);
  Gauge NewGauge(std::string_view name, std::string_view help);
  Histogram NewHistogram(std::string_view name, std::string_view help,
                         const std::vector<double>& buckets = LatencyBuckets());

  // Appends a text renderer (runtime statistics and the like).
  void GaugeFunc(std::function<std::string()> renderer);
  std::vector<std::function<std::string()>> Renderers() const;

  // The families in creation order.
  std::vector<const Family*> Families() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> by_name_ VN_GUARDED_BY(mu_);
  std::vector<const Family*> order_ VN_GUARDED_BY(mu_);
  std::vector<std::function<std::string()>> renderers_ VN_GUARDED_BY(mu_);
};

// The process-wide registry.
Registry& Default();

}  // namespace vn::obs
