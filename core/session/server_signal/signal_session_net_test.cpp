// The session's signalling client between two core sessions on loopback,
// against the test account server's hub.
#include "core/session/server_signal/signal_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/sm/app_lifecycle_table.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/friends/contact_store.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/offer_stores.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/discovery/nearby_device.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/recording_friend_listener_internal.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/presence/session_presence.h"
#include "core/session/account_link/own_devices_test_support_internal.h"
#include "core/session/roster_relabel/roster_devices.h"
#include "core/session/server_signal/recv_subscriptions.h"
#include "core/wires/server_signal/relay_transport.h"
#include "core/wires/server_signal/server_api_credentials.h"
#include "core/wires/server_signal/turn_credential_cache.h"
#include "testing/account_install.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/joined_thread.h"
#include "testing/log_capture.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::session {
namespace {

using qv::testing::eventually;

std::string signal_device_id(CoreSession& core) {
  auto identity = identity::keystore_nearby_identity(core.keystore());
  return identity ? crypto::hex_lower(crypto::sha256_digest(identity->device_public)) : std::string();
}

// Two core sessions (A and B), each in a folder of its own, and the hub.
class SignalSessionNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    for (auto* c : {&a_, &b_}) open(*c);
  }
  void open(std::shared_ptr<CoreSession>& c) {
    c.reset();
    CoreSessionOptions o;
    o.clock = &clock_;
    o.scratch_parent = scratch_.path();
    auto opened = open_core_session(dirs_.path() / (&c == &a_ ? "a" : "b"), o);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    c = std::move(*opened);
  }
  // A becomes the first device of an account of its own.
  void give_a_an_account() {
    crypto::ByteArray<32> seed;
    seed.fill(0x41);
    ASSERT_TRUE(qv::testing::install_test_account(a_->identity_context(), seed, "alpha").has_value());
    open(a_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }
  void store_url(CoreSession& core, std::string u) {
    core.signal_url_slot().with([&](std::optional<std::string>& slot) { slot = std::move(u); });
  }
  std::optional<std::string> stored_url(CoreSession& core) {
    return core.signal_url_slot().with([](const std::optional<std::string>& slot) { return slot; });
  }
  // `register` frames the hub took in from `device`.
  int registrations_at_hub(const std::string& device) { return server_->signal_frames_in(device, "register"); }

  qv::testing::SteppedClock clock_;
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  qv::testing::TempDir scratch_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<CoreSession> a_;
  std::shared_ptr<CoreSession> b_;
};

