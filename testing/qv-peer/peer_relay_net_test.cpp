// Two devices of one account that share no network: qv-peer receive in host
// b and qv-peer send --to in host a of the netns_internet fixture, both with
// --server, the test account server reached on each host's own loopback.
// The send's ladder finds no BLE and no LAN road, opens the server rung,
// exchanges keys and picks its path over the relay, and the file goes over
// the LAN data plane to b's address routed through s. Skipped with a message
// where namespaces cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "testing/account_server.h"
#include "testing/netns_internet.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/qv-peer/peer_server_relays.h"
#include "testing/source_tree.h"
#include "testing/tcp_relay.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_relay_net_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

TEST(PeerRelayNet, ASendBetweenHostsThatShareNoNetworkStartsOverTheRelay) {
  auto net = NetnsInternet::create();
  if (!net) GTEST_SKIP() << net.error();
  TestAccountServer::Options plain;
  plain.plain = true;
  auto server = TestAccountServer::start(plain);
  ASSERT_TRUE(server) << server.error();
  // Each host reaches the server on its own 127.0.0.1.
  auto relays = relay_server_into(**server, {&(*net)->a(), &(*net)->b()});
  ASSERT_TRUE(relays) << relays.error();
  const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/ws";

  TempDir home;
  const std::string program = sibling_program("qv-peer");
  const fs::path a = home.path() / "a", b = home.path() / "b", download = home.path() / "downloads";
  fs::create_directories(download);
  ASSERT_TRUE(make_two_devices(program, a, b));
  const fs::path file = home.path() / "src" / "relayed.bin";
  write_pattern(file, 3 * kBlock + 5, 61);

  PeerProcess rx(NetnsPair::in_ns((*net)->b(), {program, "receive", b.string(), "--download", download.string(),
                                                "--server", url}),
                 home.path() / "receiver.log");
  const auto ready = rx.ready();
  ASSERT_TRUE(ready) << read_all(home.path() / "receiver.log");
  const std::string rx_id = (*ready)["device_id"].get<std::string>();
  // The exit status and what the send printed.
  const auto send = [&](const char* log) {
    PeerProcess tx(NetnsPair::in_ns((*net)->a(), {program, "send", a.string(), "--to", rx_id, "--server", url, file.string()}),
                   home.path() / log, Env{{"QV_LOG", "qv=info,qv::svc::nearby=debug"}});
    const int status = tx.wait_exit();
    return std::pair{status, tx.log().text()};
  };

  const auto before = NetnsPair::tx_bytes((*net)->a(), "up0");
  const auto [status, printed] = send("sender.log");
  const auto after = NetnsPair::tx_bytes((*net)->a(), "up0");
  ASSERT_TRUE(exited_zero(status)) << printed << read_all(home.path() / "sender.log")
                                   << read_all(home.path() / "receiver.log");
  EXPECT_EQ(read_all(download / "relayed.bin"), read_all(file));
  const std::string sender_log = read_all(home.path() / "sender.log");
  EXPECT_TRUE(sender_log.contains("LAN anchor rung skipped: no cached control address for this peer")) << sender_log;
  // The blocks left a by its uplink (the relay to the server does not use
  // it): to b's own address, which only s's routing reaches.
  ASSERT_TRUE(before && after);
  EXPECT_GE(*after - *before, fs::file_size(file));

  // Through the hub: the seal salt, the hellos and the ack in the clear,
  // then sealed lines only, from each side.
  auto hub = (*server)->get_json("/_test/signal");
  ASSERT_TRUE(hub) << hub.error();
  std::map<std::string, std::vector<std::string>> lines;  // sender -> kinds of the lines it relayed
  for (const auto& f : (*hub)["frames"]) {
    if (f["direction"] == "in" && f["type"] == "send" && f.contains("line")) lines[f["peer"]].push_back(f["line"]);
  }
  ASSERT_EQ(lines.size(), 2u) << hub->dump();
  for (const auto& [from, kinds] : lines) {
    SCOPED_TRACE(from);
    const auto first_sealed = std::ranges::find(kinds, "sealed");
    ASSERT_NE(first_sealed, kinds.end()) << ::testing::PrintToString(kinds);
    for (auto k = kinds.begin(); k != first_sealed; ++k) {
      EXPECT_TRUE(*k == "seal-salt" || *k == "session-hello" || *k == "session-ack") << *k;
    }
    EXPECT_TRUE(std::all_of(first_sealed, kinds.end(), [](const std::string& k) { return k == "sealed"; }))
        << ::testing::PrintToString(kinds);
  }

  // With the server gone the rung cannot open, and the send says so.
  server->reset();
  const auto [down_status, down] = send("sender-down.log");
  EXPECT_FALSE(exited_zero(down_status));
  EXPECT_TRUE(down.contains("server: the signal server did not come up")) << down;
  EXPECT_TRUE(down.contains("LAN: no known control address for this peer")) << down;
  EXPECT_TRUE(down.contains("BLE: no control handle for this peer")) << down;
}

}  // namespace detail_peer_relay_net_test
}  // namespace qv::testing::peer_e2e
