/*
 * Implements the metric registry. A Registry keeps families by name and in registration order.
 * Each Family maps a label key to a heap-owned Series, so the references SeriesFor returns stay
 * valid as more series are added. Once kMaxSeries series exist, any new label set goes to one
 * shared overflow series. The Counter, Gauge and Histogram handles look up a series under the
 * family mutex, then update its atomics without any lock. Doubles are stored as uint64 bit
 * patterns and added with a compare-exchange loop.
 */
#include "obs/registry.h"

#include <bit>

namespace vn::obs {
namespace {

// Joins the labels with NUL bytes, for example {"a","b"} becomes "a\0b". Order matters: the same
// pairs in a different order make a different series.
std::string KeyOf(Labels labels) {
  std::string key;
  bool first = true;
  for (std::string_view l : labels) {
    if (!first) key.push_back('\0');
    first = false;
    key.append(l);
  }
  return key;
}

std::unique_ptr<Series> NewSeries(Labels labels, std::size_t buckets) {
  auto s = std::make_unique<Series>();
  for (std::string_view l : labels) s->labels.emplace_back(l);
  // Only histogram families pass a bucket count, so counters and gauges get no counts array.
  if (buckets > 0) {
    s->counts = std::make_unique<std::atomic<std::uint64_t>[]>(buckets);
    for (std::size_t i = 0; i < buckets; ++i) s->counts[i].store(0);
  }
  return s;
}

void AddFloat(std::atomic<std::uint64_t>& bits, double d) {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  // When the exchange fails, compare_exchange_weak loads the current bits into old, so the next
  // try adds d to the latest value. A spurious failure just retries.
  while (!bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + d),
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace

const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  return kBuckets;
}

Family::Family(std::string name, std::string help, Kind kind, std::vector<double> buckets)
    : name_(std::move(name)), help_(std::move(help)), kind_(kind), buckets_(std::move(buckets)) {}

Series& Family::SeriesFor(Labels labels) {
  // The key is built before taking the lock, so the lock is held only for the map work.
  std::string key = KeyOf(labels);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = series_.find(key);
  if (it != series_.end()) return *it->second;
  // Series that already exist keep being found even when the family is full. Only new label sets
  // beyond the cap share the overflow series, which is created on first use.
  if (series_.size() >= kMaxSeries) {
    if (!overflow_) overflow_ = NewSeries({"overflow", "true"}, buckets_.size());
    return *overflow_;
  }
  Series& s = *series_.emplace(key, NewSeries(labels, buckets_.size())).first->second;
  // order_ records the order series were inserted in, and AllSeries writes them in that order.
  order_.push_back(std::move(key));
  return s;
}

const Series* Family::Find(Labels labels) const {
  std::string key = KeyOf(labels);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = series_.find(key);
  if (it != series_.end()) return it->second.get();
  // A real series labeled overflow="true" is found by the map lookup first. This branch returns
  // the shared overflow series only once it exists.
  if (overflow_ && key == KeyOf({"overflow", "true"})) return overflow_.get();
  return nullptr;
}

std::size_t Family::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return series_.size() + (overflow_ ? 1 : 0);
}

std::vector<const Series*> Family::AllSeries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const Series*> out;
  out.reserve(order_.size() + 1);
  // at() finds every key, because SeriesFor adds each key to series_ and order_ in the same locked
  // step.
  for (const std::string& key : order_) out.push_back(series_.at(key).get());
  if (overflow_) out.push_back(overflow_.get());
  return out;
}

void Counter::Add(Labels labels, std::uint64_t n) const {
  f_->SeriesFor(labels).value.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t Counter::Value(Labels labels) const {
  const Series* s = f_->Find(labels);
  return s ? s->value.load() : 0;
}

void Gauge::Add(Labels labels, double d) const { AddFloat(f_->SeriesFor(labels).value, d); }

void Gauge::Set(Labels labels, double v) const {
  f_->SeriesFor(labels).value.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed);
}

double Gauge::Value(Labels labels) const {
  const Series* s = f_->Find(labels);
  return s ? std::bit_cast<double>(s->value.load()) : 0;
}

void Histogram::Observe(Labels labels, double v) const {
  Series& s = f_->SeriesFor(labels);
  const auto& bounds = f_->Buckets();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Every bound at or above v is counted, so a value equal to a bound falls in that bucket, and
    // the counts come out cumulative.
    if (bounds[i] >= v) s.counts[i].fetch_add(1, std::memory_order_relaxed);
  }
  s.count.fetch_add(1, std::memory_order_relaxed);
  AddFloat(s.sum_bits, v);
}

void Histogram::Since(std::chrono::steady_clock::time_point start, Labels labels) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // The nanoseconds are split into whole seconds and the remainder, for example 1,500,000,000 ns
  // becomes 1 + 0.5 = 1.5 s.
  Observe(labels, static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9);
}

Histogram::Snapshot Histogram::Read(Labels labels) const {
  Snapshot out;
  const Series* s = f_->Find(labels);
  // For an unknown series, counts still has one zero per bucket.
  out.counts.assign(f_->Buckets().size(), 0);
  if (s == nullptr) return out;
  for (std::size_t i = 0; i < out.counts.size(); ++i) out.counts[i] = s->counts[i].load();
  out.count = s->count.load();
  out.sum = std::bit_cast<double>(s->sum_bits.load());
  return out;
}

Family& Registry::GetFamily(std::string_view name, std::string_view help, Kind kind, std::vector<double> buckets) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  // If the name already exists, its family is returned as is, and the help, kind and buckets
  // passed here are ignored.
  if (it != by_name_.end()) return *it->second;
  auto f = std::make_unique<Family>(std::string(name), std::string(help), kind, std::move(buckets));
  Family& ref = *f;
  by_name_.emplace(std::string(name), std::move(f));
  order_.push_back(&ref);
  return ref;
}

Counter Registry::NewCounter(std::string_view name, std::string_view help) {
  return Counter(GetFamily(name, help, Kind::kCounter));
}

Gauge Registry::NewGauge(std::string_view name, std::string_view help) {
  return Gauge(GetFamily(name, help, Kind::kGauge));
}

Histogram Registry::NewHistogram(std::string_view name, std::string_view help, const std::vector<double>& buckets) {
  return Histogram(GetFamily(name, help, Kind::kHistogram, buckets));
}

void Registry::GaugeFunc(std::function<std::string()> renderer) {
  std::lock_guard<std::mutex> lock(mu_);
  renderers_.push_back(std::move(renderer));
}

std::vector<std::function<std::string()>> Registry::Renderers() const {
  std::lock_guard<std::mutex> lock(mu_);
  // This returns a copy, so callers can run the renderers without holding the registry lock.
  return renderers_;
}

std::vector<const Family*> Registry::Families() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_;
}

Registry& Default() {
  static Registry* registry = new Registry();  // never destroyed: background threads may still count at exit
  return *registry;
}

}  // namespace vn::obs
