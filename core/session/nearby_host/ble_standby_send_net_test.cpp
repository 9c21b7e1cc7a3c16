// A paired send whose control anchor is a LAN line, between two cores on the
// simulated medium that hold an authenticated BLE link: each end's session
// mirror has a standby lane on the link beside its LAN wires, so when the
// LAN control lines are cut mid-session the sender's "paused" and "resumed"
// still reach the receiver, over BLE, and the session goes on to deliver the
// file. Each scenario runs with both radios.
#include <future>

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/nearby_host/same_account_route.h"
#include "testing/ble_cores.h"
#include "testing/ble_pair_by_digits.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/tcp_relay.h"
#include "testing/temp_dir.h"

namespace qv::nearby {
namespace detail_ble_standby_send_net_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
namespace fs = std::filesystem;

std::string id(BleCore& c) { return c.link->identity().device_id; }

// What the receiving side's user is shown, and every card accepted.
class ReceiverSide final : public sessions::ReceiveListener, public sessions::IncomingNearbyListener {
 public:
  explicit ReceiverSide(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}
  void on_incoming_session(sessions::IncomingSession) override { bump(sessions_); }
  void on_incoming_progress(sessions::TransferProgress) override {}
  void on_incoming_file_completed(std::string, std::string, std::string) override { bump(completed_); }
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string, bool) override { bump(blocked_); }
  void on_transfer_resumed(std::string, std::uint64_t) override { bump(resumed_); }
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError) override { bump(failed_); }
  void on_transfer_cancelled(std::string, bool) override { bump(failed_); }
  void on_incoming_nearby_session(sessions::IncomingNearbySession s, std::vector<transfer::FileMeta>,
                                  sessions::CommittedOffsets) override {
    sessions::core_road_test::accept_nearby_card_soon(core_, s.session_id);
  }
  void on_quick_share_incoming(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>) override {}
  int completed() const { return read(completed_); }
  int failed() const { return read(failed_); }
  int blocked() const { return read(blocked_); }
  int resumed() const { return read(resumed_); }

 private:
  void bump(int& n) {
    std::lock_guard l(mu_);
    ++n;
  }
  int read(const int& n) const {
    std::lock_guard l(mu_);
    return n;
  }
  std::weak_ptr<session::CoreSession> core_;
  mutable std::mutex mu_;
  int sessions_ = 0, completed_ = 0, failed_ = 0, blocked_ = 0, resumed_ = 0;
};

// Lines written toward `conn` (the radio address of the far end) of kind `ty`.
std::size_t ble_lines(const qv::testing::LogCapture& logs, std::string_view conn, std::string_view ty) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) {
    if (e.message != "write turn taken for a raw line") continue;
    n += e.fields.find("conn=" + std::string(conn)) != std::string::npos &&
         e.fields.find("ty=" + std::string(ty)) != std::string::npos;
  }
  return n;
}

std::size_t ble_wires(const ControlMirror& m) {
  std::size_t n = 0;
  for (const auto& w : m.wires()) n += w.kind == WireKind::Ble && w.alive;
  return n;
}

struct BleStandbySend : ::testing::TestWithParam<CoreRadio> {
  BleStandbySend() : cores({}, {}, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<ReceiverSide> user;
  std::unique_ptr<sessions::CoreReceiver> rx;
  std::unique_ptr<qv::testing::TcpRelay> relay;

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    auto la = std::make_shared<qv::testing::SafePairingListener>();
    auto lb = std::make_shared<qv::testing::SafePairingListener>();
    qv::testing::start_paired_control(*a, la);
    qv::testing::start_paired_control(*b, lb);
    ASSERT_NO_FATAL_FAILURE(qv::testing::pair_by_digits(cores, *b, *a, lb, la));
    ASSERT_TRUE(eventually([&] {
      cores.clock().advance(20);
      return a->link->serves_post_pairing("B-radio") && b->link->serves_post_pairing("A-radio");
    }));
    ASSERT_TRUE(session::session_set_download_dir(*b->session, b->dir->path() / "downloads"));
    user = std::make_shared<ReceiverSide>(b->session);
    sessions::register_incoming_nearby_listener(*b->session, user);
    auto started =
        sessions::start_nearby_only_receiver(*b->session, user, user, sessions::core_road_test::loopback_options());
    ASSERT_TRUE(started) << started.error().text;
    rx = std::move(*started);
    auto r = qv::testing::TcpRelay::start({"127.0.0.1", rx->control_addr()->port});
    ASSERT_TRUE(r) << r.error();
    relay = std::move(*r);
  }
  void TearDown() override {
    if (rx) rx->stop();
  }

