// Friend requests between three sessions of three accounts and the test
// account server (HTTPS and its signalling socket on loopback): the ways a target is named, a
// decline, an acceptance that pins and mirrors, and a pin to another key.
#include "core/session/friends/friend_requests.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <gtest/gtest.h>

#include "core/identity/cert/cert_body.h"
#include "core/services/friends/contact_store.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_recv_sweep.h"
#include "core/session/friends/friend_server.h"
#include "core/session/friends/recording_friend_listener_internal.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/server_signal/signal_session.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::friends {
namespace detail_friend_requests_net_test {

// Three cores with an account each, registered on one test server and sharing one clock and one
// host key store. Only a() has a listener from the start, so the recorded events are A's alone; a
// test that watches B sets its own.
class FriendRequestsNet : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up and keeps the test body from running, so the tests may
  // use all three cores unchecked.
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    const char* names[] = {"Anna", "Bert", "Cleo"};
    for (int i = 0; i < 3; ++i) {
      session::CoreSessionOptions o;
      o.clock = &clock_;
      o.scratch_parent = dirs_.path() / "scratch";
      auto opened = session::open_core_session(dirs_.path() / names[i], o);
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      cores_[i] = std::move(*opened);
      ASSERT_TRUE(accounts::create_account(*cores_[i], names[i]).has_value());
      // The core is pointed at the test server before the registration below, which has to reach
      // it.
      cores_[i]->signal_url_slot().with([&](std::optional<std::string>& u) { u = server_->signal_url(); });
      auto registered = accounts::register_device_on_server(*cores_[i]);
      ASSERT_TRUE(registered.has_value()) << registered.error().text;
    }
    set_friend_listener(a(), listener_);
  }
  void TearDown() override {
    // Lets go of the cores while the server, the directories and the key store still exist. After
    // a set-up that stopped early some entries are null, which reset() accepts.
    for (auto& c : cores_) c.reset();
  }
  session::CoreSession& a() { return *cores_[0]; }
  session::CoreSession& b() { return *cores_[1]; }
  session::CoreSession& c() { return *cores_[2]; }
  static std::string account_of(session::CoreSession& core) { return core.identity().current_account_id()->text(); }
  // Reads the key from the account's own certificate, not from the server, so comparing a pin with
  // it checks the served key independently.
  static crypto::Ed25519PublicKey account_key(session::CoreSession& core) {
    auto body = identity::decode_cert_body(core.identity().current_self_cert()->body);
    // EXPECT, since ASSERT can't be used in a function that returns a value; an undecodable body
    // fails the test and gives a zeroed key.
    EXPECT_TRUE(body.has_value());
    return body ? body->aid : crypto::Ed25519PublicKey{};
  }
  static std::optional<SyncedContact> contact(session::CoreSession& core, const std::string& account) {
    return core.friends().contacts.with([&](const ContactStore& s) { return synced_contact_of(s.fields, account); });
  }
  // A failed listing also gives an empty vector, but the EXPECT has then already failed the test,
  // so it can't pass for "no requests".
  std::vector<std::string> waiting_at_a() {
    auto listed = list_friend_requests_core(a());
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> out;
    if (listed)
      for (const auto& r : *listed) out.push_back(r.from_account);
    return out;
  }

  // The server checks request times against the real clock.
  qv::testing::SteppedClock clock_{1'000, system_clock().unix_ms()};
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  // Built from host_, so it must be declared after it. Both stand before cores_, so they are in
  // place before a core opens and outlive the cores.
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<session::CoreSession> cores_[3];
  std::shared_ptr<RecordingFriendListener> listener_ = std::make_shared<RecordingFriendListener>();
};

