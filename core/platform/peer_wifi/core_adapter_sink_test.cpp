#include "core/platform/peer_wifi/core_adapter_sink.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/domain/sm/sm_names.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace qv::platform {
namespace detail_core_adapter_sink_test {

using sm::PeerWifiLinkEvent;
using sm::PeerWifiLinkKey;
using sm::PeerWifiLinkState;
using St = PeerWifiLinkState;

// What a listener heard, as "link:debug form" or "caps", with the thread it ran on.
class RecordingListener final : public PeerWifiLinkListener {
 public:
  void on_link_state(std::uint64_t link, const AdapterLinkReport& report) override {
    std::lock_guard lock(mu_);
    heard_.push_back(std::to_string(link) + ":" + debug_form(report));
    threads_.push_back(std::this_thread::get_id());
  }
  void on_capabilities_changed() override {
    std::lock_guard lock(mu_);
    heard_.push_back("caps");
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> heard() const {
    std::lock_guard lock(mu_);
    return heard_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> heard_;
  std::vector<std::thread::id> threads_;
};

// A platform adapter that reports from a thread of its own, as real adapters
// report from their own queues.
class FakeAdapter final : public PeerWifiPlatform {
 public:
  explicit FakeAdapter(PeerWifiCaps caps = {}) : caps_(caps) {}
  void set_link_sink(std::shared_ptr<PeerWifiAdapterSink> sink) override {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }
  std::optional<PeerWifiCaps> caps() const override { return caps_; }

  // Calls the sink on a new thread and returns that thread's id once done.
  std::thread::id report(std::uint64_t link, AdapterLinkReport r) {
    return on_own_thread([&](PeerWifiAdapterSink& s) { s.on_adapter_link_state(link, r); });
  }
  std::thread::id grant_changed() {
    return on_own_thread([](PeerWifiAdapterSink& s) { s.on_adapter_grant_changed(); });
  }

 private:
  template <class F>
  std::thread::id on_own_thread(F f) {
    std::shared_ptr<PeerWifiAdapterSink> sink;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    std::thread::id id;
    std::thread t([&] {
      id = std::this_thread::get_id();
      f(*sink);
    });
    t.join();
    return id;
  }

  PeerWifiCaps caps_;
  std::mutex mu_;
  std::shared_ptr<PeerWifiAdapterSink> sink_;
};

PeerWifiLinkKey key(std::uint64_t link) { return {"peer-" + std::to_string(link), link, sm::PeerWifiLane::Host}; }

// A sink over its own table and registry, with an adapter and a listener
// installed the way the shell and the front end install them.
class SinkTest : public ::testing::Test {
 protected:
  SinkTest() {
    registry_.set_adapter(adapter_);
    registry_.set_listener(listener_);
    adapter_->set_link_sink(sink_);
  }

  // Brings the row of `link` into `state` at the clock's time.
  void row(std::uint64_t link, St state) {
    const auto now = static_cast<std::int64_t>(clock_.mono_ms());
    const auto k = key(link);
    table_.apply(PeerWifiLinkEvent::open(k, "owner-" + std::to_string(link), std::string(32, 'c')), now);
    if (state == St::Consent) return;
    table_.apply(PeerWifiLinkEvent::consent_answer(k, true), now);
    if (state == St::Forming) return;
    table_.apply(PeerWifiLinkEvent::formed(k, {}), now);
    if (state == St::Up) return;
    table_.apply(PeerWifiLinkEvent::close(k, "group released"), now);
  }
  std::optional<St> state_of(std::uint64_t link) const {
    return table_.read([&](const sm::PeerWifiLinkRows& rows) -> std::optional<St> {
      if (const auto* r = rows.find(key(link))) return r->state;
      return std::nullopt;
    });
  }

  qv::testing::ManualClock clock_;
  sm::PeerWifiLinkTable table_;
  PeerWifiRegistry registry_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<CorePeerWifiAdapterSink> sink_ =
      std::make_shared<CorePeerWifiAdapterSink>(table_, registry_, clock_);
};

TEST_F(SinkTest, ReportsReachTheListenerUnlessANewerLiveLinkSupersedesThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, St>> rows;
    AdapterLinkReport report;  // always about link 7
    std::optional<St> row7_after;
    bool passed_on;
  };
  const Case cases[] = {
      {"newer row forming", {{7, St::Forming}, {9, St::Forming}}, adapter_link_up("10.0.0.1"), St::Up, false},
      {"newer row up", {{7, St::Up}, {9, St::Up}}, adapter_link_down("lost"), std::nullopt, false},
      {"newer row only draining", {{7, St::Forming}, {9, St::Draining}}, adapter_link_up("10.0.0.1"), St::Up, true},
      {"older row forming", {{5, St::Forming}, {7, St::Consent}}, adapter_link_forming(), St::Forming, true},
      {"no row, newer live", {{9, St::Consent}}, adapter_link_forming(), std::nullopt, false},
      {"no row at all", {}, adapter_link_down("gone"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table: drop whatever the previous case left.
    for (std::uint64_t link : {5u, 7u, 9u}) {
      table_.apply(PeerWifiLinkEvent::formation_failed(key(link)), 0);
    }
    for (const auto& [link, state] : c.rows) row(link, state);
    const auto before = listener_->heard().size();

    adapter_->report(7, c.report);

    EXPECT_EQ(state_of(7), c.row7_after);
    const auto heard = listener_->heard();
    ASSERT_EQ(heard.size() - before, c.passed_on ? 1u : 0u);
    if (c.passed_on) EXPECT_EQ(heard.back(), "7:" + debug_form(c.report));
  }
}

TEST_F(SinkTest, ReportForAnUnknownLinkWritesTheStaleLineAndTheDebugLine) {
  qv::testing::LogCapture cap;
  adapter_->report(42, adapter_link_up("fe80::1", "fe80::2", 3));

  std::vector<std::string> stale, debug;
  for (const auto& e : cap.events()) {
    if (e.message == sm::kStaleMessage) stale.push_back(e.fields);
    if (e.message == kAdapterReportedMessage) {
      EXPECT_EQ(e.level, log::Level::Debug);
      EXPECT_EQ(e.target, kPeerWifiLogTarget);
      debug.push_back(e.fields);
    }
  }
  EXPECT_EQ(stale, std::vector<std::string>{" sm=peer_wifi_link id= session=42 stale=true cause=adapter-report"});
  EXPECT_EQ(debug, std::vector<std::string>{
                       R"( report=Up { local_ip: "fe80::1", peer_ip: Some("fe80::2"), scope_id: Some(3) } link=42)"
                       " superseded=false"});
  EXPECT_EQ(listener_->heard(), std::vector<std::string>{"42:" + debug_form(adapter_link_up("fe80::1", "fe80::2", 3))});
}

TEST_F(SinkTest, ListenerRunsOnTheAdapterThreadAndCanBeReplacedOrAbsent) {
  row(3, St::Forming);
  const auto adapter_thread = adapter_->report(3, adapter_link_forming());
  EXPECT_EQ(listener_->threads(), std::vector<std::thread::id>{adapter_thread});

  auto second = std::make_shared<RecordingListener>();
  registry_.set_listener(second);
  adapter_->report(3, adapter_link_up("192.168.49.1"));
  EXPECT_EQ(listener_->heard().size(), 1u);
  EXPECT_EQ(second->heard().size(), 1u);

  registry_.set_listener(nullptr);
  adapter_->report(3, adapter_link_down("released"));
  adapter_->grant_changed();
  EXPECT_EQ(second->heard().size(), 1u);
  EXPECT_EQ(state_of(3), std::nullopt) << "the table is updated with no listener installed";
}

// Many adapter threads at once: every report is applied and passed on, and no
// lock is held across the listener call (a listener that reads the registry
// would otherwise deadlock).
TEST_F(SinkTest, ConcurrentReportsFromForeignThreads) {
  class ReentrantListener final : public PeerWifiLinkListener {
   public:
    explicit ReentrantListener(PeerWifiRegistry& r, sm::PeerWifiLinkTable& t) : registry_(r), table_(t) {}
    void on_link_state(std::uint64_t, const AdapterLinkReport&) override {
      registry_.listener();
      table_.read([](const sm::PeerWifiLinkRows&) { return 0; });
      ++calls;
    }
    void on_capabilities_changed() override { registry_.adapter(); ++calls; }
    std::atomic<int> calls{0};

   private:
    PeerWifiRegistry& registry_;
    sm::PeerWifiLinkTable& table_;
  };
  auto reentrant = std::make_shared<ReentrantListener>(registry_, table_);
  registry_.set_listener(reentrant);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        if (i % 2) sink_->on_adapter_grant_changed();
        else sink_->on_adapter_link_state(1000 + n, adapter_link_forming());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reentrant->calls.load(), 8 * 50);
  EXPECT_EQ(registry_.with([](PeerWifiRegistryState& r) { return r.changes.wakes(); }), 4u * 50u);
}

TEST_F(SinkTest, GrantChangeWakesWaitersAndTellsTheListener) {
  boost::asio::io_context ctx;
  auto sub = registry_.with([](PeerWifiRegistryState& r) { return r.changes.subscribe(); });
  std::optional<WatchWake> woke;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { woke = co_await sub.changed(); }, boost::asio::detached);
  std::thread runner([&] { ctx.run(); });  // parks the wait, returns once it completes

  registry_.set_listener(nullptr);
  adapter_->grant_changed();  // no listener: still wakes the waiter
  runner.join();
  EXPECT_EQ(woke, WatchWake::Changed);

  registry_.set_listener(listener_);
  adapter_->grant_changed();
  EXPECT_EQ(listener_->heard(), std::vector<std::string>{"caps"});
}

TEST(PeerWifiCaps, AllFalseWithoutAnAdapterElseTheAdapters) {
  PeerWifiRegistry registry;
  EXPECT_EQ(peer_wifi_caps(registry), PeerWifiCaps{});
  PeerWifiCaps caps;
  caps.can_host_ap = true;
  caps.join_keeps_sta = true;
  registry.set_adapter(std::make_shared<FakeAdapter>(caps));
  EXPECT_EQ(peer_wifi_caps(registry), caps);
}

// The shell's wiring over the process-wide registry, table and sink.
TEST(PeerWifiProcessWide, ShellWiringCarriesAReportFromTheAdapterThread) {
  auto adapter = std::make_shared<FakeAdapter>();
  auto listener = std::make_shared<RecordingListener>();
  peer_wifi_registry().set_adapter(adapter);
  peer_wifi_registry().set_listener(listener);
  adapter->set_link_sink(core_peer_wifi_adapter_sink());
  EXPECT_EQ(core_peer_wifi_adapter_sink(), core_peer_wifi_adapter_sink());

  const std::uint64_t link = lock_peer_wifi_registry([](PeerWifiRegistryState& r) { return ++r.last_link_number; });
  const PeerWifiLinkKey k{"process-wide-peer", link, sm::PeerWifiLane::Join};
  const auto now = static_cast<std::int64_t>(monotonic_ms());
  sm::peer_wifi_link_table().apply(PeerWifiLinkEvent::open(k, "process-wide-owner", std::string(32, 'd')), now);
  sm::peer_wifi_link_table().apply(PeerWifiLinkEvent::consent_answer(k, true), now);

  adapter->report(link, adapter_link_up("192.168.49.1"));
  EXPECT_EQ(sm::peer_wifi_link_table().read([&](const sm::PeerWifiLinkRows& rows) { return rows.find(k)->state; }),
            St::Up);
  EXPECT_EQ(listener->heard().size(), 1u);

  sm::peer_wifi_link_table().apply(PeerWifiLinkEvent::formation_failed(k), now);
  peer_wifi_registry().set_listener(nullptr);
  peer_wifi_registry().set_adapter(nullptr);
  lock_awdl_registry([](std::shared_ptr<AwdlPlatform>& slot) { EXPECT_EQ(slot, nullptr); });
}

TEST(AdapterLinkReport, DebugFormNamesTheVariantAndItsFields) {
  const std::pair<AdapterLinkReport, std::string> cases[] = {
      {adapter_link_forming(), "Forming"},
      {adapter_link_up("10.0.0.1"), R"(Up { local_ip: "10.0.0.1", peer_ip: None, scope_id: None })"},
      {adapter_link_up("fe80::1", "fe80::2", 7), R"(Up { local_ip: "fe80::1", peer_ip: Some("fe80::2"), scope_id: Some(7) })"},
      {adapter_link_down("said \"bye\"\n"), R"(Down { reason: "said \"bye\"\n" })"},
  };
  for (const auto& [report, text] : cases) EXPECT_EQ(debug_form(report), text);
}

}  // namespace detail_core_adapter_sink_test
}  // namespace qv::platform