  // A's send of `file` to B up to its session, its anchor the LAN line
  // through the relay (B's address is fresh on record, so LAN comes first).
  Result<sessions::SendSessionHandle> open_send(const fs::path& file, OwnDeviceSend& send) {
    auto files = sessions::describe_send_files({file}, 64 * 1024);
    EXPECT_TRUE(files);
    send.peer = id(*b);
    send.files = *files;
    send.listener = std::make_shared<sessions::send_test::RecordingListener>();
    CoreNearbyHostOptions o;
    o.peer_data_port = rx->data_addr()->port;
    auto host = std::make_shared<CoreNearbyHost>(a->session, o);
    host->pairing_peers().note_pairing_peer_address(
        id(*b), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), relay->port()));
    install_core_nearby_host(*a->session, host);
    auto running = std::async(std::launch::async, [host, send] { return run_nearby_send_ladder(host, send); });
    while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cores.clock().advance(20);
    return running.get();
  }
  Status send_control(const std::shared_ptr<ports::ControlTransport>& control, wires::ControlMessage m) {
    auto sent = std::async(std::launch::async, [&] { return a->session->runtime()->block_on(control->send(std::move(m))); });
    while (sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cores.clock().advance(20);
    return sent.get();
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, BleStandbySend, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

TEST_P(BleStandbySend, ControlCrossesOnTheBleLaneWhenTheLanControlLinesAreCut) {
  // A folder of this case's own: both radios' cases may run at once.
  const qv::testing::TempDir source;
  const fs::path file = source.path() / "a.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < 200'000; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
  }
  OwnDeviceSend send;
  qv::testing::LogCapture logs;
  auto handle = open_send(file, send);
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_EQ(logs.count("BLE re-armed as standby control on a live session mirror"), 2u);
  auto mirror = std::dynamic_pointer_cast<ControlMirror>(handle->session()->control);
  ASSERT_TRUE(mirror);
  // Both ends: the LAN anchor, the probe line and the standby lane.
  EXPECT_EQ(mirror->active_kind().value_or(WireKind::Ble), WireKind::Lan);
  EXPECT_EQ(ble_wires(*mirror), 1u);
  auto peer_mirrors = session_nearby_host(*b->session)->peer_mirrors(id(*a));
  ASSERT_EQ(peer_mirrors.size(), 1u);
  auto theirs = peer_mirrors.front().second;
  EXPECT_EQ(ble_wires(*theirs), 1u);
  // The receive waiting on a LAN wire gives up on it soon after the cut.
  theirs->set_silence_override(std::chrono::milliseconds(300));

  // The cut: the anchor's connections are reset, and both ends lose the
  // probe line.
  relay->reset_connections();
  for (const auto& m : {mirror, theirs}) {
    for (std::size_t i = 0; i < m->wire_count(); ++i)
      if (m->wires()[i].kind == WireKind::Lan) m->mark_dead(i, "test: LAN cut");
  }
  const std::size_t sealed_before = ble_lines(logs, "B-radio", "sealed");
  const std::string sid = crypto::hex_lower(handle->session()->session_id);
  ASSERT_TRUE(send_control(mirror, wires::Paused{.session_id = sid, .reason = "network-lost"}));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return user->blocked() == 1;
  }));
  // Sealed, on the link.
  EXPECT_GT(ble_lines(logs, "B-radio", "sealed"), sealed_before);
  ASSERT_TRUE(send_control(mirror, wires::Resumed{.session_id = sid}));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return user->resumed() == 1;
  }));
  // The LAN watcher's next line carries the session on; the default bound
  // keeps it while it is quiet.
  theirs->set_silence_override(std::chrono::milliseconds(0));

  // The session did not end: the file arrives in it.
  // Its control runs on the link now, whose writes wait on the medium's clock.
  auto starting = std::async(std::launch::async, [&] {
    return sessions::start_core_transfer(*a->session, *handle, sessions::CoreTransferRequest{send.files});
  });
  while (starting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cores.clock().advance(20);
  auto started = starting.get();
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return user->completed() == 1;
  }));
  EXPECT_EQ(sessions::core_road_test::read_all(b->dir->path() / "downloads" / "a.bin"),
            sessions::core_road_test::read_all(file));
  EXPECT_EQ(user->failed(), 0);
}

}  // namespace detail_ble_standby_send_net_test
}  // namespace qv::nearby
