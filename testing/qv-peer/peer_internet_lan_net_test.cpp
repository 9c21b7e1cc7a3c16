// Two devices of one account that start a send sharing no network (the LAN
// of hosts a and a2 of the netns_internet fixture cut, and s forwarding only
// UDP between their uplinks), so its blocks go over the data channel, and
// that come to share the LAN in the middle of the file: the sender's LAN
// watcher reaches the receiver on it, the send moves up onto the LAN at a
// block boundary and goes on from the receiver's last committed block into
// the same partial file. The file arrives whole and byte-identical, and both
// history rows name the lane it ended on; when the LAN goes again, the send
// goes back to the channel and still ends whole. Skipped with a message where
// namespaces cannot be made or coturn is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/netns_internet.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_internet_road.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_internet_lan_net_test {

namespace fs = std::filesystem;

// The one history row of a data folder, by its lane.
std::string history_lane(const fs::path& data_dir) {
  auto records = session::decode_transfer_history(read_all(data_dir / session::kTransferHistoryFile));
  if (!records || records->size() != 1) return "no single history row";
  return records->front().path_class.value_or("none");
}

// The two devices, the LAN cut and s forwarding UDP only, the channel held
// slow on the sender's uplink (`channel_kbit`), so the file is still moving
// at each step however slow the machine: over the channel alone it would
// take a minute or more. With `slow_lan` the LAN is held at 16 Mbit/s too.
// B's receiver runs in a2.
struct HomeRoad {
  std::unique_ptr<NetnsInternet> net;
  TempDir home;
  std::optional<Road> road;
  std::uint64_t size = 7 * kBlock + 17;
  fs::path file = home.path() / "src" / "athome.bin";
  std::unique_ptr<PeerProcess> tx;

