#include "core/services/friends/friend_dial_tag.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/key_id.h"

namespace qv::friends {
namespace {

struct TagDevice {
  crypto::Ed25519KeyPair keys = crypto::generate_ed25519_keypair();
  PinnedFriendDevice pinned(std::string account) const {
    return {std::move(account), identity::key_id_hex(keys.public_key), keys.public_key};
  }
};

// Both ends of a pair compute one tag; the answering end finds the dialing
// device among its pinned ones one epoch either side and no further, and a
// device whose key it does not hold matches nothing.
TEST(FriendDialTag, TheDialedDeviceFindsTheDialerWithinOneEpochEitherSide) {
  const TagDevice dialer, answerer, other;
  const std::uint64_t epoch = 5'000'000;
  auto sent = friend_dial_tag(dialer.keys.seed.key(), answerer.keys.public_key, epoch);
  auto mirrored = friend_dial_tag(answerer.keys.seed.key(), dialer.keys.public_key, epoch);
  ASSERT_TRUE(sent && mirrored);
  EXPECT_EQ(*sent, *mirrored);
  EXPECT_EQ(sent->size(), 16u);
  EXPECT_NE(*sent, *friend_dial_tag(dialer.keys.seed.key(), answerer.keys.public_key, epoch + 1));

  const std::vector<PinnedFriendDevice> pinned = {other.pinned("acct-o"), dialer.pinned("acct-d")};
  struct Case {
    const char* name;
    std::int64_t epochs_off;
    bool matches;
  };
  for (const Case c : {Case{"same epoch", 0, true}, Case{"the answerer one epoch ahead", 1, true},
                       Case{"the answerer one epoch behind", -1, true}, Case{"two epochs ahead", 2, false},
                       Case{"two epochs behind", -2, false}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t now = (epoch + static_cast<std::uint64_t>(c.epochs_off)) * kFriendDialEpochMs + 123;
    auto found = match_friend_dial_tag(pinned, answerer.keys.seed.key(), *sent, now);
    ASSERT_EQ(found.has_value(), c.matches);
    if (found) EXPECT_EQ(found->account, "acct-d");
  }
  const std::vector<PinnedFriendDevice> strangers = {other.pinned("acct-o")};
  EXPECT_FALSE(match_friend_dial_tag(strangers, answerer.keys.seed.key(), *sent, epoch * kFriendDialEpochMs));
  EXPECT_FALSE(match_friend_dial_tag(pinned, answerer.keys.seed.key(), sent->substr(1), epoch * kFriendDialEpochMs));
}

}  // namespace
}  // namespace qv::friends
