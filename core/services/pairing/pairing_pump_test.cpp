#include "core/services/pairing/pairing_pump.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/services/pairing/pairing_test_support_internal.h"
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

struct PumpRig {
  asio::io_context io;
  ::qv::testing::SteppedClock clock;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<LivePairingState> state = std::make_shared<LivePairingState>();
  std::shared_ptr<InflightPairing> entry = std::make_shared<InflightPairing>();
  std::optional<PairingResult<std::optional<std::string>>> out;

  explicit PumpRig(PairingEngine engine) {
    state->set_pairing_listener(listener);
    entry->session = std::make_shared<SharedEngine>(std::move(engine));
  }
  void start() {
    PumpArgs args{state, entry, std::make_shared<SilentWire>(clock), std::nullopt, &clock};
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

}  // namespace detail_pairing_pump_test
}  // namespace qv::pairing
