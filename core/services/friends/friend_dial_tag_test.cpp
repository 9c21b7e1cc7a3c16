/*
 * Makes a tag as the dialing device with friend_dial_tag and looks it up as the answerer with
 * match_friend_device_tag. The answerer works from its own seed, a contact holding the dialer's
 * public key and a list of device ids, so a match needs the account secret, device id, label and
 * epoch to agree on both sides.
 */
#include "core/services/friends/friend_dial_tag.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/labels.h"
#include "core/identity/key_id.h"
#include "core/services/friends/friend_advert_tags.h"

namespace qv::friends {
namespace {

struct TagAccount {
  crypto::Ed25519KeyPair keys = crypto::generate_ed25519_keypair();
  // Just the id of a generated device key is kept; the key itself is dropped, as the tag takes the
  // device id and not the key.
  std::string device_id = identity::key_id_hex(crypto::generate_ed25519_keypair().public_key);
  AdvertKeys advert_keys() const {
    return AdvertKeys{crypto::SecretBytes::copy_of(keys.seed.view()), keys.public_key, {}, device_id};
  }
};

// The account name is used as given and need not be the hash of the key, so tests can use short
// names such as "acct-d".
VersionedJsonFields friend_contact(const std::string& account, const crypto::Ed25519PublicKey& pub) {
  VersionedJsonFields fields;
  fields["contact." + account] = {R"({"level":"friend","pubkey":")" + crypto::base64_encode(pub) + R"("})", 1, 0, "w"};
  return fields;
}

// The dialer's tag is found by the friend it dials among the friend's pinned
// accounts and their devices, one epoch either side and no further; another
// device of the dialer's account, or a dialer the friend holds no key of,
// matches nothing.
TEST(FriendDialTag, TheDialedFriendFindsTheDialingDeviceWithinOneEpochEitherSide) {
  const TagAccount dialer, answerer;
  const std::uint64_t epoch = 5'000'000;
  auto sent = friend_dial_tag(dialer.keys.seed.key(), dialer.keys.public_key, dialer.device_id,
                              answerer.keys.public_key, epoch);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->size(), 16u);
  // The same dialer and friend give another tag in the next epoch.
  EXPECT_NE(*sent, *friend_dial_tag(dialer.keys.seed.key(), dialer.keys.public_key, dialer.device_id,
                                    answerer.keys.public_key, epoch + 1));

  const auto contacts = friend_contact("acct-d", dialer.keys.public_key);
  const std::string other_device(64, 'a');
  const FriendDeviceLister devices = [&](std::string_view account) {
    // The dialing device stands second, so the search must go on past a device that does not
    // match.
    return account == "acct-d" ? std::vector<std::string>{other_device, dialer.device_id} : std::vector<std::string>{};
  };
  const std::vector<std::string> tags = {*sent};
  struct Case {
    const char* name;
    std::int64_t epochs_off;
    bool matches;
  };
  // One epoch ahead the window is 5,000,000 to 5,000,002 and still holds the sent epoch; two ahead
  // it starts at 5,000,001 and misses it.
  for (const Case c : {Case{"same epoch", 0, true}, Case{"the answerer one epoch ahead", 1, true},
                       Case{"the answerer one epoch behind", -1, true}, Case{"two epochs ahead", 2, false},
                       Case{"two epochs behind", -2, false}}) {
    SCOPED_TRACE(c.name);
    // A negative offset wraps on the cast and the unsigned addition wraps back: for -1 the sum is
    // 4,999,999.
    const std::uint64_t at = epoch + static_cast<std::uint64_t>(c.epochs_off);
    auto found = match_friend_device_tag(answerer.advert_keys(), contacts, devices, tags,
                                         crypto::labels::kFriendDialTag, at);
    ASSERT_EQ(found.has_value(), c.matches);
    if (found) EXPECT_EQ(*found, (std::pair<std::string, std::string>{"acct-d", dialer.device_id}));
  }
  // The account's key is pinned here, but the dialing device is not listed, so knowing the account
  // alone is not enough.
  const FriendDeviceLister only_other = [&](std::string_view) { return std::vector<std::string>{other_device}; };
  EXPECT_FALSE(match_friend_device_tag(answerer.advert_keys(), contacts, only_other, tags,
                                       crypto::labels::kFriendDialTag, epoch));
  const TagAccount stranger;
  EXPECT_FALSE(match_friend_device_tag(answerer.advert_keys(), friend_contact("acct-s", stranger.keys.public_key),
                                       devices, tags, crypto::labels::kFriendDialTag, epoch));
  // The advert labels never answer for the dial's.
  EXPECT_FALSE(match_friend_device_tag(answerer.advert_keys(), contacts, devices, tags,
                                       crypto::labels::kDarkFriendAdvertTag, epoch));
}

}  // namespace
}  // namespace qv::friends