  NetnsHost lan_of_a() const {
    NetnsHost lan = net->a();
    lan.ifname = lan.carrier_b_ifname;
    return lan;
  }
  void start(bool slow_lan, std::vector<std::string> send_args = {}, std::uint32_t channel_kbit = 4'000) {
    auto made = NetnsInternet::create(/*lan=*/true);
    if (!made) GTEST_SKIP() << made.error();
    net = std::move(*made);
    ASSERT_TRUE(net->set_forwarding(InternetForwarding::UdpOnly));
    ASSERT_TRUE(net->cut_lan(true));
    if (auto slow = NetnsPair::limit_egress(net->a(), channel_kbit); !slow) GTEST_SKIP() << slow.error();
    if (slow_lan) ASSERT_TRUE(NetnsPair::limit_egress(lan_of_a(), 16'000));
    auto started = start_road(*net, home.path(), {}, {}, sibling_program("qv-peer"), &net->a2());
    if (!started && started.error().starts_with("turnserver is not on PATH")) GTEST_SKIP() << started.error();
    ASSERT_TRUE(started) << started.error();
    road = std::move(*started);
    write_pattern(file, size, 57);
    tx = start_send(*net, *road, home.path(), file, false, std::move(send_args));
  }
  std::string logs() const {
    return "sender:\n" + tx->log().text() + read_all(home.path() / "sender.log") + "\nreceiver:\n" +
           road->rx->log().text() + read_all(home.path() / "receiver.log");
  }
  std::uint64_t committed() const { return committed_of(road->rx->log(), size); }
  // Over the channel first: a whole block is in before the LAN is there.
  // Then the LAN comes, and the sender moves up onto it.
  void move_up() {
    ASSERT_TRUE(road->rx->log().wait_until([&](const LineLog& l) { return committed_of(l, size) >= kBlock; })) << logs();
    EXPECT_TRUE(tx->log().events("path_restored").empty()) << logs();
    ASSERT_TRUE(net->cut_lan(false));
    ASSERT_TRUE(tx->log().wait_until([](const LineLog& l) { return !l.events("path_restored").empty(); })) << logs();
  }
  // The send ended well, the file whole and alone, both rows naming `lane`.
  void ended_whole_on(std::string_view lane) {
    ASSERT_TRUE(exited_zero(tx->wait_exit())) << logs();
    EXPECT_TRUE(same_bytes(file, road->download / "athome.bin")) << logs();
    EXPECT_EQ(final_names(road->download), std::set<std::string>{"athome.bin"});
    const auto closing = tx->log().last();
    ASSERT_TRUE(closing) << logs();
    EXPECT_EQ(closing->value("lane", ""), lane) << closing->dump();
    EXPECT_TRUE(one_completed_record(road->a, session::HistoryDirection::Send, "Beta", {"athome.bin"}));
    EXPECT_EQ(history_lane(road->a), lane);
    const fs::path b = road->a.parent_path() / "b";
    EXPECT_TRUE(one_completed_record(b, session::HistoryDirection::Recv, "Alpha", {"athome.bin"}));
    EXPECT_EQ(history_lane(b), lane);
  }
};

TEST(PeerInternetLanNet, AChannelSendMovesUpToALanTheDevicesComeToShareAndEndsWholeOnIt) {
  HomeRoad r;
  ASSERT_NO_FATAL_FAILURE(r.start(false));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(r.move_up());
  const std::uint64_t before = r.committed();
  ASSERT_TRUE(NetnsPair::lift_egress_limit(r.net->a()));
  ASSERT_NO_FATAL_FAILURE(r.ended_whole_on("lan-direct"));

  // One move, at a whole block no earlier than what the channel had
  // committed when the sender asked, inside the file: the LAN carried on in
  // the file the channel filled, and sent none of its blocks again.
  const auto restored = r.tx->log().events("path_restored");
  ASSERT_EQ(restored.size(), 1u) << r.logs();
  const auto from = restored[0]["offset"].get<std::uint64_t>();
  EXPECT_EQ(from % kSealedBlock, 0u) << from;
  EXPECT_GE(from, kSealedBlock) << r.logs();
  EXPECT_LT(from / kSealedBlock, r.size / kBlock) << r.logs();
  EXPECT_LE(from / kSealedBlock, before / kBlock + 1) << r.logs();
  EXPECT_TRUE(r.tx->log().events("path_dropped").empty()) << r.logs();
  const std::string receiver_log = read_all(r.home.path() / "receiver.log");
  EXPECT_TRUE(receiver_log.contains("webrtc receiver: channel open, reader started")) << receiver_log;
  EXPECT_TRUE(receiver_log.contains("lan control accept admitted the sender's LAN line into the session mirror"))
      << receiver_log;
}

// The highest block boundary the sender handed over before it moved up
// (the channel may still be delivering up to it), and the first one it
// handed over on the LAN after (0 while none).
std::pair<std::uint64_t, std::uint64_t> handed_over_around_the_move(const LineLog& sender) {
  std::uint64_t before = 0, after = 0;
  bool moved = false;
  for (const auto& line : sender.parsed()) {
    if (!line.is_object()) continue;
    const std::string event = line.value("event", "");
    if (event == "path_restored") moved = true;
    if (event != "bytes_sent") continue;
    const auto bytes = line.value("bytes", std::uint64_t{0});
    if (!moved) before = std::max(before, bytes);
    if (moved && bytes > before && after == 0) after = bytes;
  }
  return {before, after};
}

// The same send, its LAN gone again once a block came over it: the send
// heals back onto the channel, which goes on in the same file from where the
// LAN left it, and the file ends whole over the channel.
TEST(PeerInternetLanNet, ASendThatMovedUpToTheLanGoesBackToTheChannelWhenTheLanGoesAndEndsWhole) {
  HomeRoad r;
  // Blocks enough for the LAN to carry some past what the channel took (the
  // channel delivers all it was handed before the LAN may stream the file);
  // a shortened silence bound, above a LAN block's time: the test does not
  // wait out the product's.
  r.size = 12 * kBlock + 17;
  ASSERT_NO_FATAL_FAILURE(r.start(true, {"--silence-ms", "10000"}, 8'000));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(r.move_up());
  // A block the sender handed over on the LAN, past all the channel took,
  // committed: it came over the LAN.
  std::uint64_t on_the_lan = 0;
  ASSERT_TRUE(r.tx->log().wait_until([&](const LineLog& l) {
    on_the_lan = handed_over_around_the_move(l).second;
    return on_the_lan > 0;
  })) << r.logs();
  ASSERT_LT(on_the_lan / kSealedBlock, r.size / kBlock) << r.logs();
  ASSERT_TRUE(r.road->rx->log().wait_until(
      [&](const LineLog& l) { return committed_of(l, r.size) >= on_the_lan / kSealedBlock * kBlock; }))
      << r.logs();
  ASSERT_TRUE(r.net->cut_lan(true));
  ASSERT_TRUE(NetnsPair::lift_egress_limit(r.net->a()));
  ASSERT_NO_FATAL_FAILURE(r.ended_whole_on("server-p2p"));
  // Back on the channel from a whole block at least as far as the LAN took
  // the file.
  const auto restored = r.tx->log().events("path_restored");
  ASSERT_GE(restored.size(), 2u) << r.logs();
  const auto back = restored.back()["offset"].get<std::uint64_t>();
  EXPECT_EQ(back % kSealedBlock, 0u) << back;
  EXPECT_GE(back, on_the_lan / kSealedBlock * kSealedBlock) << r.logs();
}

}  // namespace detail_peer_internet_lan_net_test
}  // namespace qv::testing::peer_e2e
