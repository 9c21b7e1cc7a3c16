/*
 * Checks that friend device ids survive encoding and decoding unchanged, including an account with
 * no devices.
 */
#include "core/services/friends/friend_stores.h"

#include <gtest/gtest.h>

namespace qv::friends {
namespace detail_friend_stores_test {

TEST(FriendDeviceIdsFile, ItsBytesReadBackAsTheSameMap) {
  FriendDeviceIds ids;
  FriendDevice d{"d1", {}};
  d.device_key.fill(7);
  d.device_key[0] = 255;
  ids["acct-a"] = {d, FriendDevice{"d2", {}}};
  ids["acct-b"] = {};
  const std::string bytes = encode_friend_device_ids(ids);
  // 20 characters reach into the first key byte, 255, which shows that bytes are written as
  // decimal numbers.
  EXPECT_EQ(bytes.substr(0, 20), R"({"acct-a":[["d1",[25)");
  auto back = decode_friend_device_ids(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, ids);
  EXPECT_EQ(encode_friend_device_ids({}), "{}");
}

}  // namespace detail_friend_stores_test
}  // namespace qv::friends
