// Process-wide named metrics: counters (only ever +1), gauges (overwritten) and
// histograms (values summarised as a count and nearest-rank quantiles). Diagnostic
// only: nothing decides anything from them, except the trace journal reading its
// drop counter. Every function is thread-safe and never fails.
//
//   qv::obs::metrics_counter("journal.write_errors")->fetch_add(1, std::memory_order_relaxed);
//   qv::obs::bump("journal.write_errors");   // the same
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::obs {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
using Gauge = std::shared_ptr<std::atomic<std::int64_t>>;

class Histogram;
using HistogramRef = std::shared_ptr<Histogram>;

// The counter named `name`, created at 0 on first request. The same name always
// yields the same atomic. Takes "metrics counters lock" briefly.
Counter metrics_counter(std::string_view name);

// Adds 1 to the counter named `name`.
void bump(std::string_view name);

// The gauge named `name`, created at 0 on first request ("metrics gauges lock").
Gauge metrics_gauge(std::string_view name);

// The one gauge the system registers: "pair_state.outbox_depth".
Gauge outbox_depth_gauge();

// The histogram named `name`, created empty on first request ("metrics histograms lock").
HistogramRef metrics_histogram(std::string_view name);

class Histogram {
 public:
  void record(std::int64_t value);
  std::uint64_t count() const;
  // Nearest-rank quantile for q in 0..1; nullopt when no value is recorded.
  std::optional<std::int64_t> quantile(double q) const;

 private:
  friend HistogramRef metrics_histogram(std::string_view);
  Histogram() = default;
  struct State;
  std::shared_ptr<State> state_;
};

std::optional<std::int64_t> histogram_quantile(const Histogram& h, double q);

// The read-out: {"counters":{name:value...},"gauges":{...},"histograms":{name:{"n","p50_ms","p95_ms"}}}
// with names in byte order. Takes the three map locks one after another.
nlohmann::json metrics_snapshot();

// Metric names the system registers, frozen here so producers and readers agree.
namespace names {
inline constexpr std::string_view kDroppedPlaintext = "control_seal.dropped_plaintext";
inline constexpr std::string_view kReplaysRejected = "control_seal.replays_rejected";
inline constexpr std::string_view kAdvertMacRejected = "control_seal.advert_mac_rejected";
inline constexpr std::string_view kJournalWriteErrors = "journal.write_errors";
inline constexpr std::string_view kJournalFlushes = "journal.flushes";
inline constexpr std::string_view kJournalSuppressed = "journal.suppressed";
inline constexpr std::string_view kJournalTraceDropped = "journal.trace_dropped";
inline constexpr std::string_view kOutboxDepth = "pair_state.outbox_depth";
}  // namespace names

}  // namespace qv::obs
