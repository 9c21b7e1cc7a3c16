// qv-peer's clipboard verb as two processes of one account in two network
// namespaces, on the real ports and the real nearby group: a text published
// on A arrives on B as its Text event (skipped with a message where
// namespaces cannot be made).
#include <gtest/gtest.h>

#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace {

namespace fs = std::filesystem;

TEST(PeerClipNet, ATextPublishedOnOneDeviceIsATextEventOnTheOther) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home;
  const fs::path a = home / "a", b = home / "b";
  const std::string program = sibling_program("qv-peer");
  ASSERT_TRUE(make_two_devices(program, a, b));

  PeerProcess listening(NetnsPair::in_ns((*pair)->b(), {program, "clip", b.string()}), home / "b.log");
  ASSERT_TRUE(listening.ready()) << read_all(home / "b.log");
  PeerProcess copying(NetnsPair::in_ns((*pair)->a(), {program, "clip", a.string(), "--text", "copied on A"}),
                      home / "a.log");
  EXPECT_TRUE(exited_zero(copying.wait_exit())) << copying.log().text() << read_all(home / "a.log");
  const auto last = copying.log().last();
  ASSERT_TRUE(last) << read_all(home / "a.log");
  EXPECT_EQ((*last)["sent"], 1) << last->dump();
  const std::string clip_id = (*last)["published"].get<std::string>();
  ASSERT_EQ(clip_id.size(), 32u);

  ASSERT_TRUE(listening.log().wait_until([&](const LineLog& l) {
    for (const auto& e : l.events("Text")) {
      if (e["clip_id"] == clip_id && e["text"] == "copied on A") return true;
    }
    return false;
  })) << listening.log().text()
      << read_all(home / "b.log");
  listening.close_stdin();
  EXPECT_TRUE(exited_zero(listening.wait_exit()));
}

}  // namespace
}  // namespace qv::testing::peer_e2e
