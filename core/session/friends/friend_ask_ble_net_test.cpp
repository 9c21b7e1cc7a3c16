// The nearby friend ask between two core sessions of two accounts, paired on
// the simulated BLE medium, and the test account server: the ask crosses the
// pairing's sealed link, the asked side checks the proof against the server
// and shows it, an acceptance makes the friendship on the server and pins
// the key, a decline pins nothing, and an unanswered ask is declined when its
// window ends on the session's clock.
#include "core/session/friends/session_friend_ask.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/views/device_views.h"
#include "core/platform/clocks.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/friends/contact_store.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/session/session_hooks.h"
#include "core/wires/control/control_codec.h"
#include "core/services/control/control_service.h"
#include "testing/account_server.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"

namespace qv::friends {
namespace detail_friend_ask_ble_net_test {

using qv::testing::BleCore;
using qv::testing::eventually;

class HeardNearby final : public pair_state::NearbyFriendListener {
 public:
  void on_ask(const std::string& device, const std::string& handle) override { add("ask " + device + " " + handle); }
  void on_answer(const std::string& device, const std::string& outcome) override {
    add("answer " + device + " " + outcome);
  }
  std::vector<std::string> heard() const {
    std::lock_guard g(mu_);
    return heard_;
  }

 private:
  void add(std::string s) {
    std::lock_guard g(mu_);
    heard_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> heard_;
};

struct Side {
  BleCore* core = nullptr;
  std::string conn;
  std::shared_ptr<ports::BleRawConnection> raw;
  std::string id;
  crypto::Ed25519PublicKey pub{};
  std::shared_ptr<unpair::PairStateServices> s;
  std::shared_ptr<HeardNearby> heard = std::make_shared<HeardNearby>();
  session::CoreSession& session() { return *core->session; }
  std::string account() { return core->session->identity().current_account_id()->text(); }
};

class FriendAskOverBle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    a.core = &cores.add("A-radio");
    b.core = &cores.add("B-radio");
    for (auto [side, name] : {std::pair{&a, "Anna"}, std::pair{&b, "Bert"}}) {
      ASSERT_TRUE(accounts::create_account(side->session(), name).has_value());
      side->session().signal_url_slot().with([&](std::optional<std::string>& u) { u = server_->signal_url(); });
      auto registered = accounts::register_device_on_server(side->session());
      ASSERT_TRUE(registered.has_value()) << registered.error().text;
    }
    ASSERT_TRUE(claim_username_core(a.session(), "Alpha").has_value());
    ASSERT_TRUE(claim_username_core(b.session(), "Beta").has_value());

    ASSERT_TRUE(a.core->link->start_ble_control("everyone"));
    ASSERT_TRUE(b.core->link->start_ble_control("everyone"));
    qv::testing::TestLinkEnds ends;
    ASSERT_NO_FATAL_FAILURE(qv::testing::open_test_link(*a.core, *b.core, ends));
    a.conn = "B-radio";
    b.conn = "A-radio";
    a.raw = ends.dialer;
    b.raw = ends.answerer;
    for (Side* side : {&a, &b}) {
      auto id = identity::local_device_identity(side->session().identity_context());
      ASSERT_TRUE(id);
      side->pub = id->device_public;
      side->id = identity::key_id_hex(side->pub);
      auto made = pair_state::session_pair_state(side->session());
      ASSERT_TRUE(made) << made.error().text;
      side->s = *made;
      ASSERT_TRUE(set_nearby_friend_listener(side->session(), side->heard));
    }
    // Both hold the other's pairing record, its BLE handle and the seal-salt
    // half its link opened with.
    for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      ASSERT_NO_FATAL_FAILURE(qv::testing::record_test_pairing(*me->core, other->pub, me->conn));
    }
  }
  // The next "friend-ask" `side` read from `from`, opened under the seal;
  // the line the BLE link would hand the session.
  wires::FriendAsk next_ask(Side& side, Side& from) {
    for (;;) {
      auto line = side.session().runtime()->block_on(side.raw->recv_line());
      EXPECT_TRUE(line && *line);
      if (!line || !*line) return {};
      auto msg = wires::decode_control_line(**line);
      if (!msg) continue;
      if (std::holds_alternative<wires::Sealed>(*msg)) {
        auto ctx = side.s->control->current_control_seal_context(from.id, side.pub);
        EXPECT_TRUE(ctx);
        if (!ctx) return {};
        auto opened = control::open_sealed_control_message(**ctx, *msg);
        EXPECT_TRUE(opened) << opened.error().text;
        if (!opened) continue;
        msg = std::move(*opened);
      }
      if (auto* ask = std::get_if<wires::FriendAsk>(&*msg)) return *ask;
    }
  }
  // `from`'s line reaches `to`'s session as its link hands it over.
  void deliver(Side& to, Side& from) { on_friend_ask_line(to.session(), from.id, next_ask(to, from)); }

