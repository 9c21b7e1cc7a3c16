// qv-peer over the simulated AWDL platform between two network namespaces:
// each device's listeners are bound to its own loopback, so the only road
// between them is the platform link on the veth, and everything a send says
// and carries goes through the two AWDL bridges. 1 GiB (a sixteenth of it in the
// sanitizer tree, testing/large_file_size.h) arrives byte-identical;
// a device of another account is refused as on the LAN, and so is a data
// server with another certificate than the pinned one (skipped with a message
// where namespaces cannot be made).
#include <gtest/gtest.h>

#include "testing/large_file_size.h"
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_awdl_net_test {

namespace fs = std::filesystem;

struct AwdlPeers {
  NetnsPair& pair;
  TempDir home;
  fs::path a = home / "a", b = home / "b", stranger = home / "stranger", medium = home / "medium";
  std::string program = sibling_program("qv-peer");
  int runs = 0;

  ::testing::AssertionResult make_folders() {
    for (const auto& argv : {std::vector<std::string>{program, "provision", a.string(), "Alpha"},
                             std::vector<std::string>{program, "join", a.string(), b.string(), "Beta"},
                             std::vector<std::string>{program, "provision", stranger.string(), "Stranger"}}) {
      auto r = run_command_with_timeout(argv, {}, kStepWaitMs);
      if (!r.exited_ok()) return ::testing::AssertionFailure() << argv[1] << ": " << r.err;
    }
    return ::testing::AssertionSuccess();
  }
  fs::path log_file(const std::string& who) { return home / (who + "-" + std::to_string(++runs) + ".log"); }

  // A receiver in namespace b bound to its loopback; `extra` adds options.
  std::unique_ptr<PeerProcess> receiver(const fs::path& dir, const fs::path& download, std::vector<std::string> extra) {
    fs::create_directories(download);
    std::vector<std::string> argv = {program, "receive", dir.string(), "--download", download.string(), "--bind",
                                     "127.0.0.1", "--data-port", "0", "--control-port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(NetnsPair::in_ns(pair.b(), argv), log_file("receiver"));
  }
  std::vector<std::string> awdl_in_b() const { return {"--awdl-medium", medium.string(), "--awdl-ip", pair.b().ipv4}; }

  struct Sent {
    int status = -1;
    std::optional<nlohmann::json> last;
    std::string text;
  };
  // A send from namespace a through the AWDL bridge alone.
  Sent send(const fs::path& from, const fs::path& file) {
    const auto log = log_file("sender");
    PeerProcess tx(NetnsPair::in_ns(pair.a(), {program, "send", from.string(), "--awdl-medium", medium.string(),
                                               "--awdl-ip", pair.a().ipv4, file.string()}),
                   log);
    Sent s;
    s.status = tx.wait_exit();
    s.last = tx.log().last();
    s.text = tx.log().text() + read_all(log);
    return s;
  }
};

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(PeerAwdlNet, OneGiBCrossesTheBridgeAndTheLansRefusalsHoldThroughIt) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  AwdlPeers p{**pair};
  ASSERT_TRUE(p.make_folders());
  const fs::path large = p.home / "src" / "large.bin";
  write_pattern(large, kLargeFileBytes, 11);
  const fs::path small = p.home / "src" / "small.bin";
  write_pattern(small, std::uint64_t{16} << 20, 12);

  {
    const fs::path download = p.home / "downloads";
    auto rx = p.receiver(p.b, download, p.awdl_in_b());
    ASSERT_TRUE(rx->ready()) << read_all(p.home / "receiver-1.log");
    {
      SCOPED_TRACE("an own device");
      const auto sent = p.send(p.a, large);
      ASSERT_TRUE(exited_with(sent.status, 0)) << sent.text << "receiver:\n" << rx->log().text();
      EXPECT_TRUE(same_bytes(large, download / "large.bin"));
    }
    {
      SCOPED_TRACE("a device of another account");
      const auto sent = p.send(p.stranger, small);
      EXPECT_TRUE(exited_with(sent.status, 1)) << sent.text;
      ASSERT_TRUE(sent.last && sent.last->contains("error")) << sent.text;
      EXPECT_EQ((*sent.last)["error"]["code"], "CertInvalid");
      EXPECT_EQ((*sent.last)["error"]["message"], "peer rejected session (different account or cert invalid)");
    }
    rx->close_stdin();
    EXPECT_TRUE(exited_with(rx->wait_exit(), 0));
    EXPECT_EQ(rx->log().events("incoming_session").size(), 1u) << rx->log().text();
    EXPECT_EQ(final_names(download), std::set<std::string>{"large.bin"});
  }
  {
    SCOPED_TRACE("a data server with another certificate than the pinned one");
    // The stranger's data server stands where the receiver's data lanes go.
    auto other = p.receiver(p.stranger, p.home / "stranger-downloads", {});
    const auto other_ready = other->ready();
    ASSERT_TRUE(other_ready) << other->log().text();
    auto extra = p.awdl_in_b();
    extra.insert(extra.end(), {"--awdl-data-port", std::to_string((*other_ready)["data_port"].get<int>())});
    const fs::path download = p.home / "downloads-2";
    auto rx = p.receiver(p.b, download, extra);
    ASSERT_TRUE(rx->ready()) << rx->log().text();
    const auto sent = p.send(p.a, small);
    EXPECT_TRUE(exited_with(sent.status, 1)) << sent.text;
    ASSERT_TRUE(sent.last && sent.last->contains("error")) << sent.text;
    EXPECT_EQ((*sent.last)["error"]["code"], "CertInvalid");
    EXPECT_EQ((*sent.last)["error"]["message"], "TLS pin/handshake: invalid peer certificate: TLS pin mismatch");
    EXPECT_TRUE(final_names(download).empty());
    EXPECT_TRUE(final_names(p.home / "stranger-downloads").empty());
  }
}

}  // namespace detail_peer_awdl_net_test
}  // namespace qv::testing::peer_e2e
