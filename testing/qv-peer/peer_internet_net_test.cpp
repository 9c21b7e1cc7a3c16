// Two devices of one account on the internet road: qv-peer receive in host b
// and qv-peer send --to in host a of the netns_internet fixture, both
// registered on the test account server (reached on each host's own
// loopback), STUN and TURN from coturn in host s. Each row says what s
// forwards between a and b and what the server answers to the relay
// credential mint; the file arrives byte-identical over the pair ICE selects,
// and the relay is used, and its credential given back, as the row says.
// Skipped with a message where namespaces cannot be made or coturn is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/large_file_size.h"
#include "testing/netns_internet.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_internet_road.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/qv-peer/peer_server_relays.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"
#include "testing/turn_server.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_internet_net_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;


// qv-peer send in a, as start_send runs it, with its probes of B's LAN
// candidate bounded short: a and b share no network, so no probe is ever
// answered, and each would otherwise wait out the product's bound twice
// before the data channel is tried.
std::unique_ptr<PeerProcess> send_across(const NetnsInternet& net, Road& road, const fs::path& home, const fs::path& file,
                                         bool force_relay, std::vector<std::string> extra = {}) {
  road.env["QV_PEER_PROBE_CANDIDATE_MS"] = "500";
  return start_send(net, road, home, file, force_relay, std::move(extra));
}

struct Row {
  const char* name;
  InternetForwarding forwarding;
  bool force_relay;
  std::optional<int> mint_status;    // injected answer to the mint; none: minted
  std::optional<int> shared_status;  // injected answer to the shared GET
  const char* local;                 // the selected pair's candidate types; null: no data path at all
  const char* remote;
  std::size_t allocations;           // on the first coturn
  std::size_t configured_allocations;  // on the configured one
  std::size_t minted, released;      // per-transfer credentials the server handed out and took back
};

TEST(PeerInternetNet, ASendBetweenHostsThatShareNoNetworkGoesDirectOrThroughTheRelayAsTheRowSays) {
  const Row rows[] = {
      // A direct pair still allocates on the relay while ICE gathers (the
      // credential is in the servers); it is given back at the open.
      {"UDP only, direct", InternetForwarding::UdpOnly, false, {}, {}, "host", "host", 1, 0, 1, 1},
      {"nothing, relayed", InternetForwarding::Nothing, false, {}, {}, "relay", "host", 1, 0, 1, 1},
      {"UDP only, forced relay", InternetForwarding::UdpOnly, true, {}, {}, "relay", "host", 1, 0, 1, 1},
      {"nothing, the older shared form", InternetForwarding::Nothing, false, 404, {}, "relay", "host", 1, 0, 0, 0},
      {"nothing, the configured TURN", InternetForwarding::Nothing, false, 404, 500, "relay", "host", 0, 1, 0, 0},
      // Refused: STUN only, and nothing forwarded, so ICE has no pair to find.
      {"nothing, the mint refused", InternetForwarding::Nothing, false, 403, {}, nullptr, nullptr, 0, 0, 0, 0},
  };
  auto net = NetnsInternet::create();
  if (!net) GTEST_SKIP() << net.error();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE((*net)->set_forwarding(row.forwarding));
    TempDir home;
    auto road = start_road(**net, home.path(), row.mint_status, row.shared_status);
    if (!road && road.error().starts_with("turnserver is not on PATH")) GTEST_SKIP() << road.error();
    ASSERT_TRUE(road) << road.error();
    const fs::path file = home.path() / "src" / "internet.bin";
    write_pattern(file, 2 * kBlock + 17, 73);

    auto tx = send_across(**net, *road, home.path(), file, row.force_relay);
    const int status = tx->wait_exit();
    const std::string sender_log = read_all(home.path() / "sender.log");
    const auto closing = tx->log().last();
    ASSERT_TRUE(closing) << tx->log().text();
    if (!row.local) {
      // The agent's own verdict ends it, not the negotiation's bound; nothing
      // lands under a final name.
      EXPECT_FALSE(exited_zero(status));
      const std::string error = closing->contains("error") ? (*closing)["error"].value("message", "") : "";
      EXPECT_TRUE(error.starts_with("no data path (webrtc): ")) << closing->dump();
      EXPECT_TRUE(error.contains("ice failed before the data channel opened")) << closing->dump();
      EXPECT_TRUE(sender_log.contains("relay mint refused — this negotiation runs direct-only")) << sender_log;
      EXPECT_TRUE(final_names(road->download).empty());
    } else {
      ASSERT_TRUE(exited_zero(status)) << tx->log().text() << sender_log << read_all(home.path() / "receiver.log");
      EXPECT_EQ(read_all(road->download / "internet.bin"), read_all(file));
      EXPECT_EQ(closing->value("pair", ""), std::string(row.local) + "/" + row.remote) << closing->dump();
      // The receiver's history row names the lane as the sender's does.
      auto received = session::decode_transfer_history(read_all(home.path() / "b" / session::kTransferHistoryFile));
      ASSERT_TRUE(received && received->size() == 1u);
      EXPECT_EQ(received->front().path_class.value_or(""), std::string_view(row.local) == "relay" ? "relay" : "server-p2p");
    }
    EXPECT_EQ(road->turn->allocations(), row.allocations);
    EXPECT_EQ(road->configured->allocations(), row.configured_allocations);
    // A direct pair gives its credential back as soon as the channel is open,
    // before the file's first block; a relayed one when the session ends.
    if (row.minted > 0) {
      const auto released = sender_log.find("cause=released");
      const auto first_block = sender_log.find("webrtc stream: body pushed");
      ASSERT_NE(released, std::string::npos) << sender_log;
      ASSERT_NE(first_block, std::string::npos) << sender_log;
      EXPECT_EQ(released < first_block, std::string_view(row.local) != "relay") << sender_log;
    }
    auto minted = road->server->get_json("/_test/turn");
    ASSERT_TRUE(minted) << minted.error();
    EXPECT_EQ((*minted)["minted"].size(), row.minted) << minted->dump();
    EXPECT_EQ((*minted)["released"].size(), row.released) << minted->dump();
  }
}

