// The in-session road with direct Wi-Fi: two devices of one account on the
// simulated BLE medium, each with a simulated direct Wi-Fi platform on a
// shared in-memory medium, the send's control anchored on their BLE link and
// its data on the one LAN path the receiver offers. That path is cut
// mid-file and no other LAN path is known: the send forms a group over its
// control, now on BLE, and its blocks go on over the group from the
// receiver's committed block, in the same session. A receiver without a
// platform advertises nothing, and the send only waits for its LAN. While
// the send runs on the group, a real LAN path (B) that the watcher admits
// retires the group's control wire and keeps the BLE one.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "core/ports/transports/data_rung.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/data_supervisor.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/transfer/sealed_block_frame_format.h"
#include "core/session/nearby_host/in_session_road_internal.h"
#include "core/session/nearby_host/in_session_road_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "testing/netns_pair.h"
#include "testing/peer_wifi_sim/core_wifi.h"
#include "testing/stepped_clock.h"

namespace qv::nearby {
namespace detail_group_at_cut_net_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreWifi;
using ::qv::testing::eventually;
using ::qv::testing::RelayCut;
using sessions::core_road_test::read_all;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 32u << 20;
constexpr std::size_t kBlock = 1u << 20;

// The platforms outlive the cores (members go in reverse order).
struct GroupAtCut : ::testing::Test {
  std::shared_ptr<::qv::testing::MemoryWifiMedium> medium = std::make_shared<::qv::testing::MemoryWifiMedium>();
  // A's address on a group; B's is the receiver's own, where it listens.
  CoreWifi a_wifi{medium, "127.0.0.5"};
  CoreWifi b_wifi{medium, "127.0.0.1"};
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<in_session_road::RoadEvents> events = std::make_shared<in_session_road::RoadEvents>();
  std::unique_ptr<sessions::CoreReceiver> rx;
  in_session_road::RelayedPath path;

  void start(bool receiver_has_wifi,
             std::chrono::milliseconds sender_mirror_silence = in_session_road::kRoadMirrorSilence) {
    ASSERT_NO_FATAL_FAILURE(
        in_session_road::start_road_ends(cores, a, b, events, rx, nullptr, sender_mirror_silence));
    if (receiver_has_wifi) {
      // A joiner reaches B's control line at the port it listens on.
      b_wifi.env.control_port = rx->control_addr()->port;
      b_wifi.platform->set_host_port(rx->control_addr()->port);
      CoreNearbyHostOptions ob;
      ob.peer_wifi = b_wifi.env;
      install_core_nearby_host(*b->session, std::make_shared<CoreNearbyHost>(b->session, ob));
    }
    auto p = in_session_road::relay_path("127.0.0.2", *rx);
    ASSERT_TRUE(p) << p.error();
    path = std::move(*p);
    in_session_road::offer_only(*rx, path);
  }
  void TearDown() override {
    if (rx) rx->stop();
  }

  OwnDeviceSend send_of(const fs::path& file) {
    auto files = sessions::describe_send_files({file}, kBlock);
    EXPECT_TRUE(files);
    OwnDeviceSend send;
    send.peer = sibling_link_test::device_id_of(*b);
    send.files = *files;
    send.listener = std::make_shared<sessions::send_test::RecordingListener>();
    return send;
  }
  std::shared_ptr<CoreNearbyHost> sender_host() {
    CoreNearbyHostOptions o;
    o.peer_data_port = rx->data_addr()->port;
    o.peer_wifi = a_wifi.env;
    return std::make_shared<CoreNearbyHost>(a->session, o);
  }
  // A file of `size` bytes at A and its send, opened by the ladder while the
  // medium's clock moves on.
  struct Laddered {
    fs::path file;
    OwnDeviceSend send;
    std::shared_ptr<CoreNearbyHost> host;
    Result<sessions::SendSessionHandle> handle;
  };
  Laddered ladder_send(std::size_t size, const char* name = "road.bin") {
    fs::path file = sibling_link_test::write_file(a->dir->path(), name, size);
    OwnDeviceSend send = send_of(file);
    auto host = sender_host();
    auto handle = sibling_link_test::ladder_while_clock_runs(cores, host, send);
    return Laddered{std::move(file), std::move(send), std::move(host), std::move(handle)};
  }
  // The transfer on a thread of its own while `step` moves the medium's
  // clock on (20 ms a step when none).
  Status run_to_end(const sessions::SendSessionHandle& handle, const OwnDeviceSend& send,
                    const std::function<void()>& step = {}) {
    auto running = std::async(std::launch::async, [&] {
      return sessions::start_core_transfer(*a->session, handle, sessions::CoreTransferRequest{send.files});
    });
    while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (step) {
        step();
      } else {
        cores.clock().advance(20);
      }
    }
    return running.get();
  }
};