TEST_F(FriendRequestsNet, AHandleOrAnUpperCaseIdReachesTheAccountAndOnlyAnAcceptancePins) {
  const std::string anna = account_of(a()), bert = account_of(b());
  ASSERT_TRUE(claim_username_core(a(), "Alpha").has_value());

  // Exercises the whole normalising path: " @alpha " is trimmed to "@alpha", then loses the "@",
  // and "alpha" finds the name claimed as "Alpha".
  auto asked = request_friendship(b(), " @alpha ");
  ASSERT_TRUE(asked.has_value()) << asked.error().text;
  EXPECT_EQ(*asked, anna);
  EXPECT_EQ(waiting_at_a(), std::vector<std::string>{bert});
  // A decline clears the request on the server but leaves A without a contact and without an
  // event, which the next three lines check.
  ASSERT_TRUE(answer_friend_request(a(), bert, false).has_value());
  EXPECT_FALSE(contact(a(), bert));
  EXPECT_TRUE(waiting_at_a().empty());
  EXPECT_TRUE(listener_->events.empty());

  // A's list for B, published before the answer, reaches A's contact with it.
  const auto own_device = nearby::this_device_id(a());
  ASSERT_TRUE(own_device);
  auto server = open_friend_server(a());
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(server->put_device_acl(bert, {*own_device}).has_value());

  std::string upper = anna;
  // toupper leaves the digits alone. The cast to unsigned char matters because a negative char
  // would be undefined behaviour there.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-case hex still counts as an account id and is lowered before sending, so the answer
  // equals anna and not the text passed in.
  asked = request_friendship(b(), upper);
  ASSERT_TRUE(asked.has_value()) << asked.error().text;
  EXPECT_EQ(*asked, anna);
  ASSERT_TRUE(answer_friend_request(a(), bert, true).has_value());
  auto pinned = contact(a(), bert);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->level, ContactLevel::Friend);
  EXPECT_EQ(pinned->pubkey, account_key(b()));
  EXPECT_EQ(pinned->device_acl, std::vector<std::string>{*own_device});
  // Exactly one event over the whole test so far: the decline raised none and the acceptance
  // raised one.
  EXPECT_EQ(listener_->events, std::vector<FriendEvent>{FriendsChangedEvent{}});

  // The requester's side pins at its next refresh.
  auto refreshed = refresh_friends(b());
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text;
  auto back = contact(b(), anna);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pubkey, account_key(a()));
}

TEST_F(FriendRequestsNet, AnAcceptanceFromAnAccountPinnedToAnotherKeyChangesNothing) {
  const std::string cleo = account_of(c());
  crypto::Ed25519PublicKey other{};
  // Thirty-two bytes of 7, a key that differs from the one the server serves for Cleo.
  other.fill(7);
  // An ASSERT inside the lambda leaves only the lambda: a failed pin is recorded as a failure, but
  // the test goes on.
  a().friends().contacts.with(
      [&](ContactStore& s) { ASSERT_TRUE(pin_friend_contact(s, cleo, other, 5, "w").has_value()); });
  // With a real request waiting, the server takes the answer, so the refusal comes from the local
  // pin and not from the server.
  ASSERT_TRUE(request_friendship(c(), account_of(a())).has_value());
  auto answered = answer_friend_request(a(), cleo, true);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().text, "pin mismatch for account " + cleo + ": refusing to re-pin friend identity");
  auto kept = contact(a(), cleo);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pubkey, other);
  // The pin error returns before the listener is told.
  EXPECT_TRUE(listener_->events.empty());
}