  static std::optional<SyncedContact> contact(Side& side, const std::string& account) {
    return side.session().friends().contacts.with(
        [&](const ContactStore& s) { return synced_contact_of(s.fields, account); });
  }
  static crypto::Ed25519PublicKey account_key(Side& side) {
    auto body = identity::decode_cert_body(side.session().identity().current_self_cert()->body);
    EXPECT_TRUE(body.has_value());
    return body ? body->aid : crypto::Ed25519PublicKey{};
  }

  std::unique_ptr<qv::testing::TestAccountServer> server_;
  // The server checks request times against the real clock.
  qv::testing::BleCores cores{{}, {}, qv::testing::CoreRadio::Direct, system_clock().unix_ms()};
  Side a, b;
};

TEST_F(FriendAskOverBle, AnAcceptedAskMakesTheFriendshipAndPinsTheKey) {
  ASSERT_TRUE(ask_nearby_friend(a.session(), b.id).has_value());
  deliver(b, a);
  ASSERT_TRUE(eventually([&] { return b.heard->heard() == std::vector<std::string>{"ask " + a.id + " alpha"}; }))
      << ::testing::PrintToString(b.heard->heard());

  auto answered = answer_nearby_friend(b.session(), a.id, true);
  ASSERT_TRUE(answered.has_value()) << answered.error().text;
  deliver(a, b);
  ASSERT_TRUE(eventually([&] { return a.heard->heard() == std::vector<std::string>{"answer " + b.id + " friends"}; }))
      << ::testing::PrintToString(a.heard->heard());
  auto pinned = contact(a, b.account());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->level, ContactLevel::Friend);
  EXPECT_EQ(pinned->pubkey, account_key(b));
  // The same ask answered twice finds no open ask.
  EXPECT_FALSE(answer_nearby_friend(b.session(), a.id, true).has_value());
}

TEST_F(FriendAskOverBle, ADeclinePinsNothingAndAnUnansweredAskIsDeclinedWhenItsWindowEnds) {
  ASSERT_TRUE(ask_nearby_friend(a.session(), b.id).has_value());
  deliver(b, a);
  ASSERT_TRUE(eventually([&] { return b.heard->heard().size() == 1; }));
  ASSERT_TRUE(answer_nearby_friend(b.session(), a.id, false).has_value());
  deliver(a, b);
  ASSERT_TRUE(eventually([&] { return a.heard->heard() == std::vector<std::string>{"answer " + b.id + " declined"}; }))
      << ::testing::PrintToString(a.heard->heard());
  EXPECT_FALSE(contact(a, b.account()));

  // A second ask nobody answers: nothing at 299.999 s, "declined" at 300 s.
  ASSERT_TRUE(ask_nearby_friend(a.session(), b.id).has_value());
  deliver(b, a);
  ASSERT_TRUE(eventually([&] { return b.heard->heard().size() == 2; }));
  cores.clock().advance(299'999);
  EXPECT_EQ(a.heard->heard().size(), 1u);
  cores.clock().advance(1);
  ASSERT_TRUE(eventually([&] { return a.heard->heard().size() == 2; }));
  EXPECT_EQ(a.heard->heard().back(), "answer " + b.id + " declined");
  EXPECT_FALSE(contact(a, b.account()));
  // Its 300 s are over on the asked side too: nothing is waiting there.
  auto late = answer_nearby_friend(b.session(), a.id, true);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(late.error().text, "add friend: no friend request from this device is waiting");
  EXPECT_FALSE(contact(b, a.account()));
}

// A paired device that is not in reach: the ask waits out its dial on the
// session's clock, names the device and leaves nothing open behind it.
TEST_F(FriendAskOverBle, AnAskToAPairedDeviceOutOfReachSaysSoByItsId) {
  const auto far = crypto::generate_ed25519_keypair();
  const std::string far_id = identity::key_id_hex(far.public_key);
  ASSERT_NO_FATAL_FAILURE(qv::testing::record_test_pairing(*a.core, far.public_key, "far-radio"));
  auto asked = std::async(std::launch::async, [&] { return ask_nearby_friend(a.session(), far_id); });
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(1'000);
    return asked.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  auto refused = asked.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::PeerNotReachable);
  EXPECT_EQ(refused.error().text, "add friend: " + far_id.substr(0, 8) + " is not reachable nearby right now");
  // Never delivered: no window runs out on it later.
  cores.clock().advance(300'000);
  EXPECT_TRUE(a.heard->heard().empty()) << ::testing::PrintToString(a.heard->heard());
}

// Sign-out ends the asks the account had open: one answered afterwards is
// no longer there to answer (rather than being asked of the server under
// whatever account comes next).
TEST_F(FriendAskOverBle, SignOutEndsTheOpenAsks) {
  ASSERT_TRUE(ask_nearby_friend(a.session(), b.id).has_value());
  deliver(b, a);
  ASSERT_TRUE(eventually([&] { return b.heard->heard().size() == 1; }));
  session::SessionHooks hooks;
  pair_state::join_pair_state_session_hooks(hooks);
  session::run_session_hooks(hooks, session::HookPoint::SignOutTeardown, 0, b.session());
  auto answered = answer_nearby_friend(b.session(), a.id, true);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().text, "add friend: no friend request from this device is waiting");
}

}  // namespace detail_friend_ask_ble_net_test
}  // namespace qv::friends
