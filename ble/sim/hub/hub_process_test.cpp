// The hub as its own process (qv-ble-hub) and a second program joined to
// it: this test program run again as a child whose radio actor advertises
// and echoes every frame it is written. Killing that program ends its link
// on this side at once.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ble/actor/radio_handle.h"
#include "ble/sim/hub/hub_platform.h"
#include "ble/sim/hub/hub_wire.h"
#include "testing/eventually.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/recording_ble_reports.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::ble::hub::detail_hub_process_test {

using qv::testing::eventually;
using qv::testing::peer_e2e::PeerProcess;

// Reports of the echoing program: each frame goes back to whoever wrote it.
class EchoReports final : public ports::BleRadioReports {
 public:
  // Set after the radio is created, since creating it needs these reports first. It is weak, so a
  // frame that comes in once the radio is gone is not echoed.
  std::weak_ptr<ports::BleRadio> radio;
  void ble_on_connected(std::string_view, std::string_view, bool, std::uint16_t) override {}
  void ble_router_inbound(std::string_view conn, crypto::ByteView frame) override {
    if (auto r = radio.lock()) (void)r->send(std::string(conn), ports::BleBytes(frame.begin(), frame.end()));
  }
  void ble_on_disconnected(std::string_view) override {}
  void ble_on_dial_failed(std::string_view) override {}
  void ble_sighting(std::string_view, crypto::ByteView, std::int32_t) override {}
  void ble_caps_and_phase(ports::RadioCaps, ports::RadioAvail) override {}
  // Tells the parent, through standard output, that this program can be seen. The flush matters
  // because output to a pipe is not line buffered, and the line would otherwise sit in the buffer
  // while the parent waits.
  void ble_advertising(bool up) override {
    if (up) {
      std::printf("{\"ready\":true}\n");
      std::fflush(stdout);
    }
  }
  void ble_scan(ports::ScanReport) override {}
  void ble_frame_dropped(std::string_view, ports::FrameDropKind) override {}
};

// The child's body: joins the hub named by QV_BLE_HUB as "B" and echoes
// until it is killed.
TEST(ChildProcess, BleHubEchoPeer) {
  const char* socket = std::getenv(kBleHubEnv);
  // An ordinary run of the whole test program has no hub variable set and passes over this body.
  if (!socket) GTEST_SKIP() << "run as a child of the hub process test";
  auto platform = HubGattPlatform::join(socket, "B");
  ASSERT_TRUE(platform) << platform.error().text;
  boost::asio::io_context io;
  auto reports = std::make_shared<EchoReports>();
  actor::RadioOptions o;
  o.disable_adapter = false;
  o.console = [](std::string_view) {};
  auto radio = actor::RadioHandle::create(*platform, io.get_executor(), system_wait_clock(), reports, o);
  reports->radio = radio;
  (void)radio->start_advertising({0x02, 1, 2, 3, 4, 5, 6, 7, 8});
  // Keeps run() from returning when no work is pending, so the child lasts until it is killed.
  auto work = boost::asio::make_work_guard(io);
  io.run();
}

TEST(BleHubProcesses, AKilledProgramsLinkEndsOnTheOtherSideAtOnce) {
  testing::TempDir dir;
  const auto socket = dir.path() / "hub.sock";
  PeerProcess hub({testing::sibling_program("qv-ble-hub"), socket.string()}, dir.path() / "hub.err");
  ASSERT_TRUE(hub.started());
  // HubServer renames its socket into place only once it listens, so a visible file means that a
  // join can connect.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
  // Starts this same binary with a filter that selects only the echo test; the variable set here
  // turns that test from skipped to running.
  PeerProcess peer({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ChildProcess.BleHubEchoPeer"},
                   dir.path() / "peer.err", {{kBleHubEnv, socket.string()}});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.ready()) << "the echoing program is on the air";

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto reports = std::make_shared<testing::RecordingBleReports>();
  {
    auto platform = HubGattPlatform::join(socket, "A");
    ASSERT_TRUE(platform) << platform.error().text;
    actor::RadioOptions o;
    o.disable_adapter = false;
    o.console = [](std::string_view) {};
    auto radio = actor::RadioHandle::create(*platform, io.get_executor(), system_wait_clock(), reports, o);
    // Events taken during one wait are kept, so one that arrives while another is awaited still
    // matches later. The check is for presence, not order.
    std::vector<std::string> seen;
    auto saw = [&](const std::string& event) {
      return eventually([&] {
        for (auto& e : reports->take()) seen.push_back(std::move(e));
        return std::find(seen.begin(), seen.end(), event) != seen.end();
      });
    };
    (void)radio->start_scan();
    // The hex digits are the nine bytes the child advertises, 0x02 and then 1 to 8.
    ASSERT_TRUE(saw("sighting B 020102030405060708 -50"));
    (void)radio->connect("B");
    ASSERT_TRUE(saw("up B B central 185"));
    (void)radio->send("B", {'p', 'i', 'n', 'g'});
    EXPECT_TRUE(saw("frame B ping")) << "the other program echoed it through the hub";
    // SIGKILL leaves the child no chance to say goodbye: the system closes its socket, the hub's
    // read ends, and removing the station ends the link here.
    peer.signal(SIGKILL);
    EXPECT_TRUE(saw("lost B"));
    // The hub must exit cleanly even though this side is still joined.
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
  }
  // The thread must be joined before io and the guard leave scope, and it returns only once run()
  // does.
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace qv::ble::hub::detail_hub_process_test
