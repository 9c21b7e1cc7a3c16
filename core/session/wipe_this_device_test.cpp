/*
 * Runs wipe_this_device on a freshly provisioned session per case, presetting the mark and
 * optionally blocking the keystore's removal, then checks the mark, the error kind and the roster.
 */
#include "core/session/wipe_this_device.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/session/session_test_env_internal.h"

namespace qv::session::detail_wipe_this_device_test {

namespace fs = std::filesystem;
using qv::session::testing::SessionEnv;

// A folder where keystore.bin was: removing it fails, so the wipe does.
void block_the_wipe(SessionEnv& env) {
  const fs::path keystore = env.data_dir() / "keystore.bin";
  fs::rename(keystore, env.scratch() / "keystore.bin.kept");
  // The child "x" keeps the folder non-empty, so a plain unlink or rmdir of that path fails.
  fs::create_directories(keystore / "x");
}

TEST(WipeThisDevice, TheMarkAfterAWipe) {
  struct Case {
    const char* name;
    bool marked_before;  // another wipe is in progress
    bool fails;
    bool marked_after;
  };
  const Case cases[] = {
      {"succeeds", false, false, true},
      {"fails, mark was clear", false, true, false},
      {"fails while another wipe holds the mark", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEnv env;
    env.provision_account();
    auto core = env.open();
    ASSERT_TRUE(core);
    // No second wipe runs here; presetting the mark alone makes the exchange return true.
    core->revoked_mark().store(c.marked_before);
    if (c.fails) block_the_wipe(env);
    bool revoked_first = false;
    // revoked_first also stays false if the callback is never called, so the check below covers
    // both.
    auto wiped = wipe_this_device(*core, [&] { revoked_first = core->revoked_mark().load(); });
    EXPECT_EQ(wiped.has_value(), !c.fails);
    if (c.fails) EXPECT_EQ(wiped.error().kind, ErrorKind::Keystore);
    EXPECT_TRUE(revoked_first);  // the mark is set before the server step
    EXPECT_EQ(core->revoked_mark().load(), c.marked_after);
    if (!c.fails) EXPECT_EQ(core->roster(), nullptr);
  }
}

}  // namespace qv::session::detail_wipe_this_device_test
