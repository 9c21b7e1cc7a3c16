#include "core/session/friends/proven_devices.h"

#include <gtest/gtest.h>

#include "core/identity/key_id.h"
#include "core/services/friends/friend_stores.h"
#include "core/session/session_test_env_internal.h"

namespace qv::friends {
namespace {

using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;

crypto::Ed25519PublicKey device_key(int i) {
  crypto::Ed25519PublicKey k{};
  k[0] = static_cast<std::uint8_t>(i);
  k[1] = static_cast<std::uint8_t>(i >> 8);
  return k;
}

TEST(ProvenDevices, TheFileKeepsTheLatest512KeyedDevicesOfOtherAccounts) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::string own = core->identity().current_account_id()->text();
  const auto file = [&] { return decode_proven_devices(read_text(env.data_dir() / kProvenDevicesFile)); };
  for (int i = 0; i <= 512; ++i) record_proven_device(*core, identity::key_id_hex(device_key(i)), "friend", device_key(i));
  auto stored = file();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->owner, own);
  ASSERT_EQ(stored->devices.size(), kProvenDevicesCap);
  // The 513th device pushed out the first one proven.
  EXPECT_EQ(stored->devices.front().second, device_key(1));
  EXPECT_EQ(stored->devices.back().second, device_key(512));

  // A key that does not hash to the id it is given ties the id to the
  // account but is never kept; a device of this account is not written.
  record_proven_device(*core, "not-the-keys-id", "other", device_key(1000));
  record_proven_device(*core, identity::key_id_hex(device_key(1001)), own, device_key(1001));
  auto held = core->friends().proven.with([](const ProvenDevices& p) { return p.entries; });
  ASSERT_EQ(held.size(), kProvenDevicesCap);
  EXPECT_EQ(held[held.size() - 2].first, "not-the-keys-id");
  EXPECT_EQ(held[held.size() - 2].second, (ProvenDevice{"other", std::nullopt}));
  stored = file();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->devices.back().second, device_key(512));
  EXPECT_EQ(stored->devices.size(), kProvenDevicesCap - 2);

  // Nothing new: the file is not written again.
  const std::string before = read_text(env.data_dir() / kProvenDevicesFile);
  std::filesystem::remove(env.data_dir() / kProvenDevicesFile);
  record_proven_device(*core, identity::key_id_hex(device_key(512)), "friend", device_key(512));
  EXPECT_FALSE(std::filesystem::exists(env.data_dir() / kProvenDevicesFile));
  record_proven_device(*core, "", "friend", device_key(2));
  record_proven_device(*core, identity::key_id_hex(device_key(2)), "", device_key(2));
  EXPECT_FALSE(std::filesystem::exists(env.data_dir() / kProvenDevicesFile));
  EXPECT_FALSE(before.empty());
}

}  // namespace
}  // namespace qv::friends