std::shared_ptr<ports::DataRung> group_rung_of(const sessions::SendSessionHandle& handle) {
  auto sup = handle.session()->state.with([](sessions::SenderSessionState& st) { return st.data_supervisor; });
  return sup ? sup->rung_of_class(static_cast<std::uint8_t>(ports::RungClass::PeerWifi)) : nullptr;
}

TEST_F(GroupAtCut, ASendWhoseLanPathIsCutFormsAGroupAndGoesOnOverItInTheSameSession) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  qv::testing::LogCapture logs;
  auto [file, send, host, handle] = ladder_send(kSize);
  ASSERT_TRUE(handle) << handle.error().text;
  // Started on the LAN: nothing formed yet, a group rung stands by.
  EXPECT_TRUE(group_rung_of(*handle));
  EXPECT_EQ(a_wifi.platform->calls().hosted.size() + a_wifi.platform->calls().joined.size(), 0u);
  EXPECT_EQ(path.control->connections(), 1u);

  std::atomic<std::uint64_t> committed_at_cut{0};
  path.data->cut_at_client_bytes(kSize / 4, RelayCut::Reset, [&] {
    committed_at_cut = events->committed();
    path.control->cut(RelayCut::Reset);
  });
  auto sent = run_to_end(*handle, send);
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return events->completed() == 1 || events->failed() > 0;
  })) << events->trace();
  ASSERT_TRUE(path.data->is_cut());
  EXPECT_EQ(read_all(b->dir->path() / "downloads" / "road.bin"), read_all(file));
  // One session from start to end on the receiver.
  EXPECT_TRUE(events->trace().starts_with("session")) << events->trace();
  EXPECT_EQ(events->trace().find("session", 1), std::string::npos) << events->trace();
  EXPECT_EQ(events->failed(), 0) << events->trace();
  // One group carried the rest of the file, formed once at each end: the
  // receiver's lines (the group's credentials among them) leave the LAN line
  // the reset cut as soon as its data stream broke.
  const auto ca = a_wifi.platform->calls();
  const auto cb = b_wifi.platform->calls();
  EXPECT_EQ(ca.hosted.size() + ca.joined.size(), 1u);
  EXPECT_EQ(cb.hosted.size() + cb.joined.size(), 1u);
  EXPECT_EQ(logs.count("the send's data path is on the direct Wi-Fi group"), 1u);
  EXPECT_EQ(logs.count("lan watcher admitted a LAN control line into the session mirror"), 0u);
  // The blocks went on from the receiver's committed block: nothing the
  // receiver had reported committed when the path was cut is sent again.
  std::optional<std::uint64_t> resumed;
  for (const auto& e : dynamic_cast<sessions::send_test::RecordingListener&>(*send.listener).calls()) {
    if (e.starts_with("path_restored ")) resumed = std::stoull(e.substr(14));
  }
  ASSERT_TRUE(resumed);
  constexpr std::uint64_t kSealedBlock = kBlock + transfer::kFrameOverhead;
  EXPECT_EQ(*resumed % kSealedBlock, 0u) << *resumed;
  const std::uint64_t resumed_plain = *resumed / kSealedBlock * kBlock;
  // (Under load the receiver may have committed nothing of the quarter that
  // crossed the relay before the cut: both ends now see the reset at once,
  // and the heal asks before the receiver's cut stream has let its blocks in
  // flight go. The send goes on from whatever the receiver had committed.)
  EXPECT_GE(resumed_plain, committed_at_cut.load());
  // The sender leaves its group once the send is over.
  EXPECT_TRUE(eventually([&] { return a_wifi.platform->calls().leaves == 1; }));
}

TEST_F(GroupAtCut, AReceiverWithoutAPlatformAdvertisesNoGroupAndTheSendHasNoGroupRung) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  auto [file, send, host, handle] = ladder_send(3 * kBlock, "small.bin");
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_FALSE(group_rung_of(*handle));
  auto sent = run_to_end(*handle, send);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(read_all(b->dir->path() / "downloads" / "small.bin"), read_all(file));
  EXPECT_EQ(a_wifi.platform->calls().hosted.size() + a_wifi.platform->calls().joined.size(), 0u);
}

