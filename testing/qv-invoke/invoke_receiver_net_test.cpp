// stop_receiver on a device without an account: the receiver that start_receiver
// started for it (the nearby one) stops listening, and a later start_receiver
// listens again. One command host in a network namespace; the other end of the
// pair only knocks on its control port.
#include <gtest/gtest.h>

#include <string>

#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_receiver_net_test {

// Whether a TCP connect from `from` to `to`'s control port is taken.
bool control_port_open(const NetnsHost& from, const NetnsHost& to) {
  return NetnsPair::run_in(from, {"bash", "-c", "exec 3<>/dev/tcp/" + to.ipv4 + "/53318"}).exited_ok();
}

TEST(InvokeReceiverNet, StopReceiverStopsTheReceiverOfADeviceWithoutAnAccount) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home;
  InvokeProcess b(home.path(), NetnsPair::in_ns((*pair)->b(), {sibling_program("qv-invoke")}));
  ASSERT_EQ(b.call(1, "new_core").back(), R"({"id":1,"ok":null})");
  ASSERT_EQ(b.call(2, "start_receiver").back(), R"({"id":2,"ok":null})");
  ASSERT_TRUE(eventually([&] { return control_port_open((*pair)->a(), (*pair)->b()); }));

  ASSERT_EQ(b.call(3, "stop_receiver").back(), R"({"id":3,"ok":null})");
  EXPECT_TRUE(eventually([&] { return !control_port_open((*pair)->a(), (*pair)->b()); }))
      << "the receiver still listens after stop_receiver";

  // Stopped for good, not merely forgotten: a new start listens again.
  ASSERT_EQ(b.call(4, "start_receiver").back(), R"({"id":4,"ok":null})");
  EXPECT_TRUE(eventually([&] { return control_port_open((*pair)->a(), (*pair)->b()); }));
  ASSERT_EQ(b.call(5, "stop_receiver").back(), R"({"id":5,"ok":null})");
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace detail_invoke_receiver_net_test
}  // namespace qv::testing
