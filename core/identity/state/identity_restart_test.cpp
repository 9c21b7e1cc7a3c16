// A second process on the same data folder finds the identity the first one
// installed: the same account and device ids, and the roster still its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "core/identity/keystore/device_keystore.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/identity_test_env_internal.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/state/session_roster_identity.h"
#include "testing/child_process.h"
#include "testing/fake_host_key_store.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

namespace fs = std::filesystem;

// Carries the root folder from the parent test to the child. Its presence is also what tells
// ChildBody that it runs as the child.
constexpr const char* kDirVar = "QV_TEST_IDENTITY_RESTART_DIR";

// The folder layout both processes share: the data folder, and the fake
// keychain's items as the first process left them.
fs::path data_dir(const fs::path& root) { return root / "data"; }
// Kept beside the data folder, not in it, so the fake keychain's items do not mix with the files
// under test.
fs::path host_items(const fs::path& root) { return root / "host-items"; }

// The second process's half of the test. In an ordinary run of the suite the variable is unset and
// the test skips itself.
TEST(IdentityRestart, ChildBody) {
  const char* root_env = std::getenv(kDirVar);
  if (root_env == nullptr) GTEST_SKIP() << "runs only as the child of the identity restart test";
  const fs::path root = root_env;
  auto host = std::make_shared<qv::testing::FakeHostKeyStore>();
  ASSERT_TRUE(host->load_items(host_items(root)));
  // Put in place before open_keystore, as in the parent, and kept until the test ends.
  qv::testing::ScopedHostKeyStore scoped(host);

  auto keystore = open_keystore(data_dir(root));
  ASSERT_TRUE(keystore.has_value()) << keystore.error().text;
  // The slot starts empty and nothing is installed in this process, so whatever the checks below
  // find in it was brought back by restore_identity.
  IdentitySlot slot;
  qv::testing::ManualClock clock;
  const IdentityContext ctx{**keystore, slot, clock};
  auto restored = restore_identity(ctx);
  ASSERT_TRUE(restored.has_value()) << restored.error().text;
  ASSERT_TRUE(account_installed(ctx));
  const auto state = slot.get();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(self_device_id(ctx).value(), state->device_id);

  auto roster = RosterStore::open(data_dir(root), SessionRosterIdentity(ctx), clock);
  ASSERT_TRUE(roster.has_value()) << roster.error().text;
  EXPECT_EQ((*roster)->self_device_id(), state->device_id.text());
  // Reopening must neither lose the device's entry nor add a second one.
  EXPECT_EQ((*roster)->snapshot().entries.size(), 1u);

  // The parent searches the output for these exact lines, so their form has to match its find
  // calls.
  std::cout << "account=" << state->account_id.text() << "\ndevice=" << state->device_id.text() << "\n";
}

TEST(IdentityRestart, NewProcessRestoresTheSameIds) {
  // Both spell the same 64 hex digits. The upper case form is given to the install and the lower
  // case form is expected back.
  const std::string custom_lower = "0f" + std::string(62, 'a');
  const std::string custom_upper = "0F" + std::string(62, 'A');
  const struct {
    const char* name;
    // nullopt lets the install choose the account id; that case has no fixed expected value and is
    // only compared with what the child prints.
    std::optional<std::string> given;
  } cases[] = {
      {"the account key's own id", std::nullopt},
      {"another id, given in upper case", custom_upper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir root;
    fs::create_directory(data_dir(root.path()));
    // Declared outside the block below because the ids must outlive the first process's objects.
    std::string account, device;
    {
      // This block stands for the first process. Its key store, slot and roster are destroyed at
      // the closing brace, before the child opens the same folder.
      auto host = std::make_shared<qv::testing::FakeHostKeyStore>();
      qv::testing::ScopedHostKeyStore scoped(host);
      auto keystore = open_keystore(data_dir(root.path()));
      ASSERT_TRUE(keystore.has_value()) << keystore.error().text;
      IdentitySlot slot;
      qv::testing::ManualClock clock;
      const IdentityContext ctx{**keystore, slot, clock};
      ASSERT_TRUE(ensure_nearby_identity(**keystore));
      auto installed = install_device_identity(ctx, qv::identity::testing::seed_of(0x3c), c.given, "Desk", "desktop");
      ASSERT_TRUE(installed.has_value()) << installed.error().text;
      auto roster = RosterStore::open(data_dir(root.path()), SessionRosterIdentity(ctx), clock);
      ASSERT_TRUE(roster.has_value()) << roster.error().text;
      const auto state = slot.get().value();
      account = state.account_id.text();
      device = state.device_id.text();
      if (c.given) EXPECT_EQ(account, custom_lower);
      // Saved after the install and the roster open, so that the file holds the items those steps
      // left in the fake keychain. The child has no other way to get them, as the fake lives in
      // this process's memory.
      ASSERT_TRUE(host->save_items(host_items(root.path())));
    }

    const auto child = qv::testing::run_self_as_child("IdentityRestart.ChildBody", {{kDirVar, root.path().string()}});
    ASSERT_TRUE(child.exited_ok()) << "status " << child.status << "\n" << child.out << child.err;
    // A skipped test also exits with success, so the exit status alone would not show that the
    // child's checks ran.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;  // not skipped
    // The newline at the end makes the whole id match; without it a longer printed id with the
    // same beginning would pass.
    EXPECT_NE(child.out.find("account=" + account + "\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("device=" + device + "\n"), std::string::npos) << child.out;
  }
}

}  // namespace
}  // namespace qv::identity