// Path B must be an address off the group: every loopback address counts as
// the group's while a group is up, so B is host a's own veth address, and
// the whole road runs in host a's namespace (its threads and sockets with it).
// Every wire of the sender's ends by its reset or its retirement, never by
// its silence: the clock runs up to twenty times real time around the
// admission, where the road's short silence bound would pass for a line that
// a loaded machine holds back for a moment, and end the wires the test
// watches. (The receiver keeps the road's bound: its lines leave the cut LAN
// line by it, and a line it sends on any wire reaches the sender, which reads
// every alive one.)
TEST_F(GroupAtCut, ALanPathAdmittedWhileTheSendRunsOnTheGroupRetiresTheGroupsWireAndKeepsBle) {
  auto pair = ::qv::testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  ::qv::testing::NetnsThreadScope in_a((*pair)->a());
  ASSERT_TRUE(in_a.ok()) << in_a.error();
  ASSERT_NO_FATAL_FAILURE(start(true, std::chrono::hours(1)));
  qv::testing::LogCapture logs;
  // Long enough on the group for the watcher to find B.
  auto [file, send, host, handle] = ladder_send(256u << 20);
  ASSERT_TRUE(handle) << handle.error().text;
  auto mirror = std::dynamic_pointer_cast<ControlMirror>(handle->session()->control);
  ASSERT_TRUE(mirror);

  path.data->cut_at_client_bytes(kSize / 4, RelayCut::Reset, [&] { path.control->cut(RelayCut::Reset); });
  // The sender knows where B is from the start, but B answers only once the
  // blocks go over the group (its relays listen at the ports the receiver's).
  const ports::SocketEndpoint b_control(boost::asio::ip::make_address((*pair)->a().ipv4), rx->control_addr()->port);
  host->pairing_peers().note_pairing_peer_address(send.peer, b_control);
  std::optional<in_session_road::RelayedPath> path_b;
  constexpr std::string_view kAdmitted = "lan watcher admitted a LAN control line into the session mirror";
  std::optional<std::vector<MirrorWireView>> on_group, at_admission;
  const auto step = [&] {
    // Between B's advert and its admission the watcher's wait passes
    // quickly: the group carries the file fast.
    cores.clock().advance(on_group && !at_admission ? 100 : 20);
    if (!on_group && logs.count("the send's data path is on the direct Wi-Fi group") > 0) {
      on_group = mirror->wires();
      auto pb = in_session_road::relay_path((*pair)->a().ipv4, *rx);
      ASSERT_TRUE(pb) << pb.error();
      path_b = std::move(*pb);
    }
    if (on_group && !at_admission && logs.count(kAdmitted) > 0) at_admission = mirror->wires();
  };
  auto sent = run_to_end(*handle, send, step);
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(eventually([&] {
    step();
    return events->completed() == 1 || events->failed() > 0;
  })) << events->trace();
  ASSERT_TRUE(on_group);
  ASSERT_TRUE(at_admission);
  EXPECT_EQ(read_all(b->dir->path() / "downloads" / "road.bin"), read_all(file));
  EXPECT_EQ(events->failed(), 0) << events->trace();
  EXPECT_EQ(events->trace().find("session", 1), std::string::npos) << events->trace();

  // On the group, the send talked over its BLE wire and the group's.
  const auto alive_kinds = [](const std::vector<MirrorWireView>& ws) {
    std::vector<WireKind> out;
    for (const auto& w : ws) {
      if (w.alive) out.push_back(w.kind);
    }
    return out;
  };
  EXPECT_EQ(alive_kinds(*on_group), (std::vector<WireKind>{WireKind::Ble, WireKind::PeerWifi})) << on_group->size();
  // B admitted: the group's wire retired, BLE kept beside the new LAN wire.
  EXPECT_EQ(alive_kinds(*at_admission), (std::vector<WireKind>{WireKind::Ble, WireKind::Lan}));
  EXPECT_EQ(logs.count("control wire marked dead: PeerWifi: superseded by a real LAN"), 1u);
  ASSERT_TRUE(path_b);
  EXPECT_GT(path_b->control->connections(), 0u);
}

}  // namespace detail_group_at_cut_net_test
}  // namespace qv::nearby
