#include "core/services/unpair/unpair_service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/domain/pair_state/pair_state_codec.h"
#include "core/obs/metrics.h"
#include "core/services/unpair/paired_devices_test_internal.h"
#include "testing/log_capture.h"

namespace qv::unpair {
namespace detail_unpair_service_test {

using test::TestDevice;

struct StateListener final : pairing::PairingListener {
  std::vector<std::string> states;
  void on_sas_ready(const std::string&, const std::string&, const std::vector<std::string>&) override {}
  void on_waiting(const std::string&, const std::string&) override {}
  void on_verified(const std::string&, const std::string&) override {}
  void on_failed(const std::string&, const pairing::PairingError&) override {}
  void on_state_changed(const std::string& d, const std::string& s) override { states.push_back(d.substr(0, 4) + " " + s); }
};

std::int64_t gauge() { return obs::outbox_depth_gauge()->load(); }

struct UnpairFixture : ::testing::Test {
  testing::ManualClock clock;
  TestDevice a{clock, 0x11};
  TestDevice b{clock, 0x22};
  boost::asio::io_context io;
  void SetUp() override { test::pair_devices(a, b); }

  void expect_control_state_gone(TestDevice& d, const std::string& peer) {
    EXPECT_EQ(d.s.control->cached_contexts(peer), 0u);
    EXPECT_TRUE(d.s.control->recorded_salts(peer).empty());
    EXPECT_FALSE(d.s.control->has_advert_half(peer));
    EXPECT_FALSE(d.s.control->advert_fresh(peer));
  }
};

TEST_F(UnpairFixture, WithTheLinkUpTheNoticeArrivesSealedAndBothSidesDropTheirState) {
  // Both hold a context (and B a freshness) before the unpair.
  ASSERT_TRUE(a.s.control->current_control_seal_context(b.id, a.keys.public_key));
  ASSERT_TRUE(b.s.control->current_control_seal_context(a.id, b.keys.public_key));
  ASSERT_TRUE(b.s.control->advert_fresh(a.id));
  auto heard = std::make_shared<StateListener>();
  b.pairing->set_pairing_listener(heard);

  EXPECT_TRUE(a.s.unpair->unpair_peer(b.id));
  ASSERT_GE(a.link->written.size(), 1u);
  EXPECT_NE(a.link->written[0].find("\"sealed\""), std::string::npos);  // sealed, not plain
  EXPECT_EQ(b.printed.count("[quorvane/pair-state] verified unpair from " + a.id.substr(0, 16) + " — downgraded"), 1u);
  EXPECT_EQ(heard->states, std::vector<std::string>{a.id.substr(0, 4) + " unpaired"});
  EXPECT_FALSE(a.pairing->has_pairing_record(b.id));
  EXPECT_FALSE(b.pairing->has_pairing_record(a.id));
  expect_control_state_gone(a, b.id);
  expect_control_state_gone(b, a.id);
  EXPECT_TRUE(a.s.engine->queued(b.id).empty());
  EXPECT_TRUE(b.s.engine->queued(a.id).empty());
  EXPECT_EQ(gauge(), 0);
  EXPECT_EQ(a.link->calls, (std::vector<std::string>{"reconnect-remove " + b.id.substr(0, 4), "cancel-post-pairing conn-a",
                                                     "teardown conn-a", "unified " + b.id.substr(0, 4)}));
}

TEST_F(UnpairFixture, WithTheLinkDownTheNoticeWaitsForTheNextReconnect) {
  a.link->up = false;
  EXPECT_TRUE(a.s.unpair->unpair_peer(b.id));
  ASSERT_EQ(a.s.engine->queued(b.id).size(), 1u);
  EXPECT_EQ(gauge(), 1);
  EXPECT_TRUE(b.pairing->has_pairing_record(a.id));
  // The reconnect's flush: written plain (A's context is gone), and B checks
  // the proof against its own record.
  a.link->up = true;
  pair_state::SendLine send = [&](wires::ControlMessage m) -> boost::asio::awaitable<Status> {
    auto line = wires::encode_control_line(m);
    co_return a.link->write_line("conn-a", *line);
  };
  pair_state::test::run(io, a.s.engine->flush_pair_state_outbox(b.id, send));
  EXPECT_FALSE(b.pairing->has_pairing_record(a.id));
  EXPECT_TRUE(a.s.engine->queued(b.id).empty());
  EXPECT_EQ(gauge(), 0);
}

TEST_F(UnpairFixture, RepeatedAndManyUnpairsKeepOneNoticePerPeerAndABoundedOutbox) {
  a.link->up = false;
  a.s.unpair->unpair_peer(b.id);
  a.pairing->clear_unpair_guard();  // the unpair guard would drop the re-pair
  a.pair_with(b, 7, 3);
  a.s.unpair->unpair_peer(b.id);
  EXPECT_EQ(a.s.engine->queued(b.id).size(), 1u);
  // 255 more peers fill the outbox; the 257th evicts one queue.
  std::vector<std::unique_ptr<TestDevice>> others;
  for (int i = 0; i < 256; ++i) {
    others.push_back(std::make_unique<TestDevice>(clock, 0x33));
    a.pair_with(*others.back(), 9);
    a.s.unpair->unpair_peer(others.back()->id);
  }
  EXPECT_EQ(a.s.engine->outbox_depth(), 256u);
  EXPECT_EQ(gauge(), 256);
  EXPECT_EQ(a.s.engine->queued(others.back()->id).size(), 1u);
  std::size_t queues = !a.s.engine->queued(b.id).empty();
  for (const auto& d : others) queues += !a.s.engine->queued(d->id).empty();
  EXPECT_EQ(queues, 256u);  // one of the 257 went
}

TEST_F(UnpairFixture, ARunningTransferKeepsTheWireAndSendsNoNotice) {
  a.transfers->set(b.id, sm::PeerTransferRole::Sender, "s1");
  EXPECT_TRUE(a.s.unpair->unpair_peer(b.id));
  EXPECT_TRUE(a.link->written.empty());
  EXPECT_TRUE(a.s.engine->queued(b.id).empty());
  EXPECT_EQ(a.link->calls, (std::vector<std::string>{"reconnect-remove " + b.id.substr(0, 4), "cancel-post-pairing conn-a",
                                                     "unified " + b.id.substr(0, 4)}));
}

// A receiving side while its transfer with the peer runs: the notice is
// deferred, and the same notice after the transfer ends downgrades.
TEST_F(UnpairFixture, AVerifiedNoticeIsDeferredUntilTheTransferEnds) {
  b.transfers->set(a.id, sm::PeerTransferRole::Receiver, "s1");
  testing::LogCapture logs;
  a.link->up = false;
  a.s.unpair->unpair_peer(b.id);
  const auto notice = a.s.engine->queued(b.id).at(0).notice;
  const std::string payload = pair_state::encode_pair_state_hex(notice);
  b.s.engine->handle_pair_state_frame("conn-b", a.id, payload);
  EXPECT_EQ(logs.count("verified unpair DEFERRED: a transfer with this peer is running"), 1u);
  EXPECT_TRUE(b.pairing->has_pairing_record(a.id));
  b.transfers->clear(a.id, sm::PeerTransferRole::Receiver, "s1");
  b.s.engine->handle_pair_state_frame("conn-b", a.id, payload);
  EXPECT_FALSE(b.pairing->has_pairing_record(a.id));
}

// A classifier that lets the test act between the unpair's first step and
// its downgrade.
struct InterleavingClassifier final : nearby::DeviceClassifier {
  std::function<void()> during;
  Result<std::uint8_t> classify_device(std::string_view) override {
    if (during) std::exchange(during, nullptr)();
    return nearby::kClassOther;
  }
  bool friend_contact_of_device(std::string_view) override { return false; }
};

TEST(UnpairRace, ARePairingThatVerifiesMidwayWinsAndKeepsItsContexts) {
  testing::ManualClock clock;
  auto classifier = std::make_shared<InterleavingClassifier>();
  TestDevice a{clock, 0x11, classifier};
  TestDevice b{clock, 0x22};
  test::pair_devices(a, b);
  ASSERT_TRUE(a.s.control->current_control_seal_context(b.id, a.keys.public_key));
  classifier->during = [&] { a.pair_with(b, 8, 2); };
  EXPECT_FALSE(a.s.unpair->unpair_peer(b.id));
  EXPECT_EQ(a.printed.count("[quorvane/ble] downgrade for " + b.id.substr(0, 16) +
                            " superseded by a newer pairing that verified after the unpair began — abandoning (BUG-1)"),
            1u);
  auto rec = a.pairing->lookup_pairing_record(b.id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pairing_key, pair_state::test::test_key(8));
  EXPECT_EQ(a.s.control->cached_contexts(b.id), 1u);
  EXPECT_FALSE(a.s.control->recorded_salts(b.id).empty());
  EXPECT_TRUE(a.s.engine->queued(b.id).empty());
  EXPECT_TRUE(a.link->written.empty());
}

TEST(UnpairWithoutRecord, StillDropsControlStateAndReportsUnpairedOnANack) {
  testing::ManualClock clock;
  TestDevice a{clock, 0x11};
  const std::string stranger(64, 'c');
  a.s.control->handle_seal_salt_advert(stranger, crypto::Bytes(16, 3), std::nullopt);
  auto heard = std::make_shared<StateListener>();
  a.pairing->set_pairing_listener(heard);
  testing::LogCapture logs;
  a.s.unpair->honor_unknown_peer_nack(stranger);
  EXPECT_EQ(heard->states, std::vector<std::string>{"cccc unpaired"});
  EXPECT_TRUE(a.s.control->recorded_salts(stranger).empty());
  EXPECT_EQ(a.link->calls, (std::vector<std::string>{"reconnect-remove cccc", "unified cccc"}));
  ASSERT_EQ(logs.count("unknown-peer NACK honored: pairing downgraded and auto-dial disabled for this peer"), 1u);
  bool had_false = false;
  for (const auto& e : logs.events()) had_false = had_false || e.fields.find("had_record=false") != std::string::npos;
  EXPECT_TRUE(had_false);
}

}  // namespace detail_unpair_service_test
}  // namespace qv::unpair
