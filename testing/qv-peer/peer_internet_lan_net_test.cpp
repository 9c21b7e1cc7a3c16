// Two devices of one account that start a send sharing no network (the LAN
// of hosts a and a2 of the netns_internet fixture cut, and s forwarding only
// UDP between their uplinks), so its blocks go over the data channel, and
// that come to share the LAN in the middle of the file: the sender's LAN
// watcher reaches the receiver on it, the send moves up onto the LAN at a
// block boundary and goes on from the receiver's last committed block into
// the same partial file. The file arrives whole and byte-identical, and both
// history rows name the lane it ended on. Skipped with a message where
// namespaces cannot be made or coturn is missing.
#include <gtest/gtest.h>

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

TEST(PeerInternetLanNet, AChannelSendMovesUpToALanTheDevicesComeToShareAndEndsWholeOnIt) {
  auto made = NetnsInternet::create(/*lan=*/true);
  if (!made) GTEST_SKIP() << made.error();
  const NetnsInternet& net = **made;
  ASSERT_TRUE(net.set_forwarding(InternetForwarding::UdpOnly));
  ASSERT_TRUE(net.cut_lan(true));
  // The channel held at 4 Mbit/s on the sender's uplink (the LAN is not), so
  // the file is still moving when the LAN comes, however slow the machine:
  // over the channel alone it would take a minute.
  if (auto slow = NetnsPair::limit_egress(net.a(), 4'000); !slow) GTEST_SKIP() << slow.error();
  TempDir home;
  auto road = start_road(net, home.path(), {}, {}, sibling_program("qv-peer"), &net.a2());
  if (!road && road.error().starts_with("turnserver is not on PATH")) GTEST_SKIP() << road.error();
  ASSERT_TRUE(road) << road.error();
  const std::uint64_t size = 7 * kBlock + 17;
  const fs::path file = home.path() / "src" / "athome.bin";
  write_pattern(file, size, 57);

  auto tx = start_send(net, *road, home.path(), file, false);
  const auto logs = [&] {
    return "sender:\n" + tx->log().text() + read_all(home.path() / "sender.log") + "\nreceiver:\n" +
           road->rx->log().text() + read_all(home.path() / "receiver.log");
  };
  // Over the channel first: a whole block is in before the LAN is there.
  ASSERT_TRUE(road->rx->log().wait_until([&](const LineLog& l) { return committed_of(l, size) >= kBlock; })) << logs();
  EXPECT_TRUE(tx->log().events("path_restored").empty()) << logs();
  ASSERT_TRUE(net.cut_lan(false));
  // The move up: the LAN stream starts where the receiver stands.
  ASSERT_TRUE(tx->log().wait_until([](const LineLog& l) { return !l.events("path_restored").empty(); })) << logs();
  const std::uint64_t before = committed_of(road->rx->log(), size);
  ASSERT_TRUE(NetnsPair::lift_egress_limit(net.a()));
  const int status = tx->wait_exit();
  ASSERT_TRUE(exited_zero(status)) << logs();
  EXPECT_TRUE(same_bytes(file, road->download / "athome.bin")) << logs();
  EXPECT_EQ(final_names(road->download), std::set<std::string>{"athome.bin"});

  // One move, at a whole block no earlier than what the channel had
  // committed when the sender asked, inside the file: the LAN carried on in
  // the file the channel filled, and sent none of its blocks again.
  const auto restored = tx->log().events("path_restored");
  ASSERT_EQ(restored.size(), 1u) << logs();
  const auto from = restored[0]["offset"].get<std::uint64_t>();
  EXPECT_EQ(from % kSealedBlock, 0u) << from;
  EXPECT_GE(from, kSealedBlock) << logs();
  EXPECT_LT(from / kSealedBlock, size / kBlock) << logs();
  EXPECT_LE(from / kSealedBlock, before / kBlock + 1) << logs();
  EXPECT_TRUE(tx->log().events("path_dropped").empty()) << logs();
  const auto closing = tx->log().last();
  ASSERT_TRUE(closing) << logs();
  EXPECT_EQ(closing->value("lane", ""), "lan-direct") << closing->dump();
  const std::string receiver_log = read_all(home.path() / "receiver.log");
  EXPECT_TRUE(receiver_log.contains("webrtc receiver: channel open, reader started")) << receiver_log;
  EXPECT_TRUE(receiver_log.contains("lan control accept admitted the sender's LAN line into the session mirror"))
      << receiver_log;

  EXPECT_TRUE(one_completed_record(road->a, session::HistoryDirection::Send, "Beta", {"athome.bin"}));
  EXPECT_EQ(history_lane(road->a), "lan-direct");
  const fs::path b = road->a.parent_path() / "b";
  EXPECT_TRUE(one_completed_record(b, session::HistoryDirection::Recv, "Alpha", {"athome.bin"}));
  EXPECT_EQ(history_lane(b), "lan-direct");
}

}  // namespace detail_peer_internet_lan_net_test
}  // namespace qv::testing::peer_e2e
