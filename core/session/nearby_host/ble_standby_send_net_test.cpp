// A paired send whose control anchor is a LAN line, between two cores on the
// simulated medium that hold an authenticated BLE link: each end's session
// mirror has a standby lane on the link beside its LAN wires, so when the
// LAN control lines are cut mid-session the sender's "paused" and "resumed"
// still reach the receiver, over BLE, and the session goes on to deliver the
// file. Each scenario runs with both radios.
//
// The same between two devices of one account whose link certificates
// proved, with either end sending: the dialing end's and the answering end's
// lanes both ride the link the two proved.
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
#include "core/session/nearby_host/in_session_road_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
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

// Runs `fn` on a thread of its own while the medium's clock moves on: the
// link's writes wait on that clock.
template <class F>
auto while_clock_runs(BleCores& cores, F fn) {
  auto running = std::async(std::launch::async, std::move(fn));
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cores.clock().advance(20);
  return running.get();
}

// The receiving core's receiver, and a relay in front of its control port
// (where the tests cut); the receiver stops before the cores go.
struct RelayedReceiver {
  std::unique_ptr<sessions::CoreReceiver> rx;
  std::unique_ptr<qv::testing::TcpRelay> relay;
  template <class Started>
  void start(Started started) {
    ASSERT_TRUE(started) << started.error().text;
    rx = std::move(*started);
    auto r = qv::testing::TcpRelay::start({"127.0.0.1", rx->control_addr()->port});
    ASSERT_TRUE(r) << r.error();
    relay = std::move(*r);
  }
  ~RelayedReceiver() {
    if (rx) rx->stop();
  }
};

// `from`'s send of `file` to `to` up to its session, its anchor the LAN line
// through `relay` (the receiver's address is fresh on record, so LAN comes
// first).
Result<sessions::SendSessionHandle> open_lan_anchored_send(BleCores& cores, BleCore& from, BleCore& to,
                                                           const sessions::CoreReceiver& rx,
                                                           const qv::testing::TcpRelay& relay, const fs::path& file,
                                                           OwnDeviceSend& send) {
  auto files = sessions::describe_send_files({file}, 64 * 1024);
  EXPECT_TRUE(files);
  send.peer = id(to);
  send.files = *files;
  send.listener = std::make_shared<sessions::send_test::RecordingListener>();
  CoreNearbyHostOptions o;
  o.peer_data_port = rx.data_addr()->port;
  auto host = std::make_shared<CoreNearbyHost>(from.session, o);
  host->pairing_peers().note_pairing_peer_address(
      id(to), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), relay.port()));
  install_core_nearby_host(*from.session, host);
  return while_clock_runs(cores, [host, send] { return run_nearby_send_ladder(host, send); });
}

// The two ends' mirrors of a session, the sender's first, each holding a
// standby lane: both lose their LAN wires, and the sender's "paused" and
// "resumed" must reach the receiver sealed on the link toward `to_conn`
// (`heard()`: how many of the two the receiver reported), after which the
// file goes on to arrive in the same session (`arrived()`).
void expect_control_crosses_on_the_link(BleCores& cores, session::CoreSession& sender,
                                        const sessions::SendSessionHandle& handle, const OwnDeviceSend& send,
                                        const std::shared_ptr<ControlMirror>& mirror,
                                        const std::shared_ptr<ControlMirror>& theirs, const qv::testing::LogCapture& logs,
                                        std::string_view to_conn, const std::function<int()>& heard,
                                        const std::function<bool()>& arrived) {
  // The receive waiting on a LAN wire gives up on it soon after the cut.
  theirs->set_silence_override(std::chrono::milliseconds(300));
  for (const auto& m : {mirror, theirs}) {
    for (std::size_t i = 0; i < m->wire_count(); ++i)
      if (m->wires()[i].kind == WireKind::Lan) m->mark_dead(i, "test: LAN cut");
  }
  const std::size_t sealed_before = ble_lines(logs, to_conn, "sealed");
  const std::string sid = crypto::hex_lower(handle.session()->session_id);
  const auto say = [&](wires::ControlMessage m) {
    return while_clock_runs(cores, [&] { return sender.runtime()->block_on(mirror->send(std::move(m))); });
  };
  ASSERT_TRUE(say(wires::Paused{.session_id = sid, .reason = "network-lost"}));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return heard() == 1;
  }));
  // Sealed, on the link.
  EXPECT_GT(ble_lines(logs, to_conn, "sealed"), sealed_before);
  ASSERT_TRUE(say(wires::Resumed{.session_id = sid}));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return heard() == 2;
  }));
  // The LAN watcher's next line carries the session on; the default bound
  // keeps it while it is quiet.
  theirs->set_silence_override(std::chrono::milliseconds(0));

  // The session did not end: the file arrives in it.
  auto started = while_clock_runs(
      cores, [&] { return sessions::start_core_transfer(sender, handle, sessions::CoreTransferRequest{send.files}); });
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return arrived();
  }));
}

