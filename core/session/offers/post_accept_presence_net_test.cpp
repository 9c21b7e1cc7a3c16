// The post-accept send reports the accepting friend online before it sends.
#include "core/session/offers/post_accept.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/domain/crypto/ed25519.h"
#include "core/services/discovery/account_rows.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/friends/contact_store.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/offer_stores.h"
#include "core/services/offers/pending_sends.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/presence/presence_net_fixture.h"
#include "core/transfer/file_meta.h"
#include "testing/eventually.h"

namespace qv::session {
namespace post_accept_presence_test_detail {

using namespace presence_testing;
using qv::testing::eventually;

// Runs two accepted offers, one to this account and one to a pinned friend, through
// post_accept_begin and then looks at the discovery registry. A counting stub replaces the send
// attempt, so no file is transferred; its counter tells the test when each ladder has got as far
// as sending. The registry is compared with its row count from before the first offer.
class PostAcceptPresenceNet : public PresenceNetFixture {};

TEST_F(PostAcceptPresenceNet, AnAcceptedFriendOfferReportsTheFriendOnlineAndAnOwnOneChangesNoRow) {
  const std::string friend_account(64, '7');
  const std::string own = a_->identity().current_account_id()->text();
  a_->friends().contacts.with([&](friends::ContactStore& s) {
    ASSERT_TRUE(friends::pin_friend_contact(s, friend_account, crypto::generate_ed25519_keypair().public_key,
                                            1'700'000'000, std::string(64, 'e'))
                    .has_value());
  });
  // Atomic because the ladder's own thread increments it while the test thread polls it.
  std::atomic<int> attempts{0};
  a_->offers().book->send_attempt.with([&](offers::OfferSendAttempt& seam) {
    seam = [&](CoreSession&, const offers::OfferSendJob&, const std::shared_ptr<sessions::SendListener>&) -> Status {
      ++attempts;
      return {};
    };
  });
  const auto file = dirs_.path() / "notes.txt";
  // The temporary stream is closed at the end of this statement, so the 12 bytes are on disk
  // before file_meta_of reads them.
  std::ofstream(file) << "twelve bytes";
  auto meta = transfer::file_meta_of(file, transfer::kDefaultBlockSize);
  ASSERT_TRUE(meta.has_value());
  auto routing = nearby::session_nearby_routing(*a_);
  ASSERT_TRUE(routing.has_value()) << routing.error().text;
  auto& registry = (*routing)->registry();
  const auto rows_before = registry.snapshot().size();

  struct Case {
    const char* offer_id;
    std::string to_account;
  };
  for (const Case& c : {Case{"own-offer", own}, Case{"friend-offer", friend_account}}) {
    SCOPED_TRACE(c.offer_id);
    a_->offers().pending.with([&](offers::PendingSends& p) {
      // The entry must be in place first: post_accept_begin also succeeds for an offer without
      // one, but then no attempt would follow.
      offers::insert_pending_send(p, c.offer_id, offers::PendingSend{c.to_account, "hint", {sessions::SendFile{*meta, file}}, std::nullopt, 1});
    });
    const int before = attempts.load();
    ASSERT_TRUE(post_accept_begin(*a_, c.offer_id, false, false).has_value());
    // Presence is reported before the send, so once the attempt is counted the registry can be
    // checked.
    ASSERT_TRUE(eventually([&] { return attempts.load() == before + 1; }));
  }
  EXPECT_TRUE(discovery::friend_account_online(registry, friend_account)) << "the friend was not reported online";
  EXPECT_FALSE(discovery::friend_account_online(registry, own));
  // The own offer adds 0 rows and the friend's adds 1; a row for each would give rows_before + 2.
  EXPECT_EQ(registry.snapshot().size(), rows_before + 1) << "only the friend's stand-by row is new";
}

}  // namespace post_accept_presence_test_detail
}  // namespace qv::session
