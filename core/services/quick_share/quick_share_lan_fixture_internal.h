// The quick-share LAN test room: devices that share one port on 127.0.0.1,
// a radio the test switches, and the fixture the window tests and the
// hostile-host tests share.
#pragma once

#include "core/services/quick_share/quick_share_service.h"

#include <algorithm>
#include <deque>
#include <map>
#include <atomic>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/pairing/pairing_engine.h"
#include "core/services/pairing/pairing_pump.h"
#include "core/services/pairing/pairing_test_support_internal.h"
#include "core/services/quick_share/quick_share_service_internal.h"
#include "core/transports/lan/control_net.h"
#include "core/wires/pairing/pairing_line_codec.h"
#include "core/wires/quick_code/quick_code_message.h"
#include "core/wires/quick_code/quick_share_beacon.h"
#include "core/wires/quick_code/quick_share_code.h"
#include "testing/eventually.h"
#include "testing/recording_pairing_listener.h"
#include "testing/recording_quick_share_listener.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::quick_share {
namespace detail_quick_share_service_net_test {


using ::qv::testing::eventually;
using pairing::QuickShareCard;

// The quick-share port as one shared room: every datagram sent reaches every
// open socket, from 127.0.0.1, and a socket opened later hears the last
// beacon still on the air at once (a beacon repeats every 2 s). A listener
// that hears nothing moves the stepped clock by its timeout, so a wait runs
// out in virtual time.
struct Air {
  std::mutex mu;
  std::vector<std::deque<std::string>*> inboxes;
  std::map<const void*, std::string> on_air;
};

class AirSocket final : public QuickBeaconSocket {
 public:
  AirSocket(Air& air, ::qv::testing::SteppedClock& clock) : air_(air), clock_(clock) {
    std::lock_guard l(air_.mu);
    air_.inboxes.push_back(&inbox_);
    for (const auto& [from, text] : air_.on_air) inbox_.push_back(text);
  }
  ~AirSocket() override {
    std::lock_guard l(air_.mu);
    std::erase(air_.inboxes, &inbox_);
    air_.on_air.erase(this);
  }
  Status send(std::string_view text) override {
    std::lock_guard l(air_.mu);
    air_.on_air[this] = std::string(text);
    for (auto* in : air_.inboxes) if (in != &inbox_) in->emplace_back(text);
    return {};
  }
  Result<std::optional<Heard>> recv(std::uint64_t timeout_ms) override {
    {
      std::lock_guard l(air_.mu);
      if (!inbox_.empty()) {
        Heard h{inbox_.front(), "127.0.0.1"};
        inbox_.pop_front();
        return std::optional<Heard>(std::move(h));
      }
    }
    clock_.advance(timeout_ms);
    return std::optional<Heard>();
  }

 private:
  Air& air_;
  ::qv::testing::SteppedClock& clock_;
  std::deque<std::string> inbox_;
};

using Heard = ::qv::testing::RecordingQuickShareListener;

// A radio whose availability and advertiser the test switches.
struct FakeBle : QuickShareBle {
  std::atomic<bool> carries{false}, up{true}, refuse{false};
  std::atomic<int> advertised{0}, withdrawn{0};
  bool can_carry_code() override { return carries; }
  bool advertising_up() override { return up; }
  Status advertise_token(const nearby::RendezvousToken&) override {
    if (refuse) return fail(ErrorKind::BluetoothAdvertiserStuck, "advertiser refused");
    ++advertised;
    return {};
  }
  void withdraw_token() override { ++withdrawn; }
};

// One device: pairing, quick share and a LAN control listener on 127.0.0.1
// that sorts first lines the way the receiver's router does.
struct Device {
  ::qv::testing::TempDir dir;
  pairing::PairingIdentity identity;
  std::shared_ptr<pairing::LivePairingState> state = std::make_shared<pairing::LivePairingState>();
  std::shared_ptr<pairing::NearbyPairing> pairing;
  std::shared_ptr<QuickShareService> quick;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::shared_ptr<FakeBle> ble = std::make_shared<FakeBle>();
  std::shared_ptr<std::atomic<bool>> transfer_running = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> address;
  std::uint16_t port = 0;
  bool lan = true;
  // Wraps the stream of each of this device's dials, for a test that stands
  // between it and the peer; set before the device dials.
  std::function<std::unique_ptr<ports::RawStream>(std::unique_ptr<ports::RawStream>)> wrap_dial;

