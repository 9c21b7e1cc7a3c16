// The in-session road: two devices of one account on the simulated medium,
// the send's control anchored on their authenticated BLE link and its data on
// one of two LAN paths to the receiver, each path a pair of relays (control
// and data ports) on a loopback address of its own. Path A's carrier is cut
// mid-file by resetting its connections; the control goes on over BLE, the
// file waits at the receiver's committed block, the LAN watcher finds path
// B and the file resumes there. The receiver sees one session from start to
// end.
//
// A carrier that goes silent instead (RelayCut::DropBytes) leaves the
// receiver holding the stream that went silent, so it refuses the new one on
// B with 409 while the body is still coming; the sender must read that
// answer and retry the same link until the silent stream lets go.
#include <future>

#include <gtest/gtest.h>

#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/receiver/receiver_context.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/nearby_host/in_session_road_internal.h"
#include "core/session/nearby_host/in_session_road_test_support_internal.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "core/transports/transport_provider.h"
#include "testing/stepped_clock.h"

namespace qv::nearby {
namespace detail_in_session_switch_net_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::eventually;
using ::qv::testing::RelayCut;
using sessions::core_road_test::read_all;
namespace fs = std::filesystem;

struct InSessionSwitch : ::testing::TestWithParam<RelayCut> {
  // The receiver's data server's clock: still until the test moves it.
  ::qv::testing::SteppedClock data_clock;
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<in_session_road::RoadEvents> events = std::make_shared<in_session_road::RoadEvents>();
  std::unique_ptr<sessions::CoreReceiver> rx;
  in_session_road::RelayedPath path_a, path_b;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(in_session_road::start_road_ends(cores, a, b, events, rx, &data_clock));
    auto pa = in_session_road::relay_path("127.0.0.2", *rx);
    auto pb = in_session_road::relay_path("127.0.0.3", *rx);
    ASSERT_TRUE(pa && pb) << (pa ? pb.error() : pa.error());
    path_a = std::move(*pa);
    path_b = std::move(*pb);
    in_session_road::offer_only(*rx, path_a);
  }
  void TearDown() override {
    if (rx) rx->stop();
  }
};

INSTANTIATE_TEST_SUITE_P(Cuts, InSessionSwitch, ::testing::Values(RelayCut::Reset, RelayCut::DropBytes),
                         [](const auto& info) { return info.param == RelayCut::Reset ? "Reset" : "DropBytes"; });

