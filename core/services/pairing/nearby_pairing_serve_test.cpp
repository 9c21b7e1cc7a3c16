// A served pairing whose task is given up from outside (as a reused BLE link
// gives up a pairing nobody answers within its budget) leaves no place taken
// in the in-flight registry, and its listener hears the end.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/pairing/pairing_test_support_internal.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::pairing {
namespace detail_nearby_pairing_serve_test {

using namespace test_support;
namespace asio = boost::asio;

// Gives the hello, then waits for a line that never comes; `waiting` is set
// once the pump asks for it.
class HelloThenNothing final : public PairingWire {
 public:
  HelloThenNothing(const WaitClock& clock, NearbyPairingMessage hello) : clock_(clock), hello_(std::move(hello)) {}
  asio::awaitable<PairingResult<NearbyPairingMessage>> recv() override {
    if (!given_) {
      given_ = true;
      co_return hello_;
    }
    waiting = true;
    co_await clock_.sleep_until(UINT64_MAX);
    co_return wires::pairing::pairing_fail(PairingErrorKind::Transport, "nearby-pair stream closed by peer");
  }
  asio::awaitable<PairingResult<void>> send(const NearbyPairingMessage&) override { co_return PairingResult<void>{}; }
  asio::awaitable<void> send_line(std::string) override { co_return; }
  bool waiting = false;

 private:
  const WaitClock& clock_;
  NearbyPairingMessage hello_;
  bool given_ = false;
};

// Ends once `wire` waits for its next line: the outside deadline that wins.
asio::awaitable<void> once_waiting(const HelloThenNothing& wire) {
  while (!wire.waiting) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(NearbyPairingServe, APairingGivenUpFromOutsideFreesItsPlace) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  TaskList tasks;
  ::qv::testing::SteppedClock clock;
  auto state = std::make_shared<LivePairingState>();
  auto listener = std::make_shared<RecordingListener>();
  state->set_pairing_listener(listener);
  state->set_visibility_hook([] { return true; });
  PairingIdentity identity = make_identity("B");
  NearbyPairingPorts ports;
  ports.identity = [&]() -> Result<PairingIdentity> { return identity.clone(); };
  auto pairing = std::make_shared<NearbyPairing>(state, std::move(ports), runtime, &tasks, clock);

  auto initiator = PairingEngine::new_initiator(PairingMode::Sas, make_identity("A"), nullptr);
  initiator.build_pair_hello();
  auto wire = std::make_shared<HelloThenNothing>(clock, *initiator.take_prepared_hello());
  asio::io_context io;
  auto raced = ::qv::testing::run_awaitable(
      io, [](std::shared_ptr<NearbyPairing> p, std::shared_ptr<HelloThenNothing> w) -> asio::awaitable<bool> {
        auto won = co_await (p->serve_pairing_connection(w, "ble") || once_waiting(*w));
        co_return won.index() == 1;
      }(pairing, wire));
  ASSERT_EQ(raced, std::optional<bool>(true)) << "the outside deadline did not win";
  EXPECT_TRUE(state->snapshot_inflight_pairings().empty());
  ASSERT_EQ(listener->failed.size(), 1u);
  EXPECT_EQ(listener->failed[0].text, "nearby pairing: its connection was given up before it finished");
  tasks.abort_all();
}

}  // namespace detail_nearby_pairing_serve_test
}  // namespace qv::pairing