TEST_F(SignalSessionNet, TwoThreadsOnDemandMakeOneRegistration) {
  store_url(*a_, url());
  std::barrier start(2);
  Status results[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&, i] {
      start.arrive_and_wait();
      results[i] = signal_client_or_connect(*a_);
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().text;
  auto client = live_signal_client(*a_);
  ASSERT_TRUE(client);
  EXPECT_EQ(registrations_at_hub(signal_device_id(*a_)), 1);
  // A live client is kept: no second connect.
  ASSERT_TRUE(signal_client_or_connect(*a_).has_value());
  EXPECT_EQ(live_signal_client(*a_), client);
}

TEST_F(SignalSessionNet, OnDemandWithoutAUrlOrAfterAFailedSetKeepsThePreviousUrl) {
  auto none = signal_client_or_connect(*a_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(none.error().text, "no signal server configured");

  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  const std::string refused = "http://127.0.0.1:" + std::to_string(server_->port()) + "/ws";
  auto failed = core_set_signal_server(*a_, refused);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(live_signal_client(*a_)) << "the old client outlived a failed set";
  EXPECT_EQ(stored_url(*a_), url());
}

// The relay credential client follows the server setting: built for this
// device once a set has connected, kept through a failed set, gone with the URL.
TEST_F(SignalSessionNet, ASetServerBuildsTheRelayCredentialClientForThisDevice) {
  auto& slot = a_->signal_state().relay_credentials;
  EXPECT_FALSE(slot.get().has_value());
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  auto binding = slot.get();
  ASSERT_TRUE(binding.has_value());
  auto creds = std::dynamic_pointer_cast<wires::ServerApiCredentials>(binding->minter);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->api_base_url(), "https://127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(creds->device_id(), signal_device_id(*a_));
  EXPECT_FALSE(creds->account_id().has_value());

  ASSERT_FALSE(core_set_signal_server(*a_, "http://127.0.0.1:" + std::to_string(server_->port()) + "/ws").has_value());
  ASSERT_TRUE(slot.get().has_value());
  EXPECT_EQ(slot.get()->minter, binding->minter);

  a_->signal_url_slot().with([](std::optional<std::string>& u) { u.reset(); });
  server_api_credentials(*a_);
  EXPECT_FALSE(slot.get().has_value());
}

TEST_F(SignalSessionNet, DisconnectStopsEverythingButKeepsTheUrl) {
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  ASSERT_TRUE(core_set_signal_server(*b_, url()).has_value());
  auto client = live_signal_client(*a_);
  ASSERT_TRUE(client);
  auto routing = nearby::session_nearby_routing(*a_);
  ASSERT_TRUE(routing.has_value()) << routing.error().text;
  const std::string peer = signal_device_id(*b_);
  (*routing)->registry().upsert_lan_advert(
      discovery::NearbyDevice{peer, "B", "desktop", std::string(64, 'f'), "127.0.0.1:53318", {}, {}, {}});
  (*routing)->registry().set_relay_presence(peer, true);
  auto on_server = [&] {
    for (const auto& row : (*routing)->registry().snapshot()) {
      if (row.device_id == peer) return row.on_server;
    }
    return false;
  };
  ASSERT_TRUE(on_server());
  // Seen on the server alone, so the leg's end changes the row's presence
  // and the change names its cause.
  (*routing)->registry().lan_lost(peer);
  ASSERT_TRUE(on_server());
  on_device_presence_frame(*a_, {peer});
  a_->signal_state().subscribed_recv_devices.with([&](auto& d) { d.insert(peer); });
  auto listeners = a_->signal_state().listeners.with([](const std::vector<JoinHandle>& v) { return v; });
  ASSERT_FALSE(listeners.empty());
  auto& turn = wires::process_turn_credential_cache();
  turn.store(wires::TurnCredential{"u", "p", 600, {"turn:127.0.0.1:3478"}, {}}, clock_.unix_ms() / 1000);

  qv::testing::LogCapture logs;
  disconnect_signal_server(*a_);

  EXPECT_FALSE(live_signal_client(*a_));
  EXPECT_TRUE(client->is_stopped());
  for (const auto& h : listeners) EXPECT_TRUE(eventually([&] { return h.is_finished(); })) << "a listener still runs";
  EXPECT_FALSE(on_server()) << "the server leg stayed on";
  bool dropped = false;
  for (const auto& e : logs.events()) {
    dropped |= e.fields.find("sm=peer_presence") != std::string::npos &&
               e.fields.find("cause=registration dropped") != std::string::npos;
  }
  EXPECT_TRUE(dropped) << "the server leg went off without its reason";
  EXPECT_FALSE(turn.fresh(clock_.unix_ms() / 1000));
  EXPECT_FALSE(same_account_online(*a_));
  EXPECT_TRUE(a_->signal_state().subscribed_recv_devices.with([](const auto& d) { return d.empty(); }));
  EXPECT_EQ(stored_url(*a_), url());
  // B's own client is untouched.
  EXPECT_TRUE(live_signal_client(*b_));
}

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

TEST_F(SignalSessionNet, IdleWatchdogKeepsTheConnectionWhileATransferRunsThenClosesIt) {
  a_->signal_state().client_options.with([](wires::SignalClientOptions& o) {
    o.timings.keepalive_interval = std::chrono::hours(1);  // no keepalive among the steps
  });
  sm::app_lifecycle_table().edge(sm::AppLifecycleState::Background, sm::next_app_lifecycle_edge(), 0);
  auto services = sessions::session_services(*a_);
  ASSERT_TRUE(services);
  const auto& transfers = services->peer_transfer();
  transfers->set("peer", sm::PeerTransferRole::Sender, "s1");
  store_url(*a_, url());
  ASSERT_TRUE(signal_client_or_connect(*a_).has_value());
  const std::uint64_t start = clock_.mono_ms();
  auto step_to = [&](std::uint64_t at) {
    ASSERT_TRUE(clock_.wait_for_sleeper(start + at)) << "the watchdog does not look at " << at;
    clock_.advance(start + at - clock_.mono_ms());
  };
  {
    qv::testing::LogCapture logs;
    for (std::uint64_t at : {15'000, 30'000, 45'000, 60'000}) step_to(at);
    ASSERT_TRUE(eventually([&] {
      return logs.count("signal WS idle past the timeout but a peer transfer is in flight \xE2\x80\x94 keeping it") == 1;
    }));
    EXPECT_TRUE(live_signal_client(*a_));
  }
  transfers->clear("peer", sm::PeerTransferRole::Sender, "s1");
  step_to(75'000);
  EXPECT_TRUE(eventually([&] { return !live_signal_client(*a_); })) << "the idle connection stayed open";
  EXPECT_EQ(stored_url(*a_), url());
}

// Presence off lets the connection go at once when nothing runs over it, but
// keeps a relayed line while a peer transfer is in flight and drops it once
// the transfer ends; presence back on meanwhile keeps it for good.
TEST_F(SignalSessionNet, PresenceOffKeepsTheRelayedLineUntilThePeerTransferEnds) {
  for (auto* core : {&a_, &b_}) {
    (*core)->signal_state().client_options.with([](wires::SignalClientOptions& o) {
      o.timings.keepalive_interval = std::chrono::hours(1);  // no keepalive among the steps
    });
  }
  install_session_presence(*a_);
  ASSERT_TRUE(core_set_signal_server(*b_, url()).has_value());
  const std::string a_id = signal_device_id(*a_), b_id = signal_device_id(*b_);
  auto transfers = sessions::session_services(*a_)->peer_transfer();
  auto look_at = [&](std::uint64_t at) {
    ASSERT_TRUE(clock_.wait_for_sleeper(at)) << "nothing looks at " << at;
    clock_.advance(at - clock_.mono_ms());
  };
  // A line from A reaches B over the hub.
  auto crosses = [&](const std::shared_ptr<wires::RelayTransport>& to_b,
                     const std::shared_ptr<wires::RelayTransport>& from_a) {
    if (!a_->runtime()->block_on(to_b->send(wires::LinkPing{}))) return false;
    // Bounded: a line that never arrives would leave the read waiting.
    auto got = b_->runtime()->block_on(with_timeout(std::chrono::seconds(30), from_a->recv()));
    return got && *got && **got == wires::ControlMessage(wires::LinkPing{});
  };

  // Nothing in flight: the connection goes with the switch.
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  ASSERT_TRUE(set_presence_online(*a_, false).has_value());
  EXPECT_FALSE(live_signal_client(*a_)) << "presence off kept an unused connection";

  // A transfer in flight holds it through the looks; its end lets it go.
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  auto client = live_signal_client(*a_);
  auto to_b = std::make_shared<wires::RelayTransport>(client, b_id);
  auto from_a = std::make_shared<wires::RelayTransport>(live_signal_client(*b_), a_id);
  transfers->set(b_id, sm::PeerTransferRole::Sender, "s1");
  const std::uint64_t start = clock_.mono_ms();
  {
    qv::testing::LogCapture logs;
    ASSERT_TRUE(set_presence_online(*a_, false).has_value());
    EXPECT_EQ(live_signal_client(*a_), client) << "presence off cut the line of a transfer in flight";
    EXPECT_TRUE(crosses(to_b, from_a));
    for (std::uint64_t at : {15'000, 30'000}) look_at(start + at);
    ASSERT_TRUE(eventually([&] {
      return logs.count("presence off but a peer transfer is in flight \xE2\x80\x94 keeping the signal WS") == 2;
    }));
    EXPECT_EQ(live_signal_client(*a_), client);
    EXPECT_TRUE(crosses(to_b, from_a));
  }
  transfers->clear(b_id, sm::PeerTransferRole::Sender, "s1");
  look_at(start + 45'000);
  EXPECT_TRUE(eventually([&] { return !live_signal_client(*a_); })) << "the line outlived the transfer";
  EXPECT_TRUE(client->is_stopped());
  EXPECT_FALSE(a_->runtime()->block_on(to_b->send(wires::LinkPing{})));
  EXPECT_EQ(stored_url(*a_), url());

  // Presence back on before the transfer ends: the connection stays after it.
  ASSERT_TRUE(core_set_signal_server(*a_, url()).has_value());
  client = live_signal_client(*a_);
  transfers->set(b_id, sm::PeerTransferRole::Sender, "s2");
  ASSERT_TRUE(set_presence_online(*a_, false).has_value());
  const std::uint64_t again = clock_.mono_ms();
  ASSERT_TRUE(update_app_settings(*a_, [](AppPrefs& p) { p.presence_online = true; }).has_value());
  transfers->clear(b_id, sm::PeerTransferRole::Sender, "s2");
  look_at(again + 15'000);
  EXPECT_TRUE(eventually([&] { return a_->signal_state().presence_off_release.with([](const JoinHandle& h) {
    return h.is_finished();
  }); }));
  EXPECT_EQ(live_signal_client(*a_), client) << "presence came back on, yet the connection was dropped";
}

TEST_F(SignalSessionNet, OnDemandOpenIsJoinedAndBoundedThenALaterCallConnects) {
  // Bounds no service of the session sleeps until, so the sleepers counted are the callers and the dial.
  static constexpr std::uint64_t kWait = 7'301;
  static constexpr std::uint64_t kRegistration = 20'011;
  a_->signal_state().client_options.with([](wires::SignalClientOptions& o) {
    o.timings.on_demand_connect_wait = std::chrono::milliseconds(kWait);
    o.timings.registration_limit = std::chrono::milliseconds(kRegistration);  // the dial outlasts the rung's wait
  });
  EXPECT_FALSE(open_anchor_ws_on_demand(a_)) << "an open without a URL";
  store_url(*a_, url());
  ASSERT_TRUE(server_->post_json("/_test/signal/fault", {{"kind", "silence"}}).has_value());
  const std::uint64_t start = clock_.mono_ms();
  auto step_to = [&](std::uint64_t at) { clock_.advance(start + at - clock_.mono_ms()); };
  qv::testing::LogCapture logs;
  std::shared_ptr<wires::SignalClient> got[2];
  std::atomic<int> ended{0};
  {
    // Whatever check fails, the callers end: the clock is stepped on past
    // every bound they and the dial may have armed until both have returned.
    auto release = [&] {
      while (ended.load() < 2) {
        clock_.advance(kRegistration);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    qv::testing::JoinedThread callers[2];
    for (int i = 0; i < 2; ++i) {
      callers[i] = qv::testing::JoinedThread(release, [&, i] {
        got[i] = open_anchor_ws_on_demand(a_);
        ++ended;
      });
    }
    ASSERT_TRUE(clock_.wait_for_sleeper(start + kRegistration)) << "no dial is armed";
    ASSERT_TRUE(clock_.wait_for_sleepers(start + kWait, 2)) << "the callers do not both wait for the open";
    // The gate is held by its slot, the opening thread and both callers.
    EXPECT_TRUE(a_->signal_state().anchor_dial.with([](const auto& g) { return g && g.use_count() == 4; }));
    ASSERT_TRUE(eventually([&] { return registrations_at_hub(signal_device_id(*a_)) == 1; }));
    step_to(kWait);
    for (auto& t : callers) t.join();
  }
  EXPECT_EQ(logs.count("server anchor: on-demand WS open did not finish in time \xE2\x80\x94 skipping the rung"), 2u);
  EXPECT_FALSE(got[0]);
  EXPECT_FALSE(got[1]);
  EXPECT_EQ(registrations_at_hub(signal_device_id(*a_)), 1) << "the second caller did not join the open";

  ASSERT_TRUE(server_->post_json("/_test/signal/fault", {{"kind", "none"}}).has_value());
  step_to(kRegistration);  // the silent dial gives up
  ASSERT_TRUE(eventually([&] { return a_->signal_state().anchor_dial.with([](const auto& g) { return !g; }); }));
  auto later = open_anchor_ws_on_demand(a_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later, live_signal_client(*a_));
}

// A connect's own steps beyond the registration: the offer notice reaches the
// presence heartbeat, the synced friends are subscribed to and swept, the
// senders of recently accepted offers are subscribed to again, and a pushed
// friend removal ends that friendship.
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

}  // namespace
}  // namespace qv::session