struct BleStandbySend : ::testing::TestWithParam<CoreRadio> {
  BleStandbySend() : cores({}, {}, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<ReceiverSide> user;
  RelayedReceiver receiving;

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
    ASSERT_NO_FATAL_FAILURE(receiving.start(std::move(started)));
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
  auto handle = open_lan_anchored_send(cores, *a, *b, *receiving.rx, *receiving.relay, file, send);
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

  // The cut: the anchor's connections are reset, and both ends lose the
  // probe line (it runs straight to B's port, past the relay).
  receiving.relay->reset_connections();
  ASSERT_NO_FATAL_FAILURE(expect_control_crosses_on_the_link(
      cores, *a->session, *handle, send, mirror, theirs, logs, "B-radio",
      [&] { return user->blocked() + user->resumed(); }, [&] { return user->completed() == 1; }));
  EXPECT_EQ(user->blocked(), 1);
  EXPECT_EQ(user->resumed(), 1);
  EXPECT_EQ(sessions::core_road_test::read_all(b->dir->path() / "downloads" / "a.bin"),
            sessions::core_road_test::read_all(file));
  EXPECT_EQ(user->failed(), 0);
}

// Two devices of one account on a link A dialed and certificates proved;
// the sender's LAN anchor reaches the receiver through a relay.
struct SiblingStandbyCase {
  CoreRadio radio;
  bool dialer_sends;
};

struct SiblingStandbySend : ::testing::TestWithParam<SiblingStandbyCase> {
  SiblingStandbySend() : cores({}, {}, GetParam().radio) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  BleCore* from = nullptr;
  BleCore* to = nullptr;
  std::shared_ptr<in_session_road::RoadEvents> events = std::make_shared<in_session_road::RoadEvents>();
  RelayedReceiver receiving;

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    sibling_link_test::make_siblings(cores, *a, *b);
    if (HasFatalFailure()) return;
    from = GetParam().dialer_sends ? a : b;
    to = GetParam().dialer_sends ? b : a;
    ASSERT_TRUE(session::session_set_download_dir(*to->session, to->dir->path() / "downloads"));
    auto started = sessions::start_receiver(*to->session, events, sessions::core_road_test::loopback_options());
    ASSERT_NO_FATAL_FAILURE(receiving.start(std::move(started)));
  }
};

INSTANTIATE_TEST_SUITE_P(Ends, SiblingStandbySend,
                         ::testing::Values(SiblingStandbyCase{CoreRadio::Direct, true},
                                           SiblingStandbyCase{CoreRadio::Direct, false},
                                           SiblingStandbyCase{CoreRadio::Actor, true},
                                           SiblingStandbyCase{CoreRadio::Actor, false}),
                         [](const ::testing::TestParamInfo<SiblingStandbyCase>& info) {
                           return std::string(info.param.radio == CoreRadio::Direct ? "Direct" : "Actor") +
                                  (info.param.dialer_sends ? "DialerSends" : "AnswererSends");
                         });

TEST_P(SiblingStandbySend, ASendWhoseLanGoesSilentTalksOnOverTheLinkAndCompletes) {
  const fs::path file = sibling_link_test::write_file(from->dir->path(), "a.bin", 200'000);
  OwnDeviceSend send;
  // No proven link yet: the ladder skips the BLE rung and anchors on the LAN.
  // Siblings in sight dial on their own, so the link may come up while the
  // ladder runs; either way the lane comes with it below.
  qv::testing::LogCapture auth_logs;
  auto handle = open_lan_anchored_send(cores, *from, *to, *receiving.rx, *receiving.relay, file, send);
  ASSERT_TRUE(handle) << handle.error().text;
  auto mirror = std::dynamic_pointer_cast<ControlMirror>(handle->session()->control);
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->active_kind().value_or(WireKind::Ble), WireKind::Lan);
  auto peer_mirrors = session_nearby_host(*to->session)->peer_mirrors(id(*from));
  ASSERT_EQ(peer_mirrors.size(), 1u);
  auto theirs = peer_mirrors.front().second;

  // The link comes up and both ends prove it: each end's live mirror takes
  // its lane on it.
  ASSERT_NO_FATAL_FAILURE(sibling_link_test::prove_sibling_link(cores, *a, *b, &auth_logs));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return ble_wires(*mirror) == 1 && ble_wires(*theirs) == 1;
  }));
  EXPECT_EQ(mirror->active_kind().value_or(WireKind::Ble), WireKind::Lan);

  // The anchor goes silent: its bytes are dropped from here on (the probe
  // line runs straight to the receiver's port, and both ends lose it).
  qv::testing::LogCapture logs;
  receiving.relay->cut(qv::testing::RelayCut::DropBytes);
  const auto heard = [&] {
    const std::string t = events->trace();
    return t == "blocked" ? 1 : t == "blocked resumed" ? 2 : 0;
  };
  ASSERT_NO_FATAL_FAILURE(expect_control_crosses_on_the_link(cores, *from->session, *handle, send, mirror, theirs, logs,
                                                             to->address, heard,
                                                             [&] { return events->completed() == 1 || events->failed() > 0; }));
  EXPECT_EQ(events->trace(), "blocked resumed session completed");
  EXPECT_EQ(sessions::core_road_test::read_all(to->dir->path() / "downloads" / "a.bin"),
            sessions::core_road_test::read_all(file));
}

}  // namespace detail_ble_standby_send_net_test
}  // namespace qv::nearby
