#include "core/session/nearby_host/core_nearby_host.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/session/session_test_env_internal.h"

namespace qv::nearby {
namespace core_nearby_host_test_detail {

// A peer without a pairing record gets this run's half alone, the same on
// every dial, and nothing once the core is closed.
TEST(CoreNearbyHost, AnUnpairedPeersSealSaltAdvertIsThisRunsHalfWithoutAMac) {
  session::testing::SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  CoreNearbyHost host(core);
  const std::string peer(64, 'e');
  const auto first = host.seal_salt_advert_for_peer(peer);
  const auto second = host.seal_salt_advert_for_peer(peer);
  ASSERT_TRUE(first && second);
  const auto& adv = std::get<wires::SealSalt>(*first).payload;
  EXPECT_EQ(adv.salt, crypto::hex_lower(core->boot_seal_salt()));
  EXPECT_FALSE(adv.mac || adv.fresh);
  EXPECT_EQ(std::get<wires::SealSalt>(*second).payload.salt, adv.salt);
  core.reset();
  EXPECT_FALSE(host.seal_salt_advert_for_peer(peer));
}

}  // namespace core_nearby_host_test_detail
}  // namespace qv::nearby
