// What the hub pushes to the session's signalling client and what a connect
// subscribes to: presence, offers, friends' and own devices.
#include "core/session/server_signal/signal_session_net_fixture_internal.h"

namespace qv::session {
namespace detail_signal_session_net {

TEST_F(SignalSessionNet, PresenceReportsUpToTheRosterCeilingAreStored) {
  struct Case {
    std::size_t ids;
    bool stored;
  };
  for (const Case c : {Case{0, true}, Case{512, true}, Case{513, false}}) {
    SCOPED_TRACE(c.ids);
    on_device_presence_frame(*a_, {"before"});
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.ids; ++i) ids.push_back(std::to_string(i % 256) + "-" + std::to_string(i));
    qv::testing::LogCapture logs;
    on_device_presence_frame(*a_, ids);
    auto online = same_account_online(*a_);
    ASSERT_TRUE(online);
    EXPECT_EQ(online->size(), c.stored ? c.ids : 1u);
    EXPECT_EQ(logs.count("device_presence online set exceeds the roster ceiling \xE2\x80\x94 frame ignored"),
              c.stored ? 0u : 1u);
  }
}

TEST_F(SignalSessionNet, PresenceFramePushedByTheServerReachesTheOnlineSet) {
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  EXPECT_FALSE(same_account_online(*a_));
  const std::string peer = signal_device_id(*b_);
  auto pushed = server_->post_json(
      "/_test/signal/push",
      {{"to", signal_device_id(*a_)}, {"frame", {{"v", 1}, {"t", "device_presence"}, {"online_devices", {peer, peer}}}}});
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  ASSERT_TRUE(eventually([&] { return same_account_online(*a_).has_value(); }));
  EXPECT_EQ(*same_account_online(*a_), std::set<std::string>{peer});
}

TEST_F(SignalSessionNet, AnOfferNoticeFromTheServerMakesThePresenceHeartbeatBeat) {
  auto presence = install_session_presence(*a_);
  const std::uint64_t before = presence->kick()->get();
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  for (const char* notice : {"offer_notify", "mailbox_notify"}) {
    SCOPED_TRACE(notice);
    const std::uint64_t seen = presence->kick()->get();
    ASSERT_TRUE(server_->post_json("/_test/signal/push",
                                   {{"to", signal_device_id(*a_)}, {"frame", {{"v", 1}, {"t", notice}}}})
                    .has_value());
    EXPECT_TRUE(eventually([&] { return presence->kick()->get() > seen; })) << "the heartbeat was not kicked";
  }
  EXPECT_GT(presence->kick()->get(), before);
}

std::string test_account(char c) { return std::string(64, c); }

void pin_test_friend(CoreSession& core, const std::string& account) {
  auto key = crypto::generate_ed25519_keypair().public_key;
  core.friends().contacts.with([&](friends::ContactStore& s) {
    ASSERT_TRUE(friends::pin_friend_contact(s, account, key, 1'700'000'000, std::string(64, 'e')).has_value());
  });
}

TEST_F(SignalSessionNet, AConnectSubscribesToTheSyncedFriendsPresenceAndSweepsTheirDevices) {
  const std::string friend_a = test_account('1'), friend_b = test_account('2');
  pin_test_friend(*a_, friend_b);
  pin_test_friend(*a_, friend_a);
  std::vector<std::string> swept;
  std::shared_ptr<wires::SignalClient> swept_with;
  int sweeps = 0;
  a_->signal_state().friend_recv_sweep.with([&](SignalSessionState::FriendRecvSweep& h) {
    h = [&](CoreSession&, const std::shared_ptr<wires::SignalClient>& c, const std::vector<std::string>& accounts) {
      ++sweeps;
      swept_with = c;
      swept = accounts;
    };
  });
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(swept, (std::vector<std::string>{friend_a, friend_b}));
  EXPECT_EQ(swept_with, live_signal_client(*a_));
  auto subscriptions = [&] { return server_->signal_frames_in(signal_device_id(*a_), "friend_presence_sub"); };
  EXPECT_TRUE(eventually([&] { return subscriptions() == 1; })) << "no friend presence subscription went out";
}

// A device that joins the account after the connect is made gets its relay
// link once it is reported online, so the lanes it opens here are answered;
// one reported online that the roster does not hold gets none.
TEST_F(SignalSessionNet, AnOwnDeviceThatJoinedAfterTheConnectIsLinkedOnceSeenOnline) {
  give_a_an_account();
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  auto client = live_signal_client(*a_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(qv::testing::enroll_test_device(a_->identity_context(), b_->identity_context(), "beta"));
  open(b_);
  testing::introduce(*a_, *b_);
  const std::string self = signal_device_id(*a_);
  std::string sibling;
  for (const auto& d : list_roster_devices(*a_))
    if (d.device_id != self) sibling = d.device_id;
  ASSERT_FALSE(sibling.empty()) << "the enrolled device is not in A's roster";
  auto linked = [&](const std::string& peer) {
    return client->relay_links().with([&](const wires::SignalClient::RelayLinks& l) {
      auto it = l.find(peer);
      return it != l.end() && !it->second.expired();
    });
  };
  ASSERT_FALSE(linked(sibling));
  on_device_presence_frame(*a_, {self, sibling, std::string(64, 'e')});
  EXPECT_TRUE(linked(sibling));
  EXPECT_FALSE(linked(self));
  EXPECT_FALSE(linked(std::string(64, 'e')));
}

TEST_F(SignalSessionNet, AConnectSubscribesAgainToTheSendersOfOffersAcceptedWithinTheWindow) {
  struct Offer {
    const char* id;
    bool accept;
    std::optional<std::string> from_account;
    std::int64_t accepted_ms_ago;  // when that account's last offer was accepted here
    const char* sender;
    bool subscribed;
  };
  const Offer offers[] = {
      {"recent", true, test_account('1'), 120'000, "sender-recent", true},
      {"stale", true, test_account('2'), 120'001, "sender-stale", false},
      {"declined", false, test_account('3'), 0, "sender-declined", false},
      {"no-account", true, std::nullopt, 0, "sender-no-account", false},
  };
  const auto now = static_cast<std::int64_t>(clock_.unix_ms());
  auto& book = *a_->offers().book;
  for (const auto& o : offers) {
    a_->offers().answered.with([&](offers::AnsweredOffers& a) { a.insert(o.id, offers::AnsweredOffer{o.accept}); });
    book.senders.with([&](auto& m) { m.insert(o.id, o.sender); });
    if (o.from_account) {
      book.from_accounts.with([&](auto& m) { m.insert(o.id, *o.from_account); });
      book.accepted_accounts.with([&](auto& m) { m.insert(*o.from_account, now - o.accepted_ms_ago); });
    }
  }
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  auto client = live_signal_client(*a_);
  ASSERT_TRUE(client);
  auto linked = [&](const std::string& peer) {
    return client->relay_links().with([&](const wires::SignalClient::RelayLinks& l) {
      auto it = l.find(peer);
      return it != l.end() && !it->second.expired();
    });
  };
  for (const auto& o : offers) {
    SCOPED_TRACE(o.id);
    EXPECT_EQ(a_->signal_state().subscribed_recv_devices.with([&](const auto& d) { return d.contains(o.sender); }),
              o.subscribed);
    EXPECT_EQ(linked(o.sender), o.subscribed);
  }
  // Asked about, the stale account is no longer pre-authorised and leaves the book.
  EXPECT_TRUE(offer_account_recently_accepted(*a_, test_account('1')));
  EXPECT_FALSE(offer_account_recently_accepted(*a_, test_account('2')));
  EXPECT_FALSE(book.accepted_accounts.with([&](auto& m) { return m.contains(test_account('2')); }));
  EXPECT_TRUE(book.accepted_accounts.with([&](auto& m) { return m.contains(test_account('1')); }));
  // A device subscribed again (another sweep, another offer) keeps its one link.
  const auto listeners = a_->signal_state().listeners.with([](const std::vector<JoinHandle>& v) { return v.size(); });
  subscribe_recv_devices(*a_, client, {"sender-recent", "sender-recent"});
  EXPECT_EQ(a_->signal_state().listeners.with([](const std::vector<JoinHandle>& v) { return v.size(); }), listeners);
  subscribe_recv_devices(*a_, client, {"sender-new"});
  EXPECT_EQ(a_->signal_state().listeners.with([](const std::vector<JoinHandle>& v) { return v.size(); }), listeners + 1);
  EXPECT_TRUE(linked("sender-new"));
}

TEST_F(SignalSessionNet, AFriendRemovedPushEndsThatFriendshipOnly) {
  give_a_an_account();
  const std::string gone = test_account('4'), kept = test_account('5');
  pin_test_friend(*a_, gone);
  pin_test_friend(*a_, kept);
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  ASSERT_TRUE(server_->post_json("/_test/signal/push", {{"to", signal_device_id(*a_)},
                                                        {"frame", {{"v", 1}, {"t", "friend_removed"}, {"account", gone}}}})
                  .has_value());
  auto level = [&](const std::string& account) {
    return a_->friends().contacts.with(
        [&](const friends::ContactStore& s) { return friends::contact_level_of(s.fields, account); });
  };
  EXPECT_TRUE(eventually([&] { return level(gone) == 255; })) << "the pushed removal was not applied";
  EXPECT_EQ(level(kept), 0);
}

// Where the consumer sends each pushed event: device_presence to the online
// set, a friend's presence to that friend's rows, a request and an
// acceptance to the friend listener (the acceptance after its follow-up,
// here failing, as the server knows no such friend), and nothing to the
// session's hook, which is left for kinds without a handler.
TEST_F(SignalSessionNet, PushedFrameEventsReachTheirHandlersAndNoneTheHook) {
  const std::string friend_account = test_account('6');
  pin_test_friend(*a_, friend_account);
  auto routing = nearby::session_nearby_routing(*a_);
  ASSERT_TRUE(routing.has_value()) << routing.error().text;
  std::mutex mu;
  std::vector<std::string> hooked;
  a_->signal_state().frame_event_hook.with([&](SignalSessionState::FrameEventHook& h) {
    h = [&](CoreSession&, const wires::SignalFrameEvent& e) {
      std::lock_guard lock(mu);
      hooked.push_back(e.t + " " + e.account + e.from_account);
    };
  });
  auto listener = std::make_shared<friends::LockedFriendListener>();
  friends::set_friend_listener(*a_, listener);
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  const nlohmann::json frames[] = {
      {{"v", 1}, {"t", "friend_request"}, {"from_account", test_account('7')}},
      {{"v", 1}, {"t", "device_presence"}, {"online_devices", {"own-1"}}},
      {{"v", 1}, {"t", "friend_presence"}, {"account", friend_account}, {"online", true}, {"online_devices", {"f-dev"}}},
      {{"v", 1}, {"t", "account_key_changed"}, {"account", test_account('8')}},
      {{"v", 1}, {"t", "friend_accepted"}, {"account", test_account('9')}},
  };
  for (const auto& f : frames) {
    ASSERT_TRUE(server_->post_json("/_test/signal/push", {{"to", signal_device_id(*a_)}, {"frame", f}}).has_value());
  }
  const std::vector<FriendEvent> told = {FriendRequestEvent{test_account('7')}, FriendPresenceEvent{friend_account, true},
                                         FriendAcceptedEvent{test_account('9')}};
  // The consumer takes frames in order: the acceptance, last, is told after its follow-up.
  EXPECT_TRUE(eventually([&] { return listener->events().size() >= told.size(); }));
  EXPECT_EQ(listener->events(), told);
  EXPECT_EQ(same_account_online(*a_), std::optional<std::set<std::string>>(std::set<std::string>{"own-1"}));
  auto friend_on_server = [&] {
    for (const auto& row : (*routing)->registry().snapshot()) {
      if (row.friend_account_id == friend_account && row.on_server) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(friend_on_server)) << "the friend's presence did not reach its rows";
  // Every kind the client passes on has a handler of its own: the hook heard none.
  std::lock_guard lock(mu);
  EXPECT_TRUE(hooked.empty());
}

}  // namespace detail_signal_session_net
}  // namespace qv::session
