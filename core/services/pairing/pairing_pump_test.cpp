#include "core/services/pairing/pairing_pump.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/services/pairing/pairing_test_support_internal.h"
#include "testing/completes_on_cancel.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::pairing {
namespace detail_pairing_pump_test {

using namespace test_support;
namespace asio = boost::asio;

// A peer that says nothing: every receive waits until it is cancelled.
class SilentWire final : public PairingWire {
 public:
  explicit SilentWire(const WaitClock& clock) : clock_(clock) {}
  asio::awaitable<PairingResult<NearbyPairingMessage>> recv() override {
    co_await clock_.sleep_until(UINT64_MAX);
    co_return wires::pairing::pairing_fail(PairingErrorKind::Transport, "nearby-pair stream closed by peer");
  }
  asio::awaitable<PairingResult<void>> send(const NearbyPairingMessage&) override { co_return PairingResult<void>{}; }
  asio::awaitable<void> send_line(std::string) override { co_return; }

 private:
  const WaitClock& clock_;
};

// A peer whose first line comes in the very turn the pump's slice ends, then
// says nothing.
class LineAtTheSliceEnd final : public PairingWire {
 public:
  LineAtTheSliceEnd(const WaitClock& clock, NearbyPairingMessage line) : silent_(clock), line_(std::move(line)) {}
  asio::awaitable<PairingResult<NearbyPairingMessage>> recv() override {
    if (given_) return silent_.recv();
    given_ = true;
    return ::qv::testing::completes_on_cancel(PairingResult<NearbyPairingMessage>(line_));
  }
  asio::awaitable<PairingResult<void>> send(const NearbyPairingMessage&) override { co_return PairingResult<void>{}; }
  asio::awaitable<void> send_line(std::string) override { co_return; }

 private:
  SilentWire silent_;
  NearbyPairingMessage line_;
  bool given_ = false;
};

struct PumpRig {
  // The clock outlives the io_context, whose end drops a pump still asleep on it.
  ::qv::testing::SteppedClock clock;
  asio::io_context io;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<LivePairingState> state = std::make_shared<LivePairingState>();
  std::shared_ptr<InflightPairing> entry = std::make_shared<InflightPairing>();
  std::optional<PairingResult<std::optional<std::string>>> out;

  explicit PumpRig(PairingEngine engine) {
    state->set_pairing_listener(listener);
    entry->session = std::make_shared<SharedEngine>(std::move(engine));
  }
  void start(std::shared_ptr<PairingWire> wire = nullptr) {
    if (!wire) wire = std::make_shared<SilentWire>(clock);
    PumpArgs args{state, entry, std::move(wire), std::nullopt, &clock};
    ::qv::testing::spawn_awaitable(io, run_pairing_pump(std::move(args)), out);
    io.poll();
  }
  // Steps the clock by `ms` in pump slices.
  void step(std::uint64_t ms) {
    for (std::uint64_t t = 0; t < ms; t += 150) {
      clock.advance(150);
      io.poll();
    }
  }
};

TEST(PairingPump, SilentPeerEndsThePairingAtTheLimit) {
  PumpRig rig(PairingEngine::new_initiator(PairingMode::Sas, make_identity("A"), nullptr));
  (void)rig.entry->session->engine.take_prepared_hello();
  rig.start();
  rig.step(29'700);
  EXPECT_FALSE(rig.out) << "still within the limit";
  rig.step(600);
  ASSERT_TRUE(rig.out);
  ASSERT_FALSE(*rig.out);
  EXPECT_EQ(rig.out->error().text, "nearby pairing: the peer sent no further line within 30s");
  EXPECT_EQ(rig.out->error().kind, PairingErrorKind::Transport);
}

TEST(PairingPump, NoLimitWhileTheSasIsOnScreenAndCancelEndsIt) {
  auto s = PairingEngine::new_initiator(PairingMode::Sas, make_identity("A"), nullptr);
  auto r = PairingEngine::new_responder(make_identity("B"), nullptr);
  s.build_pair_hello();
  ASSERT_FALSE(exchange(s, r));
  ASSERT_TRUE(s.waiting_for_user());
  PumpRig rig(std::move(s));
  rig.start();
  rig.step(120'000);
  EXPECT_FALSE(rig.out);
  rig.entry->cancel->store(true);
  rig.step(150);
  ASSERT_TRUE(rig.out);
  ASSERT_TRUE(*rig.out);
  EXPECT_FALSE(**rig.out);  // no verified peer
}

// A line that completed in the same turn as the slice's end is fed, not
// dropped with the slice.
TEST(PairingPump, ALineThatLandsAsASliceEndsIsRead) {
  PumpRig rig(PairingEngine::new_initiator(PairingMode::Sas, make_identity("A"), nullptr));
  (void)rig.entry->session->engine.take_prepared_hello();
  const std::string id = rig.entry->session->engine.pairing_id_text();
  rig.start(std::make_shared<LineAtTheSliceEnd>(rig.clock, wires::pairing::NearbyPairAbort{1, id, "cancel"}));
  rig.step(150);
  ASSERT_TRUE(rig.out) << "the peer's abort was lost with the slice";
  ASSERT_TRUE(*rig.out);
  EXPECT_FALSE(**rig.out);
  ASSERT_EQ(rig.listener->failed.size(), 1u);
  EXPECT_EQ(rig.listener->failed[0].text, "nearby pairing: cancelled");
}

// With the SAS on screen only this side's own pending decision suspends the
// silence limit, and nothing outlives the pairing's whole life.
TEST(PairingPump, WhatEndsAPairingWhoseSasIsOnScreen) {
  struct Case {
    const char* name;
    bool confirmed_here;
    std::uint64_t quiet_until;  // still running after this long
    std::uint64_t ended_by;     // ended after this long
    const char* error;
  } cases[] = {
      {"confirmed here, the peer never confirms", true, 29'700, 30'300,
       "nearby pairing: the peer sent no further line within 30s"},
      {"undecided here", false, 599'850, 600'300, "nearby pairing: not finished within 600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = PairingEngine::new_initiator(PairingMode::Sas, make_identity("A"), nullptr);
    auto r = PairingEngine::new_responder(make_identity("B"), nullptr);
    s.build_pair_hello();
    ASSERT_FALSE(exchange(s, r));
    ASSERT_TRUE(s.waiting_for_user());
    if (c.confirmed_here) {
      ASSERT_TRUE(s.transcript_hash());
      auto out = s.confirm_sas(s.pairing_id_text(), nearby_sas_digits(*s.transcript_hash()));
      ASSERT_TRUE(out);
      ASSERT_TRUE(s.locally_confirmed());
      ASSERT_TRUE(s.waiting_for_user());
    }
    PumpRig rig(std::move(s));
    rig.start();
    rig.step(c.quiet_until);
    EXPECT_FALSE(rig.out);
    rig.step(c.ended_by - c.quiet_until);
    if (!rig.out || *rig.out) {
      ADD_FAILURE() << "not ended by its limit";
      continue;
    }
    EXPECT_EQ(rig.out->error().text, c.error);
    EXPECT_EQ(rig.out->error().kind, PairingErrorKind::Transport);
  }
}

}  // namespace detail_pairing_pump_test
}  // namespace qv::pairing
