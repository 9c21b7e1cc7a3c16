// qv-peer as two processes over a direct Wi-Fi group between two network
// namespaces: the test forms the group over the simulated veth platform,
// flushes the base link, and a send to the joiner's group address carries a
// 64 MiB file intact (skipped with a message where namespaces cannot be made).
#include <gtest/gtest.h>

#include "testing/netns_pair.h"
#include "testing/peer_wifi_sim/veth_wifi_rig.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_wifi_group_net_test {

namespace fs = std::filesystem;

TEST(PeerWifiGroupNet, ASendToTheJoinersGroupAddressCarries64MiBWithTheBaseLinkFlushed) {
  std::string why;
  auto rig = VethRig::make(why);
  if (!rig) GTEST_SKIP() << why;
  TempDir home;
  const fs::path a = home / "a", b = home / "b", download = home / "downloads";
  fs::create_directories(download);
  const std::string program = sibling_program("qv-peer");
  for (const auto& argv : {std::vector<std::string>{program, "provision", a.string(), "Alpha"},
                           std::vector<std::string>{program, "join", a.string(), b.string(), "Beta"}}) {
    auto r = run_command_with_timeout(argv, {}, kStepWaitMs);
    ASSERT_TRUE(r.exited_ok()) << argv[1] << ": " << r.err;
  }
  const fs::path large = home / "src" / "large.bin";
  fs::create_directories(large.parent_path());
  write_pattern(large, std::uint64_t{64} << 20, 7);

  const bool formed = form_over_veth(*rig, [&] {
    // B joined, so B holds 10.78.0.2. Its receiver starts while the base
    // link is up (being made visible needs a network); then the base link
    // is flushed and A sends over the group alone.
    PeerProcess rx(NetnsPair::in_ns(rig->netns->b(), {program, "receive", b.string(), "--download", download.string(),
                                                      "--bind", "10.78.0.2"}),
                   home / "receiver.log");
    const auto ready = rx.ready();
    ASSERT_TRUE(ready) << read_all(home / "receiver.log");
    ASSERT_TRUE(rig->netns->flush_ipv4(rig->netns->a()));
    ASSERT_TRUE(rig->netns->flush_ipv4(rig->netns->b()));
    PeerProcess tx(NetnsPair::in_ns(rig->netns->a(), {program, "send", a.string(), "--addr", "10.78.0.2:53318",
                                                      large.string()}),
                   home / "sender.log");
    const int status = tx.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << tx.log().text() << read_all(home / "sender.log") << "receiver:\n" << read_all(home / "receiver.log");
    rx.close_stdin();
    rx.wait_exit();
    EXPECT_TRUE(same_bytes(large, download / "large.bin")) << rx.log().text();
  });
  ASSERT_TRUE(formed);
  EXPECT_FALSE(rig->a->group_up());
  EXPECT_FALSE(rig->b->group_up());
}

}  // namespace detail_peer_wifi_group_net_test
}  // namespace qv::testing::peer_e2e
