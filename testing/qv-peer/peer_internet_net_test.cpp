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
#include "testing/netns_internet.h"
#include "testing/qv-peer/peer_e2e_support.h"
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

constexpr std::string_view kTurnSecret = "internet-road-turn-secret";
constexpr std::string_view kMintPath = "/api/v1/turn/credentials";

struct Row {
  const char* name;
  InternetForwarding forwarding;
  bool force_relay;
  std::optional<int> mint_status;    // injected answer to the mint; none: minted
  std::optional<int> shared_status;  // injected answer to the shared GET
  const char* local;                 // the selected pair's candidate types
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
  };
  auto net = NetnsInternet::create();
  if (!net) GTEST_SKIP() << net.error();
  const std::string program = sibling_program("qv-peer");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE((*net)->set_forwarding(row.forwarding));
    auto turn = TurnServer::start({&(*net)->s(), "192.0.2.10", 3478, std::string(kTurnSecret), {}});
    if (!turn) GTEST_SKIP() << turn.error();
    auto configured =
        TurnServer::start({&(*net)->s(), "192.0.2.10", 3479, {}, std::pair<std::string, std::string>{"cfg", "cfgpass"}});
    ASSERT_TRUE(configured) << configured.error();
    TestAccountServer::Options options;
    options.turn_secret = std::string(kTurnSecret);
    options.turn_uris = {(*turn)->uri()};
    auto server = TestAccountServer::start(options);
    ASSERT_TRUE(server) << server.error();
    auto relays = relay_server_into(**server, {&(*net)->a(), &(*net)->b()});
    ASSERT_TRUE(relays) << relays.error();
    const std::string url = "wss://127.0.0.1:" + std::to_string((*server)->port()) + "/ws";
    const std::string ca = (*server)->ca_file().string();

    TempDir home;
    const fs::path a = home.path() / "a", b = home.path() / "b", download = home.path() / "downloads";
    fs::create_directories(download);
    ASSERT_TRUE(make_two_devices(program, a, b));
    for (const fs::path& dir : {a, b}) {
      auto registered = run_peer_verb("account", dir.string(), {"register"},
                                      {"--server", (*server)->base_url(), "--ca", ca});
      ASSERT_TRUE(registered.ok) << registered.value;
    }
    if (row.mint_status) {
      ASSERT_TRUE((*server)->inject({{"method", "POST"}, {"path", kMintPath}, {"status", *row.mint_status}}));
    }
    if (row.shared_status) {
      ASSERT_TRUE((*server)->inject({{"method", "GET"}, {"path", kMintPath}, {"status", *row.shared_status}}));
    }
    const fs::path file = home.path() / "src" / "internet.bin";
    write_pattern(file, 2 * kBlock + 17, 73);

    Env env = webrtc_child_env({{"QV_WEBRTC_STUN", "stun:192.0.2.10:3478"},
                                {"QV_WEBRTC_TURN", (*configured)->uri()},
                                {"QV_WEBRTC_TURN_USER", "cfg"},
                                {"QV_WEBRTC_TURN_PASS", "cfgpass"},
                                {"QV_LOG", "qv=info,qv::transport::webrtc=debug,qv::sm=debug"}});
    PeerProcess rx(NetnsPair::in_ns((*net)->b(), {program, "receive", b.string(), "--download", download.string(),
                                                  "--server", url, "--ca", ca}),
                   home.path() / "receiver.log", env);
    const auto ready = rx.ready();
    ASSERT_TRUE(ready) << read_all(home.path() / "receiver.log");
    const std::string rx_id = (*ready)["device_id"].get<std::string>();

    Env tx_env = env;
    tx_env["QV_FORCE_RELAY"] = row.force_relay ? std::optional<std::string>("1") : std::nullopt;
    PeerProcess tx(NetnsPair::in_ns((*net)->a(), {program, "send", a.string(), "--to", rx_id, "--server", url, "--ca",
                                                  ca, file.string()}),
                   home.path() / "sender.log", tx_env);
    const int status = tx.wait_exit();
    const std::string sender_log = read_all(home.path() / "sender.log");
    ASSERT_TRUE(exited_zero(status)) << tx.log().text() << sender_log << read_all(home.path() / "receiver.log");
    EXPECT_EQ(read_all(download / "internet.bin"), read_all(file));
    const auto closing = tx.log().last();
    ASSERT_TRUE(closing) << tx.log().text();
    EXPECT_EQ(closing->value("pair", ""), std::string(row.local) + "/" + row.remote) << closing->dump();
    EXPECT_EQ((*turn)->allocations(), row.allocations);
    EXPECT_EQ((*configured)->allocations(), row.configured_allocations);
    // A direct pair gives its credential back as soon as the channel is open,
    // before the file's first block; a relayed one when the session ends.
    if (row.minted > 0) {
      const auto released = sender_log.find("cause=released");
      const auto first_block = sender_log.find("webrtc stream: body pushed");
      ASSERT_NE(released, std::string::npos) << sender_log;
      ASSERT_NE(first_block, std::string::npos) << sender_log;
      EXPECT_EQ(released < first_block, std::string_view(row.local) != "relay") << sender_log;
    }
    auto minted = (*server)->get_json("/_test/turn");
    ASSERT_TRUE(minted) << minted.error();
    EXPECT_EQ((*minted)["minted"].size(), row.minted) << minted->dump();
    EXPECT_EQ((*minted)["released"].size(), row.released) << minted->dump();
  }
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
