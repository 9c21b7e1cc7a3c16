// The session's signalling client between two core sessions on loopback,
// against the test account server's hub: registration, its URL, the connection's life.
#include "core/session/server_signal/signal_session_net_fixture_internal.h"

namespace qv::session {
namespace detail_signal_session_net {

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
}  // namespace detail_signal_session_net
}  // namespace qv::session
