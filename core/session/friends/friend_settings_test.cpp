/*
 * Runs the friend settings and the offer gate against a real session that has an account and one
 * pinned friend. Each test makes its change through the core functions, then checks what came of
 * it: the contact's revision and the recorded events in memory, or the store file read back from
 * the data directory. The gate test also moves the environment's clock, because two of the gate's
 * answers depend on age.
 */
#include "core/session/friends/friend_settings.h"

#include <gtest/gtest.h>

#include "core/services/friends/contact_store.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/recording_friend_listener_internal.h"
#include "core/session/friends/friend_offer_gate_session.h"
#include "core/session/session_test_env_internal.h"

namespace qv::friends {
namespace detail_friend_settings_test {

using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;

// A session with an account and one friend, "bob", pinned in the store.
class FriendSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    env.provision_account();
    core = env.open();
    ASSERT_TRUE(core);
    // The pin below goes straight into the store and leaves the listener's list empty, which the
    // exact event comparisons rely on.
    set_friend_listener(*core, listener);
    core->friends().contacts.with([](ContactStore& s) {
      crypto::Ed25519PublicKey key{};
      key.fill(3);
      ASSERT_TRUE(pin_friend_contact(s, "bob", key, 10, "w").has_value());
    });
  }
  // Throws when the account has no contact, so ask only for a pinned one.
  std::uint64_t rev_of(const std::string& account) {
    return core->friends().contacts.with([&](const ContactStore& s) { return s.fields.at(contact_key(account)).rev; });
  }

  SessionEnv env;
  std::shared_ptr<session::CoreSession> core;
  std::shared_ptr<RecordingFriendListener> listener = std::make_shared<RecordingFriendListener>();
};

// No server is set: auto-accept needs none, and the same value is written again.
TEST_F(FriendSettings, AutoAcceptIsWrittenLocallyEachTimeAndToldOnce) {
  // Taken as a base because the pin has already given the contact a revision; only the difference
  // counts.
  const auto before = rev_of("bob");
  ASSERT_TRUE(set_friend_auto_accept_core(*core, "bob", true).has_value());
  ASSERT_TRUE(set_friend_auto_accept_core(*core, "bob", true).has_value());
  EXPECT_EQ(rev_of("bob"), before + 2);
  EXPECT_EQ(listener->events, (std::vector<FriendEvent>{FriendsChangedEvent{}, FriendsChangedEvent{}}));
  // Decoded from the disk, so a change that stayed in memory would fail here.
  auto stored = decode_contact_store(read_text(env.data_dir() / kContactsFile));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_TRUE(synced_contact_of(stored->fields, "bob")->auto_accept);

  auto not_friend = set_friend_auto_accept_core(*core, "carol", true);
  ASSERT_FALSE(not_friend.has_value());
  EXPECT_EQ(not_friend.error(), QvError(ErrorKind::InvalidArgument, "account carol is not a friend"));
  EXPECT_EQ(listener->events.size(), 2u);
}

TEST_F(FriendSettings, ALabelOfOnlyABidiMarkRemovesTheLabelAndAPresetAloneDropsTheNickname) {
  ASSERT_TRUE(set_friend_label_core(*core, "bob", "Bobby", "cat").has_value());
  // The label is replaced as a whole: "Bobby" is not carried over when only a preset is given.
  ASSERT_TRUE(set_friend_label_core(*core, "bob", std::nullopt, "dog").has_value());
  auto labels = decode_label_store(read_text(env.data_dir() / kFriendLabelsFile));
  ASSERT_TRUE(labels.has_value()) << labels.error();
  EXPECT_EQ(labels->owner, core->identity().current_account_id()->text());
  EXPECT_EQ(labels->labels.at("bob"), (FriendLabel{std::nullopt, "dog"}));
  // The bytes are U+202E, the right-to-left override. Nothing of the nickname remains and no
  // preset is given, so the entry itself goes.
  ASSERT_TRUE(set_friend_label_core(*core, "bob", "\xE2\x80\xAE", std::nullopt).has_value());
  labels = decode_label_store(read_text(env.data_dir() / kFriendLabelsFile));
  ASSERT_TRUE(labels.has_value());
  EXPECT_FALSE(labels->labels.contains("bob"));
  EXPECT_EQ(set_friend_label_core(*core, "carol", "C", std::nullopt).error(),
            QvError(ErrorKind::InvalidArgument, "account carol is not a friend"));
}

TEST_F(FriendSettings, TheOfferGateReadsTheContactTheReconcileAndTheAcceptedTransfer) {
  const std::string transfer(32, 'b');
  std::vector<std::string> asked;
  // Exactly 600,000 ms old, the greatest age the gate still takes as recent.
  const std::uint64_t accepted_at = env.clock().unix_ms() - 600'000;
  const AcceptedTransferLookup accepted = [&](std::string_view key) -> std::optional<std::uint64_t> {
    asked.emplace_back(key);
    return accepted_at;
  };
  // With the flag false the gate stays at its defaults, though "bob" is a friend; with no account
  // only `applied` is set.
  EXPECT_EQ(friend_offer_gate(*core, "bob", false, transfer, accepted), FriendOfferGate{});
  EXPECT_EQ(friend_offer_gate(*core, std::nullopt, true, transfer, accepted), FriendOfferGate{.applied = true});
  ASSERT_TRUE(set_friend_auto_accept_core(*core, "bob", true).has_value());
  // 900 s is likewise the last age that passes.
  core->account_live_times().last_friend_reconcile_secs.store(static_cast<std::int64_t>(env.now_secs()) - 900);
  EXPECT_EQ(friend_offer_gate(*core, "bob", true, transfer, accepted), (FriendOfferGate{true, true, true, true, true}));
  // The lookup key is the account, a space and the transfer id. A single entry also shows that the
  // first two gate calls never consulted the lookup.
  EXPECT_EQ(asked, std::vector<std::string>{"bob " + transfer});
  // One second on: the reconcile is 901 s old, the acceptance 601,000 ms.
  env.clock().advance(1000);
  // Both ages are now past their limits, so the last two fields turn false while the first three
  // hold.
  EXPECT_EQ(friend_offer_gate(*core, "bob", true, transfer, accepted), (FriendOfferGate{true, true, true, false, false}));
}

}  // namespace detail_friend_settings_test
}  // namespace qv::friends