TEST_P(InSessionSwitch, TheSendMovesToTheOtherLanPathWhenItsPathIsCut) {
  constexpr std::size_t kSize = 32u << 20;
  const fs::path file = sibling_link_test::write_file(a->dir->path(), "road.bin", kSize);
  auto files = sessions::describe_send_files({file}, 1u << 20);
  ASSERT_TRUE(files);
  OwnDeviceSend send;
  send.peer = sibling_link_test::device_id_of(*b);
  send.files = *files;
  send.listener = std::make_shared<sessions::send_test::RecordingListener>();
  CoreNearbyHostOptions o;
  o.peer_data_port = rx->data_addr()->port;
  auto host = std::make_shared<CoreNearbyHost>(a->session, o);
  qv::testing::LogCapture logs;
  auto handle = sibling_link_test::ladder_while_clock_runs(cores, host, send);
  ASSERT_TRUE(handle) << handle.error().text;
  // The BLE anchor, keyed from the link: no key exchange ran.
  EXPECT_EQ(logs.count("cert-link candidates accepted — serving the session on the link"), 1u);
  for (const auto& e : logs.events()) EXPECT_EQ(e.fields.find("ty=session-hello"), std::string::npos);
  auto mirror = std::dynamic_pointer_cast<ControlMirror>(handle->session()->control);
  ASSERT_TRUE(mirror);
  {
    const auto wires = mirror->wires();
    ASSERT_EQ(wires.size(), 2u);
    EXPECT_EQ(wires[0].kind, WireKind::Ble);
    EXPECT_EQ(wires[1].kind, WireKind::Lan);
  }
  EXPECT_EQ(path_a.control->connections(), 1u);  // the path pick confirmed A
  EXPECT_EQ(path_b.control->connections(), 0u);

  // A quarter into the file, A's carrier goes; once the file is held, B's
  // adverts reach the sender.
  const RelayCut how = GetParam();
  path_a.data->cut_at_client_bytes(kSize / 4, how, [&, how] { path_a.control->cut(how); });
  events->when_blocked = [&] {
    const std::uint64_t before = path_b.control->connections();
    host->pairing_peers().note_pairing_peer_address(send.peer, path_b.control_at());
    return before;
  };
  // Once the receiver has refused the stream on B because the silent one on
  // A still holds the file, the silent one's bound passes. A reset's bound
  // never passes: the send must get through without it.
  constexpr std::string_view kRefused = "stream arm refused stream-in-flight; retrying the same link";
  bool released = false;
  auto step = [&] {
    if (how == RelayCut::DropBytes && !released && logs.count(kRefused) > 0) {
      released = true;
      data_clock.advance(static_cast<std::uint64_t>(in_session_road::kSilentStreamHold.count()) + 1);
    }
    cores.clock().advance(20);
  };
  // The transfer runs to its end on a thread of its own while the medium's
  // clock moves on.
  auto running = std::async(std::launch::async, [&] {
    return sessions::start_core_transfer(*a->session, *handle, sessions::CoreTransferRequest{send.files});
  });
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) step();
  auto started = running.get();
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(eventually([&] {
    step();
    return events->completed() == 1 || events->failed() > 0;
  })) << events->trace();
  ASSERT_TRUE(path_a.data->is_cut());
  // A silent stream holds the file until its bound. A reset ends A's stream
  // at once (the send completed with the bound never passed), though B's arm
  // may still reach the receiver before it has read A's reset, and be retried.
  if (how == RelayCut::DropBytes) EXPECT_TRUE(released);

  EXPECT_EQ(read_all(b->dir->path() / "downloads" / "road.bin"), read_all(file));
  EXPECT_EQ(events->trace(), "session blocked resumed completed");
  // "paused" came with A cut and B not yet known: over BLE.
  EXPECT_EQ(events->b_lines_when_blocked(), 0u);
  const auto logged = [&](std::string_view m) { return logs.count(m); };
  std::size_t lan_deaths = 0;
  for (const auto& e : logs.events()) lan_deaths += e.message.starts_with("control wire marked dead: Lan");
  EXPECT_GE(lan_deaths, 2u);  // on both ends
  // The sender's data path told its control line that the LAN carrier
  // failed before the heal asked anything, so no question went into it.
  EXPECT_EQ(logged("the LAN data path broke; the control line leaves the LAN"), how == RelayCut::Reset ? 1u : 0u);
  EXPECT_EQ(logged("the LAN data path stalled; the control line leaves the LAN"), how == RelayCut::DropBytes ? 1u : 0u);
  // B's line joins the mirror; under load the watcher may admit a second one
  // (the silent A line's end and B's arrival race), which the send survives.
  EXPECT_GE(logged("lan watcher admitted a LAN control line into the session mirror"), 1u);
  EXPECT_EQ(logged("block withdrawn: a block landed, resumed sent to the peer"), 1u);
  bool rung_on_b = false;
  for (const auto& e : logs.events()) {
    rung_on_b |= e.message == "lan watcher handed the send a LAN data rung" &&
                 e.fields.find(in_session_road::candidate_text(path_b.data_at())) != std::string::npos;
  }
  EXPECT_TRUE(rung_on_b);
  EXPECT_GT(path_b.data->client_bytes(), 0u);

  std::string sent_rows, received_rows;
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    sent_rows = read_all(a->dir->path() / "data" / "transfer_history.json");
    received_rows = read_all(b->dir->path() / "data" / "transfer_history.json");
    return qv::testing::count_of(sent_rows, "\"direction\":\"send\"") == 1 &&
           qv::testing::count_of(received_rows, "\"direction\":\"recv\"") == 1;
  })) << sent_rows << "\n" << received_rows;
}

}  // namespace detail_in_session_switch_net_test
}  // namespace qv::nearby
