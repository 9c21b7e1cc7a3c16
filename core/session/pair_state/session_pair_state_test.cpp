// Two core sessions on one simulated BLE medium, paired with one key, keep
// their pairing honest over the link between them: a pair-check and its
// proof cross sealed under each side's control-seal context, an unpaired
// device gets "unknown-peer", and an unpair reaches the peer at once.
#include "core/session/pair_state/session_pair_state.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/domain/pair_state/pair_state_codec.h"
#include "core/domain/pair_state/pair_state_proof.h"
#include "core/identity/key_id.h"
#include "core/identity/views/device_views.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/session_hooks.h"
#include "core/session/introspect/session_introspect_view.h"
#include "core/session/introspect/introspect_snapshot.h"
#include "core/obs/snapshot/snapshot_values.h"
#include <nlohmann/json.hpp>
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/wires/control/control_codec.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/recording_pairing_listener.h"

namespace qv::pair_state {
namespace detail_session_pair_state_test {

using qv::testing::BleCore;
using qv::testing::eventually;

struct Lines {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  ConsoleSink sink() const {
    return [mu = mu, seen = seen](std::string_view l) {
      std::lock_guard g(*mu);
      seen->emplace_back(l);
    };
  }
  bool has(std::string_view needle) const {
    std::lock_guard g(*mu);
    for (const auto& l : *seen) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

struct Side {
  BleCore* core = nullptr;
  std::string conn;  // its conn id of the link to the other side
  std::shared_ptr<ports::BleRawConnection> raw;
  std::string id;
  crypto::Ed25519PublicKey pub{};
  std::shared_ptr<unpair::PairStateServices> s;
  Lines printed;
};

class PairedCores : public ::testing::Test {
 protected:
  void SetUp() override {
    a.core = &cores.add("A-radio");
    b.core = &cores.add("B-radio");
    ASSERT_TRUE(a.core->link->start_ble_control("everyone"));
    ASSERT_TRUE(b.core->link->start_ble_control("everyone"));
    qv::testing::TestLinkEnds ends;
    ASSERT_NO_FATAL_FAILURE(qv::testing::open_test_link(*a.core, *b.core, ends));
    a.conn = "B-radio";
    b.conn = "A-radio";
    a.raw = ends.dialer;
    b.raw = ends.answerer;
    for (Side* side : {&a, &b}) {
      auto id = identity::local_device_identity(side->core->session->identity_context());
      ASSERT_TRUE(id);
      side->pub = id->device_public;
      side->id = identity::key_id_hex(side->pub);
      auto made = session_pair_state(*side->core->session, {}, side->printed.sink());
      ASSERT_TRUE(made) << made.error().text;
      side->s = *made;
    }
  }

  // Both record the other with one pairing key, its BLE handle and the
  // seal-salt half its link opened with.
  void pair() {
    for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      ASSERT_NO_FATAL_FAILURE(qv::testing::record_test_pairing(*me->core, other->pub, me->conn));
    }
  }

  // Reads the next pair-state or "unknown-peer" line `side` received, opened
  // when sealed; the plain message.
  wires::ControlMessage next_message(Side& side, const std::string& from) {
    for (;;) {
      auto line = side.core->session->runtime()->block_on(side.raw->recv_line());
      EXPECT_TRUE(line && *line);
      if (!line || !*line) return wires::LinkPing{};
      auto msg = wires::decode_control_line(**line);
      if (!msg) continue;
      if (std::holds_alternative<wires::Sealed>(*msg)) {
        auto ctx = side.s->control->current_control_seal_context(from, side.pub);
        EXPECT_TRUE(ctx);
        auto opened = control::open_sealed_control_message(**ctx, *msg);
        EXPECT_TRUE(opened) << opened.error().text;
        if (!opened) continue;
        return *opened;
      }
      if (std::holds_alternative<wires::PairState>(*msg) || std::holds_alternative<wires::UnknownPeer>(*msg)) return *msg;
    }
  }
  // Hands the next pair-state line `side` received from `from` to its engine.
  void deliver(Side& side, Side& from) {
    auto msg = next_message(side, from.id);
    auto* ps = std::get_if<wires::PairState>(&msg);
    ASSERT_TRUE(ps);
    on_pair_state_line(*side.core->session, side.conn, from.id, ps->payload.payload);
  }

  // The user's unpair and sign-out's fan-out: the record goes, the listener
  // hears "unpaired" once, the peer downgrades on the notice; a second unpair
  // of the same device tells nobody.
  void expect_unpaired_through(const std::function<void()>& unpair) {
    auto listener = std::make_shared<qv::testing::SafePairingListener>();
    auto pairing_a = *pairing::session_nearby_pairing(*a.core->session);
    pairing_a->state()->set_pairing_listener(listener);
    unpair();
    EXPECT_FALSE(pairing_a->state()->has_pairing_record(b.id));
    EXPECT_EQ(listener->read([](auto& l) { return l.states; }), std::vector<std::string>{b.id + ":unpaired"});
    deliver(b, a);
    EXPECT_TRUE(eventually([&] { return b.printed.has("verified unpair from " + a.id.substr(0, 16) + " — downgraded"); }));
    session_unpair_device(*a.core->session, b.id);
    EXPECT_EQ(listener->read([](auto& l) { return l.states.size(); }), 1u);
  }

  qv::testing::BleCores cores;
  Side a, b;
};

TEST_F(PairedCores, ACheckAfterAReconnectIsAnsweredAndClearsTheStrikes) {
  pair();
  a.s->engine->strikes().strike(b.id, "c0");
  start_pair_check(*a.core->session, a.conn, b.id);
  deliver(b, a);  // B answers the check
  deliver(a, b);  // A checks the proof
  EXPECT_TRUE(eventually([&] { return a.s->engine->strikes().count(b.id) == 0; }));
  EXPECT_FALSE(a.s->engine->heartbeat(b.id)->outstanding);
  // Both derived the same key from the record and the joined halves.
  EXPECT_EQ(a.s->control->recorded_salts(b.id), b.s->control->recorded_salts(a.id));

  // A check 10 s later is held back by the floor; one 31 s after the first goes.
  const auto check_now = [&] {
    (void)a.core->session->runtime()->block_on(pair_check_step(a.core->session, a.conn, b.id));
  };
  const auto first_sent = a.s->engine->heartbeat(b.id)->sent_at_ms;
  cores.clock().advance(10'000);
  check_now();
  EXPECT_EQ(a.s->engine->heartbeat(b.id)->sent_at_ms, first_sent);
  EXPECT_FALSE(a.s->engine->heartbeat(b.id)->outstanding);
  cores.clock().advance(21'000);
  check_now();
  EXPECT_TRUE(a.s->engine->heartbeat(b.id)->outstanding);
  deliver(b, a);
  deliver(a, b);
  EXPECT_TRUE(eventually([&] { return !a.s->engine->heartbeat(b.id)->outstanding; }));
}

TEST_F(PairedCores, ACheckFromAnUnpairedDeviceGetsUnknownPeer) {
  const crypto::ByteArray<16> nonce{4};
  on_pair_state_line(*b.core->session, b.conn, a.id, encode_pair_state_hex(PairStateMessage::check(nonce)));
  EXPECT_EQ(next_message(a, b.id), wires::ControlMessage(wires::UnknownPeer{""}));
}

TEST_F(PairedCores, AnUnpairWithTheLinkUpDowngradesThePeerAtOnce) {
  pair();
  ASSERT_TRUE(b.s->control->current_control_seal_context(a.id, b.pub));
  EXPECT_TRUE(a.s->unpair->unpair_peer(b.id));
  deliver(b, a);
  EXPECT_TRUE(eventually(
      [&] { return b.printed.has("[quorvane/pair-state] verified unpair from " + a.id.substr(0, 16) + " — downgraded"); }));
  auto pairing_b = *pairing::session_nearby_pairing(*b.core->session);
  EXPECT_FALSE(pairing_b->state()->has_pairing_record(a.id));
  for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    EXPECT_EQ(me->s->control->cached_contexts(other->id), 0u);
    EXPECT_TRUE(me->s->control->recorded_salts(other->id).empty());
    EXPECT_FALSE(me->s->control->has_advert_half(other->id));
    EXPECT_TRUE(me->s->engine->queued(other->id).empty());
  }
}

TEST_F(PairedCores, TheUsersUnpairTellsTheListenerAndThePeer) {
  pair();
  expect_unpaired_through([&] { session_unpair_device(*a.core->session, b.id); });
}

TEST_F(PairedCores, SignOutUnpairsEveryPairedDevice) {
  pair();
  session::SessionHooks hooks;
  join_pair_state_session_hooks(hooks);
  expect_unpaired_through(
      [&] { session::run_session_hooks(hooks, session::HookPoint::SignOutTeardown, 0, *a.core->session); });
}

TEST_F(PairedCores, AnUnpairArrivingWhileTheCoresOwnSendRunsIsDeferred) {
  pair();
  // The send registers in the core's one table; the unpair reads the same.
  auto transfers = sessions::session_services(*b.core->session)->peer_transfer();
  transfers->set(a.id, sm::PeerTransferRole::Sender, "send-1");
  qv::testing::LogCapture logs;
  EXPECT_TRUE(a.s->unpair->unpair_peer(b.id));
  deliver(b, a);
  EXPECT_TRUE(eventually([&] { return logs.count("verified unpair DEFERRED: a transfer with this peer is running") == 1; }));
  EXPECT_TRUE(pairing::session_nearby_pairing(*b.core->session).value()->state()->has_pairing_record(a.id));
}

// The strikes shown are the ones the unknown-peer rule counts: B's answer
// on a conn that proved nothing is one.
TEST_F(PairedCores, TheSnapshotShowsTheStrikesSealStateAndOutbox) {
  pair();
  ASSERT_TRUE(nearby::session_nearby_host(*a.core->session)->handle_unknown_peer_nack(b.id, "unproven-conn", false));
  ASSERT_TRUE(a.s->control->current_control_seal_context(b.id, a.pub));
  const auto section = [&](const char* name) {
    introspect::SessionIntrospectView view(*a.core->session);
    introspect::IntrospectPlatform platform;
    platform.clock = &cores.clock();
    return introspect::introspect_snapshot(view, platform)["services"][name];
  };
  const std::string peer = obs::snapshot::short_id(b.id);
  auto ps = section("pair_state");
  EXPECT_EQ(ps["strike_peers"], nlohmann::json::parse(R"([{"peer":")" + peer + R"(","strikes":1}])"));
  EXPECT_TRUE(ps["outbox_peers"].empty());
  auto cs = section("control_seal");
  ASSERT_EQ(cs["seal_salts"].size(), 1u);
  EXPECT_EQ(cs["seal_salts"][0]["peer"], peer);
  ASSERT_EQ(cs["peer_sessions"].size(), 1u);
  EXPECT_EQ(cs["peer_sessions"][0]["send_counter"], 0);

  // An unpair with the link down: the notice waits, the seal state is gone.
  a.core->link->note_ble_handle(b.id, "gone-conn");
  ASSERT_TRUE(a.s->unpair->unpair_peer(b.id));
  ps = section("pair_state");
  EXPECT_EQ(ps["outbox_peers"], nlohmann::json::parse(R"([{"peer":")" + peer + R"(","pending_kinds":["unpair"]}])"));
  EXPECT_EQ(ps["outbox_pending_signals"], 1);
  cs = section("control_seal");
  EXPECT_TRUE(cs["seal_salts"].empty());
  EXPECT_TRUE(cs["peer_sessions"].empty());
}

TEST_F(PairedCores, AnUnpairWithTheLinkDownIsDeliveredAtTheNextReconnect) {
  pair();
  // A knows B only under a conn that has gone: the notice stays queued.
  a.core->link->note_ble_handle(b.id, "gone-conn");
  EXPECT_TRUE(a.s->unpair->unpair_peer(b.id));
  ASSERT_EQ(a.s->engine->queued(b.id).size(), 1u);
  EXPECT_TRUE(pairing::session_nearby_pairing(*b.core->session).value()->state()->has_pairing_record(a.id));
  // The link is back: the flush around its authentication delivers it.
  kick_pair_state_outbox(*a.core->session, b.id, a.conn);
  deliver(b, a);
  EXPECT_TRUE(eventually([&] { return a.s->engine->queued(b.id).empty(); }));
  EXPECT_TRUE(eventually([&] { return b.printed.has("verified unpair from " + a.id.substr(0, 16) + " — downgraded"); }));
  EXPECT_FALSE(pairing::session_nearby_pairing(*b.core->session).value()->state()->has_pairing_record(a.id));
}

}  // namespace detail_session_pair_state_test
}  // namespace qv::pair_state
