/*
 * Lowers the process's own soft limit, then checks that raise_open_file_limit brings it back up
 * and reports the limit in force.
 */
#include "core/platform/posix/open_file_limit.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// Puts the process's limit back as it was, whatever the test did to it.
struct KeepOpenFileLimit {
  rlimit saved{};
  KeepOpenFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~KeepOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(OpenFileLimit, ALoweredSoftLimitIsRaisedToTheHardOneAndAgainIsLeftThere) {
  // Declared first so that its destructor restores the limit even when an ASSERT returns early.
  KeepOpenFileLimit keep;
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves no room to lower";
  rlimit lowered = now;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const rlim_t got = raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(got, after.rlim_cur);
  EXPECT_GT(after.rlim_cur, rlim_t{256});
  // With an unbounded hard limit the result depends on the kernel's bound, so only "above 256" is
  // checked then.
  if (now.rlim_max != RLIM_INFINITY) EXPECT_EQ(after.rlim_cur, now.rlim_max);

  EXPECT_EQ(raise_open_file_limit(), after.rlim_cur);
}

}  // namespace
}  // namespace qv::platform
