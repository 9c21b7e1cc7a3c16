/*
 * Maps metric names to shared atomics and histograms, creating each on first request, and reads
 * them all out as JSON. Callers get a shared pointer and update the value through it without the
 * map's lock; entries are never erased, so a kept handle stays the one the read-out shows. The
 * read-out visits the three maps in turn and is not one instant in time. It takes histogram locks
 * while holding the histograms map lock, so code holding a histogram's lock must not ask for a
 * histogram by name.
 */
#include "core/obs/metrics.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/named_mutex.h"

namespace qv::obs {

// Both members change only in record(), under the lock, so n equals the number of values whenever
// the lock is free.
struct Histogram::State {
  NamedMutex<std::vector<std::int64_t>> values{"metrics histogram lock"};
  std::atomic<std::uint64_t> n{0};
};

namespace {

// std::less<> lets a lookup by string_view skip building a std::string; std::string
// compares bytes as unsigned char, which is the read-out's byte order.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

struct MetricsRegistry {
  NamedMutex<NameMap<Counter>> counters{"metrics counters lock"};
  NamedMutex<NameMap<Gauge>> gauges{"metrics gauges lock"};
  NamedMutex<NameMap<HistogramRef>> histograms{"metrics histograms lock"};
};

MetricsRegistry& metrics_registry() {
  static MetricsRegistry* r = new MetricsRegistry();  // never destroyed: threads may bump during exit
  return *r;
}

// Search and insertion happen under one lock, so two threads asking for the same new name get the
// same object. `make` runs only for a missing name and with the map lock held, so it must not use
// that map.
template <class V, class Make>
V lookup_or_insert(NamedMutex<NameMap<V>>& m, std::string_view name, Make make) {
  return m.with([&](NameMap<V>& map) {
    auto it = map.find(name);
    if (it == map.end()) it = map.emplace(std::string(name), make()).first;
    return it->second;
  });
}

}  // namespace

Counter metrics_counter(std::string_view name) {
  return lookup_or_insert(metrics_registry().counters, name,
                          [] { return std::make_shared<std::atomic<std::uint64_t>>(0); });
}

// Relaxed order loses no increments, but it orders no other memory. Each call searches the map
// under its lock; a kept Counter avoids that.
void bump(std::string_view name) { metrics_counter(name)->fetch_add(1, std::memory_order_relaxed); }

Gauge metrics_gauge(std::string_view name) {
  return lookup_or_insert(metrics_registry().gauges, name, [] { return std::make_shared<std::atomic<std::int64_t>>(0); });
}

Gauge outbox_depth_gauge() { return metrics_gauge(names::kOutboxDepth); }

HistogramRef metrics_histogram(std::string_view name) {
  return lookup_or_insert(metrics_registry().histograms, name, [] {
    // make_shared can't reach the private constructor. The state is attached before the handle
    // leaves the map lock, since record() and the readers use it without a null check.
    HistogramRef h(new Histogram());
    h->state_ = std::make_shared<Histogram::State>();
    return h;
  });
}

void Histogram::record(std::int64_t value) {
  state_->values.with([&](auto& v) {
    v.push_back(value);
    state_->n.fetch_add(1, std::memory_order_relaxed);
  });
}

std::uint64_t Histogram::count() const {
  return state_->values.with([&](auto&) { return state_->n.load(std::memory_order_relaxed); });
}

std::optional<std::int64_t> Histogram::quantile(double q) const {
  // Sorting a copy keeps the lock short and leaves the stored values in recording order.
  std::vector<std::int64_t> copy = state_->values.with([](const auto& v) { return v; });
  if (copy.empty()) return std::nullopt;
  std::sort(copy.begin(), copy.end());
  const double m = static_cast<double>(copy.size());
  // The rank is q times the count, rounded up: for 10, 20, 30, 40 a q of 0.95 gives 3.8, so rank 4
  // and the value 40.
  double r = std::ceil(q * m);
  if (!(r > 0)) r = 0;  // a negative product (or NaN) gives 0, clamped to 1 below
  // Comparing before the cast keeps a product too large for size_t, or infinite, from being
  // converted, which would be undefined.
  std::size_t rank = r >= m ? copy.size() : static_cast<std::size_t>(r);
  rank = std::clamp<std::size_t>(rank, 1, copy.size());
  return copy[rank - 1];
}

std::optional<std::int64_t> histogram_quantile(const Histogram& h, double q) { return h.quantile(q); }

nlohmann::json metrics_snapshot() {
  MetricsRegistry& r = metrics_registry();
  nlohmann::json counters = nlohmann::json::object();
  r.counters.with([&](const auto& map) {
    for (const auto& [name, c] : map) counters[name] = c->load(std::memory_order_relaxed);
  });
  nlohmann::json gauges = nlohmann::json::object();
  r.gauges.with([&](const auto& map) {
    for (const auto& [name, g] : map) gauges[name] = g->load(std::memory_order_relaxed);
  });
  nlohmann::json histograms = nlohmann::json::object();
  r.histograms.with([&](const auto& map) {
    for (const auto& [name, h] : map) {
      auto q = [](std::optional<std::int64_t> v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
      // Each of the three reads locks the histogram anew, so a value recorded in between can count
      // in p95_ms and not in n.
      histograms[name] = {{"n", h->count()}, {"p50_ms", q(h->quantile(0.5))}, {"p95_ms", q(h->quantile(0.95))}};
    }
  });
  return {{"counters", std::move(counters)}, {"gauges", std::move(gauges)}, {"histograms", std::move(histograms)}};
}

}  // namespace qv::obs
