// The two-device demos over qv-peer (scripts/demo-lan, scripts/demo-internet),
// up to the point where they would start making namespaces.
#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_demo_scripts_test {

// A fresh clone has no build folder at all: each script says to build first
// and makes nothing.
TEST(DemoScripts, WithoutTheBuildTheySayToBuildFirst) {
  for (const char* script : {"demo-lan", "demo-internet"}) {
    SCOPED_TRACE(script);
    TempDir clone;
    const std::string peer = (clone.path() / "build/default/testing/qv-peer").string();
    auto r = run_command_with_timeout({source_tree_path(std::string("scripts/") + script).string()}, {{"QV_PEER", peer}},
                                      60'000);
    ASSERT_TRUE(r.spawned);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
    EXPECT_EQ(r.err, std::string(script) + ": no qv-peer at " + peer + ": run 'make build' first\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace detail_demo_scripts_test
}  // namespace qv::testing