// The large rows: 1 GiB (a sixteenth of it in the sanitizer tree,
// testing/large_file_size.h) and a small file in one send, over the direct
// pair (s forwards UDP) or through the relay (s forwards nothing); both arrive
// byte-identical and nothing else lands. One test each, so each row has the
// whole bound of a test.
constexpr std::uint64_t kLargeBytes = qv::testing::kLargeFileBytes;

void one_gib_and_a_small_file(InternetForwarding forwarding, std::string_view pair) {
  auto net = NetnsInternet::create();
  if (!net) GTEST_SKIP() << net.error();
  ASSERT_TRUE((*net)->set_forwarding(forwarding));
  TempDir home;
  auto road = start_road(**net, home.path());
  if (!road && road.error().starts_with("turnserver is not on PATH")) GTEST_SKIP() << road.error();
  ASSERT_TRUE(road) << road.error();
  const fs::path large = home.path() / "src" / "large.bin";
  write_pattern(large, kLargeBytes, 41);
  const fs::path small = home.path() / "src" / "small.bin";
  write_pattern(small, 1000, 42);

  auto tx = send_across(**net, *road, home.path(), large, false, {small.string()});
  const int status = tx->wait_exit(560'000);
  ASSERT_TRUE(exited_zero(status)) << tx->log().text() << read_all(home.path() / "sender.log");
  const auto closing = tx->log().last();
  ASSERT_TRUE(closing) << tx->log().text();
  EXPECT_EQ(closing->value("pair", ""), pair) << closing->dump();
  EXPECT_TRUE(same_bytes(large, road->download / "large.bin"));
  EXPECT_TRUE(same_bytes(small, road->download / "small.bin"));
  EXPECT_EQ(final_names(road->download), (std::set<std::string>{"large.bin", "small.bin"}));
}

TEST(PeerInternetNet, OneGiBAndASmallFileArriveOverTheDirectPair) {
  one_gib_and_a_small_file(InternetForwarding::UdpOnly, "host/host");
}

TEST(PeerInternetNet, OneGiBAndASmallFileArriveThroughTheRelay) {
  one_gib_and_a_small_file(InternetForwarding::Nothing, "relay/host");
}

// The direct row's path dies in the middle of a file (s stops forwarding UDP
// once two and a half blocks crossed): the send gives the silent path up,
// builds a new one, which can only go through the relay, on a fresh
// credential, B answers that new offer within the session, and the file goes
// on from the receiver's last whole block to arrive byte-identical.
TEST(PeerInternetNet, ADirectPathThatDiesMidFileIsRebuiltThroughTheRelayAndTheFileEndsWhole) {
  auto net = NetnsInternet::create();
  if (!net) GTEST_SKIP() << net.error();
  const std::uint64_t budget = 5 * kSealedBlock / 2;
  ASSERT_TRUE((*net)->forward_udp_for(budget));
  TempDir home;
  auto road = start_road(**net, home.path());
  if (!road && road.error().starts_with("turnserver is not on PATH")) GTEST_SKIP() << road.error();
  ASSERT_TRUE(road) << road.error();
  const fs::path file = home.path() / "src" / "midfile.bin";
  write_pattern(file, 5 * kBlock + 17, 29);

  // A shortened silence bound: the test does not wait out the product's 60 s.
  auto tx = send_across(**net, *road, home.path(), file, false, {"--silence-ms", "3000"});
  // What the receiver had committed over the first path, read once the send
  // gave that path up (it had been silent for the bound by then).
  const bool dropped = tx->log().wait_until([](const LineLog& l) { return !l.events("path_dropped").empty(); });
  const std::uint64_t committed_first = committed_of(road->rx->log(), 5 * kBlock + 17);
  const int status = tx->wait_exit();
  const std::string sender_log = read_all(home.path() / "sender.log");
  const std::string receiver_log = read_all(home.path() / "receiver.log");
  ASSERT_TRUE(exited_zero(status)) << tx->log().text() << sender_log << receiver_log;
  ASSERT_TRUE(dropped) << tx->log().text();
  EXPECT_EQ(read_all(road->download / "midfile.bin"), read_all(file));
  const auto closing = tx->log().last();
  ASSERT_TRUE(closing) << tx->log().text();
  EXPECT_EQ(closing->value("pair", ""), "relay/host") << closing->dump();

  // One drop, one restore, in the middle of the file; the new path starts at
  // a whole block no earlier than the receiver's last committed one, so only
  // the block that was in flight at the cut goes again.
  EXPECT_EQ(tx->log().events("path_dropped").size(), 1u) << tx->log().text();
  const auto restored = tx->log().events("path_restored");
  ASSERT_EQ(restored.size(), 1u) << tx->log().text();
  const auto from = restored[0]["offset"].get<std::uint64_t>();
  EXPECT_EQ(from % kSealedBlock, 0u) << from;
  EXPECT_GE(from / kSealedBlock, committed_first / kBlock) << road->rx->log().text() << tx->log().text();
  EXPECT_GE(from, kSealedBlock);
  EXPECT_LE(from, budget);
  EXPECT_TRUE(receiver_log.contains("mid-session webrtc re-answer ok")) << receiver_log;

  // The first credential went back at the direct open, the second, minted for
  // the new path, at the session's end; the relay carried the rest.
  EXPECT_GE(road->turn->allocations(), 1u);
  auto minted = road->server->get_json("/_test/turn");
  ASSERT_TRUE(minted) << minted.error();
  EXPECT_EQ((*minted)["minted"].size(), 2u) << minted->dump();
  EXPECT_EQ((*minted)["released"].size(), 2u) << minted->dump();
}

// scripts/demo-internet as a person runs it: both rows, the pair each took,
// the bytes compared, and nothing of what it made left behind.
TEST(DemoInternet, SendsDirectAndThroughTheRelayAndRemovesWhatItMade) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!run_command_with_timeout({"sh", "-c", "command -v turnserver"}, {}, 10'000).exited_ok()) {
    GTEST_SKIP() << "turnserver is not on PATH: install coturn (scripts/install-deps)";
  }
  const auto r = run_command_with_timeout({source_tree_path("scripts/demo-internet").string()},
                                          webrtc_child_env({{"QV_PEER", sibling_program("qv-peer")},
                                                            {"QV_DEMO_LARGE_MIB", "1"},
                                                            {"QV_FORCE_RELAY", std::nullopt}}),
                                          240'000);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  ASSERT_TRUE(r.exited_ok()) << r.out << r.err;
  const auto direct = r.out.find("\n   pair: host/host\n");
  const auto relayed = r.out.find("\n   pair: relay/host\n");
  EXPECT_NE(direct, std::string::npos) << r.out;
  EXPECT_NE(relayed, std::string::npos) << r.out;
  EXPECT_LT(direct, relayed) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n== done: every file arrived byte-identical, direct and relayed\n")) << r.out;
  for (const char* name : {"direct small.txt", "direct large 1 MiB.bin", "relayed small.txt", "relayed large 1 MiB.bin"}) {
    EXPECT_TRUE(r.out.contains(std::string("   same bytes: ") + name)) << name << "\n" << r.out;
  }
  // The hosts it named in its first line are gone.
  const auto first = r.out.substr(0, r.out.find('\n'));
  const auto stem_at = first.find("qvdemo");
  ASSERT_NE(stem_at, std::string::npos) << first;
  const auto stem = first.substr(stem_at, first.find(' ', stem_at) - stem_at - 1);  // without the host's letter
  const auto left = run_command_with_timeout({"ip", "netns", "list"}, {}, 10'000);
  EXPECT_FALSE(left.out.contains(stem)) << left.out;
}

}  // namespace detail_peer_internet_net_test
}  // namespace qv::testing::peer_e2e
