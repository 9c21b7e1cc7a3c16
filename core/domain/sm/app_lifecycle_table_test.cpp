/*
 * Drives separate tables with hand-picked edge numbers and times, and checks the return values,
 * the final state and the captured log lines. The last test uses the process-wide counter instead.
 */
#include "core/domain/sm/app_lifecycle_table.h"

#include <gtest/gtest.h>

#include "core/domain/sm/sm_test_util.h"

namespace qv::sm {
namespace detail_app_lifecycle_table_test {

using S = AppLifecycleState;
using Lines = std::vector<std::string>;

TEST(AppLifecycleTable, AppliesEdgesInNumberOrder) {
  AppLifecycleTable t;
  qv::testing::LogCapture cap;
  EXPECT_TRUE(t.edge(S::Foreground, 3, 1'000));
  EXPECT_TRUE(t.edge(S::Background, 5, 4'000));
  EXPECT_FALSE(t.edge(S::Foreground, 4, 5'000)) << "older than the last applied edge";
  EXPECT_FALSE(t.edge(S::Foreground, 5, 5'000)) << "the same number again";
  EXPECT_EQ(t.state(), S::Background);
  // The first edge has no earlier state, so its held time is 0; the second ends a Foreground held
  // for 4,000 - 1,000 = 3,000 ms.
  EXPECT_EQ(test::transitions(cap),
            (Lines{test::line("app_lifecycle", "", "", "", "None", "Some(Foreground)", 0, "lifecycle edge"),
                   test::line("app_lifecycle", "", "", "", "Some(Foreground)", "Some(Background)", 3'000,
                              "lifecycle edge")}));
  EXPECT_EQ(test::stales(cap), (Lines{test::stale("app_lifecycle", "", "", "out-of-order lifecycle edge"),
                                      test::stale("app_lifecycle", "", "", "out-of-order lifecycle edge")}));
}

TEST(AppLifecycleTable, ARepeatedStateChangesNothingAndDoesNotAdvanceTheEdge) {
  AppLifecycleTable t;
  EXPECT_TRUE(t.edge(S::Background, 5, 0));
  // Capturing starts after the first edge, so an empty log shows that the repeat wrote nothing.
  qv::testing::LogCapture cap;
  EXPECT_FALSE(t.edge(S::Background, 8, 10));
  EXPECT_TRUE(cap.events().empty());
  EXPECT_TRUE(t.edge(S::Foreground, 6, 20)) << "edge 8 was not recorded";
}

TEST(AppLifecycleTable, EdgeNumbersRise) {
  const auto a = next_app_lifecycle_edge();
  const auto b = next_app_lifecycle_edge();
  // The counter is shared by the whole process, so the first number seen here need not be 1.
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace detail_app_lifecycle_table_test
}  // namespace qv::sm