  Device(std::string name, std::shared_ptr<SafeRuntime> rt, TaskList& tasks, ::qv::testing::SteppedClock& clock,
         Air& air, std::uint16_t dial_port = 0)
      : identity(pairing::test_support::make_identity(std::move(name))) {
    state->load_pairing_records(dir.path(), pairing::Key32{7});
    state->set_pairing_listener(std::make_shared<::qv::testing::SafePairingListener>());
    state->set_visibility_hook([] { return true; });
    auto sock = lan::bind_control_listener(rt->executor(), ports::SocketEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    address = ports::socket_addr_of(*(*sock)->local_addr()).to_string();
    port = ports::socket_addr_of(*(*sock)->local_addr()).port;
    auto dial = [this](ports::SocketAddr a) -> boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>> {
      auto s = co_await lan::control_dial(*ports::socket_endpoint_of(a));
      if (!s) co_return std::unexpected(s.error());
      std::unique_ptr<ports::RawStream> stream(std::move(*s));
      if (wrap_dial) stream = wrap_dial(std::move(stream));
      co_return stream;
    };
    pairing::NearbyPairingPorts p;
    p.identity = [this]() -> Result<pairing::PairingIdentity> { return identity.clone(); };
    p.dial = dial;
    pairing = std::make_shared<pairing::NearbyPairing>(state, std::move(p), rt, &tasks);
    QuickSharePorts q;
    q.identity = [this]() -> Result<pairing::PairingIdentity> { return identity.clone(); };
    q.lan_address = [this]() -> std::optional<std::string> { return lan ? address : std::nullopt; };
    q.dial = dial;
    q.open_beacon = [&air, &clock]() -> Result<std::shared_ptr<QuickBeaconSocket>> {
      return std::make_shared<AirSocket>(air, clock);
    };
    q.ble = ble;
    q.transfer_running = [running = transfer_running](std::string_view) { return running->load(); };
    q.control_port = dial_port ? dial_port : port;  // both listen on 127.0.0.1: B answers codes at A's port
    quick = std::make_shared<QuickShareService>(pairing, std::move(q), rt, &tasks, clock);
    quick->install();
    quick->set_listener(heard);
    rt->spawn_tracked(tasks, accept_loop(std::shared_ptr<lan::ControlListener>(std::move(*sock)), pairing, quick, rt, tasks));
  }

  // A quick-send handshake is served on a task of its own: one parked on the
  // word compare must not keep the next device's request waiting.
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<lan::ControlListener> l,
                                                  std::shared_ptr<pairing::NearbyPairing> pairing,
                                                  std::shared_ptr<QuickShareService> quick,
                                                  std::weak_ptr<SafeRuntime> runtime, TaskList& tasks) {
    for (;;) {
      auto conn = co_await l->accept_control_stream();
      if (!conn) co_return;
      auto first = co_await lan::peek_control_line(*conn->stream);
      if (!first) continue;
      if (first->find("\"quick-code-") != std::string::npos) {
        if (auto offer = quick->answer_code_line(*first, ports::socket_addr_of(conn->peer).ip)) {
          (void)co_await lan::write_control_line(*conn->stream, *offer);
          (void)co_await conn->stream->flush();
        }
        continue;
      }
      if (first->find("\"quick-send\"") != std::string::npos) {
        if (auto rt = runtime.lock()) rt->spawn_tracked(tasks, quick->serve_quick_pairing(std::move(conn->stream), std::move(*first)));
        continue;
      }
      auto wire = pairing::stream_pairing_wire(std::move(conn->stream), std::move(*first));
      (void)co_await pairing->serve_pairing_connection(std::move(wire), "tcp");
    }
  }

  std::string id() const { return pairing::device_id_of(identity.device_pub); }
  bool holds(const Device& other) const { return quick->lookup_quick_share_record(other.id()).has_value(); }
};

struct QuickShareLan : ::testing::Test {
  // The clock and the air outlive the runtime: a task frame it drops last
  // still holds a beacon socket.
  ::qv::testing::SteppedClock clock;
  Air air;
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  TaskList tasks;
  Device a{"Alpha", runtime, tasks, clock, air};
  Device b{"Beta", runtime, tasks, clock, air, a.port};
  ~QuickShareLan() override { tasks.abort_all(); }

  // A's window beacon went out once (its task runs on the runtime).
  bool beacon_on_air() {
    std::lock_guard l(air.mu);
    return !air.on_air.empty();
  }

  // Runs `f` on a thread of its own, as a command's offload thread would.
  template <class F>
  auto offload(F f) {
    return std::async(std::launch::async, std::move(f));
  }

  bool words_on(const Device& d, std::size_t n = 1) {
    return d.heard->read([&](Heard& h) { return h.words.size() == n; });
  }
  std::vector<std::string> words_of(const Device& d) {
    return d.heard->read([](Heard& h) { return h.words.back(); });
  }
  // Both users confirm what their screens show; the confirms cross.
  void confirm_both(Device& x, Device& y) {
    const auto words = words_of(x);
    auto cx = offload([&] { return x.quick->confirm_sas(words); });
    auto cy = offload([&] { return y.quick->confirm_sas(words); });
    ASSERT_TRUE(cx.get());
    ASSERT_TRUE(cy.get());
  }
  // A shows a card, B scans it, both confirm the words: the session is made.
  void share_by_scan() {
    auto card = a.quick->show();
    ASSERT_TRUE(card) << card.error().text;
    ASSERT_TRUE(offload([&] { return b.quick->begin_from_scan(card->payload); }).get());
    ASSERT_TRUE(eventually([&] { return words_on(a) && words_on(b); }));
    ASSERT_NO_FATAL_FAILURE(confirm_both(a, b));
    ASSERT_TRUE(eventually([&] { return a.holds(b) && b.holds(a); }));
  }
};


// Two devices typed the digits of two cards A showed one after the other:
// one confirm cannot tell which of the two compares its words belong to.
struct QuickShareLanThree : QuickShareLan {
  Device c{"Gamma", runtime, tasks, clock, air, a.port};
  ~QuickShareLanThree() override { tasks.abort_all(); }

  bool beacon_of_on_air(const std::string& code) {
    const auto text = wires::quick_code::write_quick_share_beacon(detail_quick_share_service::token_of_code(code));
    std::lock_guard l(air.mu);
    return std::ranges::any_of(air.on_air, [&](const auto& sent) { return sent.second == text; });
  }
};


}  // namespace detail_quick_share_service_net_test
}  // namespace qv::quick_share
