#include "core/services/sessions/sender/lan_upgrade_hook.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/nearby/watcher/lan_watcher.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/blocked_hold.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::sessions {
namespace detail_lan_upgrade_hook_test {

using send_test::FakeReceiver;
using send_test::PathScript;

// The receiver's end of one control wire: answers as the fake receiver does
// until the carrier is cut, then fails every send and receive.
class CarrierLine final : public ports::ControlTransport {
 public:
  CarrierLine(std::shared_ptr<FakeReceiver> r, bool ble) : peer_(std::move(r)), ble_(ble) {}
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override {
    if (cut) co_return std::unexpected(QvError(ErrorKind::Transport, "carrier cut"));
    kinds.push_back(std::string(wires::control_kind_tag(wires::control_message_kind(msg))));
    co_return co_await peer_.send(std::move(msg));
  }
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override { co_return co_await peer_.recv(); }
  bool is_ble() const override { return ble_; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return !ble_; }
  bool is_direct() const override { return true; }
  bool cut = false;
  std::vector<std::string> kinds;

 private:
  send_test::PeerLine peer_;
  bool ble_;
};

class OpenRung final : public ports::DataRung {
 public:
  OpenRung(std::shared_ptr<FakeReceiver> r, std::shared_ptr<PathScript> s, bool opens) : r_(r), s_(s), opens_(opens) {}
  ports::RungClass rung_class() const override { return ports::RungClass::LanDirect; }
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> open() override {
    if (!opens_) co_return ports::data_fail(ports::DataPlaneError::transport("connect: no route to host"));
    co_return std::shared_ptr<ports::DataPath>(std::make_shared<send_test::FakePath>(r_, s_));
  }

 private:
  std::shared_ptr<FakeReceiver> r_;
  std::shared_ptr<PathScript> s_;
  bool opens_;
};

// A send on LAN path A with a BLE standby wire loses A: control fails over
// to BLE ("paused" goes there), the watcher admits path B's control line,
// the hook hands the send B's data rung, the hold adopts it at once, and
// "resumed" goes over B once a block has landed.
TEST(LanUpgradeHook, ALostLanPathIsHeldOverBleAndResumedOnTheNextLanPath) {
  testing::SteppedClock clock;
  boost::asio::io_context io;
  auto receiver = std::make_shared<FakeReceiver>();
  auto script = std::make_shared<PathScript>();
  GuidanceRegistry guidance;
  SenderSession s;
  const std::string fid = send_test::give_two_block_file(*receiver);
  s.session_id = receiver->session_id;
  s.session_id_text = crypto::hex_lower(receiver->session_id);

  auto lan_a = std::make_shared<CarrierLine>(receiver, false);
  auto ble = std::make_shared<CarrierLine>(receiver, true);
  auto mirror = std::make_shared<nearby::ControlMirror>(lan_a, nearby::WireKind::Lan, clock);
  mirror->admit(nearby::WireKind::Ble, ble);
  s.control = mirror;

  std::vector<std::shared_ptr<ports::DataRung>> rungs{std::make_shared<OpenRung>(receiver, script, false)};
  auto sup = std::make_shared<DataSupervisor>(std::move(rungs), std::chrono::milliseconds(30'000), &guidance);
  sup->set_data_class(kDataClassLanDirect);
  SharedWake hold_wake = guidance.negotiation_wake(s.session_id_text);

  // The watcher, with a probe that reaches path B once the mirror lost A.
  auto lan_b = std::make_shared<CarrierLine>(receiver, false);
  auto confirmed = std::make_shared<nearby::ConfirmedDataAddr>();
  nearby::LanWatcherConfig cfg;
  cfg.clock = &clock;
  cfg.mirror = mirror;
  SharedWake stop_watcher = std::make_shared<NegotiationWake>();
  cfg.stop = stop_watcher;
  cfg.wake = std::make_shared<NegotiationWake>();
  mirror->set_death_wake(cfg.wake);
  int probes = 0;
  cfg.probe = [&]() -> boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> {
    ++probes;
    if (!lan_a->cut) co_return std::unexpected(QvError(ErrorKind::Transport, "no LAN candidate confirmed a data path"));
    confirmed->set(*nearby::parse_candidate_addr("10.78.0.1:53317"));
    co_return std::shared_ptr<ports::ControlTransport>(lan_b);
  };
  std::vector<std::string> rung_addrs;
  cfg.upgrade_hook = supervisor_lan_upgrade_hook(
      sup, confirmed,
      [&](const ports::SocketEndpoint& ep) {
        rung_addrs.push_back(nearby::candidate_addr_text(ep));
        return std::make_shared<OpenRung>(receiver, script, true);
      },
      [hold_wake] { hold_wake->notify(); });
  boost::asio::co_spawn(io, nearby::run_lan_watcher(std::move(cfg)), boost::asio::detached);
  auto poll = [&] {
    io.restart();
    io.poll();
  };
  poll();

  // Carrier A is cut; the upload on it failed and the heal walk found nothing.
  lan_a->cut = true;
  SenderBlockedHold hold(BlockedHoldPorts{.guidance = &guidance, .clock = &clock, .network_cost = [] {
                                            return platform::NetCostClass::Unmetered;
                                          }});
  std::optional<SessionResult<AdoptedStream>> out;
  testing::spawn_awaitable(io, hold.hold(s, *sup, fid, SessionError(SessionErrorKind::Transport, "walk")), out);
  poll();
  EXPECT_EQ(std::count(ble->kinds.begin(), ble->kinds.end(), "paused"), 1);
  EXPECT_EQ(mirror->active_kind(), nearby::WireKind::Ble);
  const std::uint64_t t0 = clock.mono_ms();
  while (!out && clock.mono_ms() - t0 < 120'000) {
    clock.advance(100);
    poll();
  }
  ASSERT_TRUE(out && *out) << (out ? format_session_error(out->error()) : "still held");
  // The death woke the watcher at once: B came within the first short nap,
  // long before the hold's second heal attempt.
  EXPECT_LE(clock.mono_ms() - t0, 2'000u);
  EXPECT_EQ(rung_addrs, (std::vector<std::string>{"10.78.0.1:53317"}));
  EXPECT_EQ(sup->peek_upgrade_target(), kDataClassLanDirect);
  EXPECT_EQ(s.state.with([](SenderSessionState& st) { return st.blocked_mark; }), "peer-away");

  // A block lands on B: "resumed" goes over the mirror's new LAN wire.
  std::optional<bool> withdrawn;
  // Named: a coroutine lambda's captures live in the lambda, which must
  // outlast the coroutine.
  auto withdraw = [&]() -> boost::asio::awaitable<bool> {
    co_await withdraw_block_if_held(s, 0);
    co_return true;
  };
  testing::spawn_awaitable(io, withdraw(), withdrawn);
  poll();
  EXPECT_TRUE(withdrawn);
  EXPECT_EQ(mirror->active_kind(), nearby::WireKind::Lan);
  EXPECT_EQ(std::count(lan_b->kinds.begin(), lan_b->kinds.end(), "resumed"), 1);
  EXPECT_EQ(std::count(ble->kinds.begin(), ble->kinds.end(), "resumed"), 0);
  stop_watcher->notify();
  poll();
}

}  // namespace detail_lan_upgrade_hook_test
}  // namespace qv::sessions
