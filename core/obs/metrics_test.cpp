/*
 * Checks name lookup from two threads, the JSON read-out and the quantile ranks. The registry
 * lasts as long as the process, so the tests use names of their own, measure a counter from its
 * earlier value and fill a histogram only while it is empty; that way they also hold when repeated
 * in one process.
 */
#include "core/obs/metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace qv::obs {
namespace {

TEST(Metrics, SameNameFromTwoThreadsIsOneCounter) {
  const std::uint64_t before = metrics_counter("test.shared")->load();
  Counter a, b;
  std::thread t1([&] { a = metrics_counter("test.shared"); a->fetch_add(1); });
  std::thread t2([&] { b = metrics_counter("test.shared"); b->fetch_add(1); });
  t1.join();
  t2.join();
  // Each handle is written by one thread and read only after both joins, so the test needs no lock
  // of its own.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->load(), before + 2);
}

TEST(Metrics, ReadOutListsNamesInByteOrderWithNegativeGauges) {
  metrics_counter("test.zeta");
  metrics_counter("test.alpha");  // requested, never bumped: listed as 0
  metrics_gauge("test.gauge")->store(-5);
  nlohmann::json snap = metrics_snapshot();
  const auto& counters = snap.at("counters");
  EXPECT_EQ(counters.at("test.alpha"), 0);
  std::vector<std::string> keys;
  for (auto it = counters.begin(); it != counters.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(snap.at("gauges").at("test.gauge"), -5);
  EXPECT_TRUE(snap.at("histograms").is_object());
}

TEST(Metrics, NearestRankQuantiles) {
  auto empty = metrics_histogram("test.h.empty");
  EXPECT_EQ(empty->quantile(0.5), std::nullopt);
  auto one = metrics_histogram("test.h.one");
  if (one->count() == 0) one->record(7);
  EXPECT_EQ(one->quantile(0.5), 7);
  EXPECT_EQ(one->quantile(0.95), 7);
  auto four = metrics_histogram("test.h.four");
  // Recorded out of order to show that quantile() sorts. The ranks are 2 for q 0.5, 4 for 0.95
  // (3.8 rounded up), and 1 for 0.0, where rank 0 is raised to the smallest value.
  if (four->count() == 0)
    for (int v : {40, 10, 30, 20}) four->record(v);
  EXPECT_EQ(four->quantile(0.5), 20);
  EXPECT_EQ(four->quantile(0.95), 40);
  EXPECT_EQ(four->quantile(0.0), 10);
  auto hundred = metrics_histogram("test.h.hundred");
  if (hundred->count() == 0)
    for (int v = 1; v <= 100; ++v) hundred->record(v);
  EXPECT_EQ(hundred->quantile(0.5), 50);
  EXPECT_EQ(hundred->quantile(0.95), 95);

  nlohmann::json h = metrics_snapshot().at("histograms");
  // Asking for a histogram is enough to list it; with no values its quantiles are null, not 0.
  EXPECT_EQ(h.at("test.h.empty"), (nlohmann::json{{"n", 0}, {"p50_ms", nullptr}, {"p95_ms", nullptr}}));
  EXPECT_EQ(h.at("test.h.four").at("n"), 4);
}

}  // namespace
}  // namespace qv::obs