// Over the signalling socket: the addressee hears of the request, the
// requester pins at the acceptance, and the removed friend unfriends.
TEST_F(FriendRequestsNet, TheServersPushesTellTheAddresseePinTheRequesterAndEndTheFriendship) {
  const std::string anna = account_of(a()), bert = account_of(b());
  auto at_a = std::make_shared<LockedFriendListener>();
  auto at_b = std::make_shared<LockedFriendListener>();
  // Replaces the listener from the set-up. The events now come from pushes while this test polls,
  // hence the locked kind.
  set_friend_listener(a(), at_a);
  for (auto* core : {&a(), &b()}) {
    auto set = session::core_set_signal_server(*core, "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws");
    ASSERT_TRUE(set.has_value()) << set.error().text;
  }
  ASSERT_TRUE(request_friendship(b(), anna).has_value());
  EXPECT_TRUE(qv::testing::eventually([&] { return !at_a->events().empty(); }));
  EXPECT_EQ(at_a->events(), std::vector<FriendEvent>{FriendRequestEvent{bert}});

  // Set before the acceptance, so B's listener can't miss the event that follows from it.
  set_friend_listener(b(), at_b);
  ASSERT_TRUE(answer_friend_request(a(), bert, true).has_value());
  EXPECT_TRUE(qv::testing::eventually([&] {
    // One copy is searched, so find() and end() belong to the same vector. It is a search and not
    // a comparison because B may be told of other events too.
    const auto told = at_b->events();
    return std::ranges::find(told, FriendEvent{FriendAcceptedEvent{anna}}) != told.end();
  }));
  // Read once, without polling: the pin must already be in B's store when FriendAcceptedEvent is
  // told.
  auto pinned = contact(b(), anna);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pubkey, account_key(a()));

  ASSERT_TRUE(unfriend_core(a(), bert).has_value());
  // unfriend_core changes A's side; B's contact goes only when the server's push arrives, so this
  // has to wait.
  EXPECT_TRUE(qv::testing::eventually([&] { return !contact(b(), anna); }));
}

// The receive sweep of a connect: Bert, a friend whose devices are not cached,
// is subscribed once his keys came from the server; a friend whose devices
// are cached is subscribed before the sweep returns; a device is subscribed
// once however often it is swept.
TEST_F(FriendRequestsNet, TheReceiveSweepSubscribesCachedDevicesAtOnceAndTheOthersAfterTheirKeys) {
  const std::string anna = account_of(a()), bert = account_of(b());
  // Makes the two friends on the server directly, with no request or answer; the pin below gives A
  // the matching contact.
  ASSERT_TRUE(server_->post_json("/_test/friends", {{"a", anna}, {"b", bert}}).has_value());
  a().friends().contacts.with([&](ContactStore& s) {
    ASSERT_TRUE(pin_friend_contact(s, bert, account_key(b()), 1, std::string(64, 'a')).has_value());
  });
  auto set = session::core_set_signal_server(a(), "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws");
  ASSERT_TRUE(set.has_value()) << set.error().text;
  auto client = session::live_signal_client(a());
  ASSERT_TRUE(client);
  // Connecting runs the sweep by itself. Bert has no cached devices yet, so his one subscription
  // appears only after the background fetch.
  ASSERT_TRUE(qv::testing::eventually([&] { return client->peer_subscription_count() == 1; }));
  // Read without waiting: the fetched device ids must be kept by the time the subscription is
  // counted.
  const auto devices = friend_device_ids(a(), bert);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, b().identity().current_device_id()->text());

  const std::string cached(64, 'c');
  // Filling the cache by hand makes this account warm. It needs no contact and no real keys, as
  // subscribing goes by the cached devices.
  a().friends().device_ids.with([&](FriendDeviceIds& ids) {
    ids[cached] = {FriendDevice{std::string(64, '1'), {}}, FriendDevice{std::string(64, '2'), {}}};
  });
  friend_recv_sweep(a(), client, {cached, bert});
  // 1 for Bert's device from the connect plus 2 cached ones makes 3. Bert is warm by now, and
  // sweeping him again adds nothing.
  EXPECT_EQ(client->peer_subscription_count(), 3u) << "the cached devices are subscribed before the sweep returns";
  friend_recv_sweep(a(), client, {cached, bert});
  EXPECT_EQ(client->peer_subscription_count(), 3u);
}

}  // namespace detail_friend_requests_net_test
}  // namespace qv::friends
