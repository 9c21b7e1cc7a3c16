/*
 * Runs the accept coroutine against a scripted host and a fake control lane, one table of cases
 * per test. The first table bends a valid hello or the host's answers and checks which gate stops
 * it and what is written back. The second plays both ends of a real key exchange, carrying lines
 * between two fake lanes by hand, and then sends one sealed message to see whether the heal lane
 * takes it. Nothing blocks: the io_context is polled, so an empty result means that the coroutine
 * is still waiting on its lane.
 */
#include "core/services/nearby/receive/same_account_accept.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/kex/kex_test_devices_internal.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"
#include "core/services/sessions/receiver/receiver_registries.h"
#include "testing/run_awaitable.h"

namespace qv::nearby {
namespace {

using testing_support::ScriptedHost;

using kex_test::credentials_of;

using testing_support::NoDataPlane;

// Each case starts from a hello that would pass and changes one thing about it, so the error text
// identifies the gate that fired.
TEST(SameAccountAccept, GatesBeforeTheKeyExchange) {
  kex_test::TestAccountKeys account;
  auto sender = account.device("Laptop");
  auto me = account.device("Desk");
  const HelloSender own{HelloSender::Kind::SameAccount, {}, {}};
  const HelloSender a_friend{HelloSender::Kind::Friend, std::string(64, 'f'), account.key.public_key};
  struct Case {
    const char* name;
    // Runs after the hello is built and before the accept starts, so it can alter the hello, the
    // host's answers or the receiver's registries.
    std::function<void(ScriptedHost&, wires::SessionHello&, sessions::AdmissionContext&)> setup;
    std::string error;  // empty: the exchange was answered
    std::optional<wires::SessionReject> reject;
    // False for the gates that return without writing to the lane, namely a bad id and a replay.
    bool answered_at_all = true;
  };
  const std::vector<Case> cases = {
      {"a bad session id", [](ScriptedHost&, wires::SessionHello& h, auto&) { h.session_id = "xyz"; },
       "bad session id in same-account hello", std::nullopt, false},
      {"a hello seen moments ago",
       [](ScriptedHost&, wires::SessionHello& h, sessions::AdmissionContext& rx) {
         // Records the id beforehand, so the accept's own check_and_record finds it taken and
         // returns false.
         rx.registries->hello_window.check_and_record(*sessions::decode_hex_id16(h.session_id));
       },
       "replayed same-account session-hello", std::nullopt, false},
      {"neither our account nor a friend", [](ScriptedHost& host, auto&, auto&) { host.sender.reset(); },
       "incoming session from a non-friend account (not same-account, not pinned)"},
      {"a friend's device outside its device list, revoked or not",
       [&](ScriptedHost& host, auto&, sessions::AdmissionContext& rx) {
         // The device is also put in the revoked set. Getting the device list's error rather than
         // the revocation one shows that a friend's device is judged by the list alone.
         host.sender = a_friend;
         rx.revoked->add(sender->device_id);
       },
       "friend session targets a device not in this friend's device ACL"},
      {"a revoked device of our account",
       [&](ScriptedHost&, auto&, sessions::AdmissionContext& rx) { rx.revoked->add(sender->device_id); },
       "device revoked on this account"},
      {"a hello naming the paired lane",
       [](ScriptedHost&, wires::SessionHello& h, auto&) { h.tier = wires::PeerTier::Paired; },
       "trust-lane mismatch: we opened the paired lane, the receiver serves same-account",
       wires::SessionReject{"tier-mismatch", wires::PeerTier::SameAccount}},
      {"a hello naming no lane passes to the exchange", [](ScriptedHost&, wires::SessionHello& h, auto&) { h.tier.reset(); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<ScriptedHost>();
    host->credentials = credentials_of(me);
    host->sender = own;
    auto rx = std::make_shared<sessions::AdmissionContext>();
    // Every case gets fresh registries and a fresh session id, so an id recorded by one case
    // cannot make the next look like a replay.
    rx->registries = std::make_shared<sessions::ReceiverRegistries>(host->steps);
    rx->data = std::make_shared<NoDataPlane>();
    rx->revoked = std::make_shared<sessions::RevokedDevices>();
    rx->clock = &host->steps;
    const sessions::SessionId sid = crypto::random_array<16>();
    auto eph = new_kex_ephemeral(*sender, sid);
    ASSERT_TRUE(eph);
    wires::SessionHello hello = kex_hello(*sender, *eph, sid, KexTrust{OwnAccountTrust{}}, std::nullopt);
    c.setup(*host, hello, *rx);
    auto lane = std::make_shared<qv::testing::FakeControlTransport>();
    boost::asio::io_context io;
    std::optional<Status> got;
    qv::testing::spawn_awaitable(io, accept_same_account_session(hello, SameAccountAcceptContext{host, rx, {}}, lane, "", AnchorRung::Lan), got);
    // A poll runs what is ready and returns. A refused session finishes within it, while an
    // accepted one stays parked on the lane's next read and leaves the result empty.
    io.poll();
    const auto sent = lane->sent();
    if (!c.answered_at_all) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->error().text, c.error);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // std::get throws if the line is not a SessionAck, which fails the case.
    const auto ack = std::get<wires::SessionAck>(sent[0]);
    if (c.error.empty()) {
      EXPECT_TRUE(ack.accept);
      EXPECT_FALSE(got);  // the receive driver now waits for the lane's first message
      continue;
    }
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().text, c.error);
    EXPECT_FALSE(ack.accept);
    // Four strings joined and compared with an empty one: the check holds only if every one of
    // them is empty, so a refusal gives away no certificate, key, fingerprint or signature.
    EXPECT_EQ(ack.device_cert + ack.eph_pub + ack.tls_cert_fp + ack.eph_sig, "");
    // Compared as optionals: a plain refusal must carry no reason at all, and the lane mismatch
    // must carry exactly the expected one.
    EXPECT_EQ(ack.reject, c.reject);
  }
}

// A sibling whose certificate names another account key of the rotation
// chain: answered under the held keys, then held to the seed-epoch heal.
TEST(SameAccountAccept, AStaleSiblingMayOnlyHealTheRotation) {
  // Three separate accounts stand in for steps of one rotation chain. This device is certified
  // under current; the sibling comes from retired or newer.
  kex_test::TestAccountKeys retired, current, newer;
  auto me = current.device("Desk");
  struct Case {
    const char* name;
    const kex_test::TestAccountKeys* sibling_account;
    // Changes the trust the host will return, given the sibling's credentials; a null function
    // leaves it as set up.
    std::function<void(AccountKeysTrust&, const KexCredentials& sibling)> bend;
    std::optional<wires::ControlMessage> first;  // none: the exchange is refused
    std::string error;                           // empty: healed
    bool pending_cert = false;                   // the heal re-verifies the certificate
  };
  const wires::ControlMessage seed = wires::SeedEpoch{{2, 2, 2, std::string(64, 'a')}};
  const std::vector<Case> cases = {
      {"a sibling behind, under the retired key", &retired, nullptr, seed, ""},
      {"a sibling ahead, under a key this device does not hold yet", &newer, nullptr, seed, "", true},
      {"a stale sibling that asks for a transfer", &retired, nullptr,
       wires::ControlMessage{wires::Candidates{"ab", {}, std::nullopt}},
       "a session admitted under a stale account key may only run the seed-epoch heal, got candidates"},
      {"a device a rotation removed", &retired,
       [](AccountKeysTrust& t, const KexCredentials& sib) { t.removed.insert(sib.device_id); }, std::nullopt,
       "rotation-heal: a device this account removed is never admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sibling = c.sibling_account->device("Laptop");
    auto host = std::make_shared<ScriptedHost>();
    host->credentials = credentials_of(me);
    // The held keys are current and retired. A sibling under retired verifies against them, while
    // one under newer verifies against neither, and its certificate is then kept for the heal.
    host->healed = AccountKeysTrust{{current.key.public_key, retired.key.public_key}, {}};
    if (c.bend) c.bend(*host->healed, *sibling);
    // The revoked set stays null in this test, so the accept has to do without it and ask the host
    // alone.
    auto rx = std::make_shared<sessions::AdmissionContext>();
    rx->registries = std::make_shared<sessions::ReceiverRegistries>(host->steps);
    auto data = std::make_shared<NoDataPlane>();
    rx->data = data;
    rx->clock = &host->steps;

    // The sibling's side of the exchange: it holds only its own account key.
    boost::asio::io_context io;
    // An io_context that has run out of work counts as stopped, and a later poll would return at
    // once without the restart.
    const auto drive = [&] {
      io.restart();
      io.poll();
    };
    // The sibling writes to a lane of its own. Its hello is taken from there and passed to the
    // accept, and the ack is pushed back the same way.
    auto sibling_wire = std::make_shared<qv::testing::FakeControlTransport>();
    const sessions::SessionId sid = crypto::random_array<16>();
    KexInitiatorRequest r;
    r.wire = sibling_wire;
    r.credentials = sibling;
    r.session_id = sid;
    r.trust = KexTrust{AccountKeysTrust{{c.sibling_account->key.public_key}, {}}};
    r.clock = &host->steps;
    std::optional<Result<KexOutcome>> sibling_side;
    qv::testing::spawn_awaitable(io, run_same_account_kex_initiator(std::move(r)), sibling_side);
    drive();
    const auto hello = std::get<wires::SessionHello>(sibling_wire->sent().front());

    auto lane = std::make_shared<qv::testing::FakeControlTransport>();
    std::optional<Status> got;
    qv::testing::spawn_awaitable(
        io, accept_same_account_session(hello, SameAccountAcceptContext{host, rx, {}}, lane, "", AnchorRung::Lan), got);
    drive();
    ASSERT_EQ(lane->sent().size(), 1u);
    const auto ack = std::get<wires::SessionAck>(lane->sent()[0]);
    if (!c.first) {
      ASSERT_TRUE(got && !*got);
      EXPECT_EQ(got->error().text, c.error);
      EXPECT_FALSE(ack.accept);
      // An exchange that was refused must not have reached the host's heal.
      EXPECT_TRUE(host->one_shots.empty());
      continue;
    }
    ASSERT_TRUE(ack.accept);
    sibling_wire->push(wires::ControlMessage{ack});
    drive();
    ASSERT_TRUE(sibling_side && *sibling_side) << (sibling_side ? (*sibling_side).error().text : "no outcome");
    auto sealed_line = std::make_shared<qv::testing::FakeControlTransport>();
    // The two device keys are in the reverse order of the accept's call, own key first and the
    // peer's second, because this is the other end of the rung. It writes to a spare lane so that
    // the sealed line can be picked up and pushed to the receiver.
    auto rung = new_kex_rung(sealed_line, (*sibling_side)->session_key.key(), sibling->device_public, me->device_public, sid);
    ASSERT_TRUE(rung);
    // Driven by a poll: both sessions stay parked on their lanes, so running
    // the io until it is idle would only end at run_awaitable's guard.
    std::optional<Status> sent;
    qv::testing::spawn_awaitable(io, (*rung)->send(*c.first), sent);
    drive();
    ASSERT_TRUE(sent && *sent);
    lane->push(sealed_line->sent().back());
    drive();
    ASSERT_TRUE(got);
    // No transfer is ever set up for a stale sibling.
    EXPECT_EQ(data->registered, 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text, c.error);
      EXPECT_TRUE(host->one_shots.empty());
      continue;
    }
    EXPECT_TRUE(*got) << got->error().text;
    // One heal, for the sibling's device id: the seed-epoch message was opened and handed over
    // exactly once.
    ASSERT_EQ(host->one_shots.size(), 1u);
    EXPECT_EQ(host->one_shots[0].first, "seed-epoch");
    EXPECT_EQ(host->one_shots[0].second, sibling->device_id);
    ASSERT_EQ(host->heal_pending.size(), 1u);
    // A certificate is pending only for the sibling under newer. For the one under retired the
    // optional must be empty, since that certificate has already been verified.
    EXPECT_EQ(host->heal_pending[0].has_value(), c.pending_cert);
    if (c.pending_cert) EXPECT_EQ(*host->heal_pending[0], sibling->self_cert);
  }
}

}  // namespace
}  // namespace qv::nearby
