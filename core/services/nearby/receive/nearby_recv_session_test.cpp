/*
 * Feeds recv_session a hello signed by a generated sender and checks what comes back on the fake
 * line, in the consent registry and in the peer-transfer table. The Rig starts out with a hello
 * that passes the checks; a test bends one part of it or of the host, then starts the coroutine. A
 * foreign peer parks on its consent card until the test settles it and polls again, while a flawed
 * hello or an own device needs no such step. Sealed answers are read by opening them with a second
 * seal state built on the same key.
 */
#include "core/services/nearby/receive/nearby_recv_session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/services/control/control_service.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"

namespace qv::nearby {
namespace detail_nearby_recv_session_test {

using qv::testing::FakeControlTransport;
using testing_support::ScriptedHost;

using testing_support::NoDataPlane;

// A paired sender and this receiver, with the hello the sender would send.
struct Rig {
  // Declared ahead of the receiver, which keeps a bare pointer to the clock inside it.
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::shared_ptr<FakeControlTransport> line = std::make_shared<FakeControlTransport>();
  std::shared_ptr<sessions::AdmissionContext> receiver = std::make_shared<sessions::AdmissionContext>();
  crypto::Ed25519KeyPair sender = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair own = crypto::generate_ed25519_keypair();
  // Shared by both ends: the host's seal context and the reader in acks() each work on a clone.
  crypto::SecretBytes seal_key = crypto::SecretBytes::copy_of(crypto::random_array<32>());
  sessions::NearbyConsentRegistry consents;
  sessions::SessionId sid = crypto::random_array<16>();
  wires::SessionHello hello;
  boost::asio::io_context io;
  std::optional<Status> got;

  Rig() {
    // The record is the reference for the hello built further down: the ephemeral key, fingerprint
    // and signature there must all agree with it, or the checks fail before the point a test is
    // after.
    NearbyPeerRecord r;
    r.peer_device_id = std::string(64, 'b');
    r.peer_device_pub = sender.public_key;
    r.peer_eph_pub = crypto::random_array<32>();
    r.peer_tls_fp = crypto::random_array<32>();
    r.pairing_key = crypto::SecretBytes::copy_of(crypto::random_array<32>());
    host->peer_record = std::move(r);
    host->seal_context = std::make_shared<control_seal::ControlSealState>(seal_key.clone(), 0);
    host->seal_salt = wires::ControlMessage{wires::SealSalt{wires::SealSaltAdv{std::string(32, '0'), std::nullopt, std::nullopt}}};
    // A registry but no listener: the card exists just as an entry that a test can count and
    // reject. The 60 s limit is never reached, as no test here moves the clock.
    host->consent = NearbyConsentPort{&consents, nullptr, nullptr, std::chrono::milliseconds(60'000)};
    receiver->registries = std::make_shared<sessions::ReceiverRegistries>(host->steps);
    receiver->data = std::make_shared<NoDataPlane>();
    receiver->clock = &host->steps;
    receiver->own_tls_fingerprint = crypto::hex_lower(crypto::random_array<32>());
    receiver->own_signing_key = own.seed.clone();
    const auto& rec = *host->peer_record;
    hello.session_id = crypto::hex_lower(sid);
    hello.eph_pub = crypto::base64url_encode(rec.peer_eph_pub);
    hello.tls_cert_fp = crypto::hex_lower(rec.peer_tls_fp);
    // Signed over the same transcript the receiver rebuilds from the hello: session id, ephemeral
    // key, fingerprint.
    hello.eph_sig = crypto::base64url_encode(crypto::ed25519_sign(
        sessions::session_bind_transcript(sid, rec.peer_eph_pub, rec.peer_tls_fp), sender.seed.key()));
    // Present but empty, so the offer needs zero bytes and the free-space check is passed without
    // a look at the disk.
    hello.files = std::vector<wires::NearbyFileDesc>{};
    hello.compat = 2;
  }
  void start() {
    // The hello is copied here, so bending it afterwards has no effect on the running coroutine.
    qv::testing::spawn_awaitable(io, recv_session(hello, std::nullopt, host, receiver, line), got);
    io.restart();
    io.poll();
  }
  // The answers the sender would open, in order.
  std::vector<wires::SessionAck> acks() const {
    // A new state on each call, so the line's messages are opened from the first one every time.
    // It takes 1 where the receiver's state takes 0, standing for the other end of the pair.
    control_seal::ControlSealState peer(seal_key.clone(), 1);
    std::vector<wires::SessionAck> out;
    for (const auto& m : line->sent()) {
      // The seal-salt advert travels in clear and is passed over.
      if (!std::holds_alternative<wires::Sealed>(m)) continue;
      auto opened = control::open_sealed_control_message(peer, m);
      EXPECT_TRUE(opened) << opened.error().text;
      if (opened && std::holds_alternative<wires::SessionAck>(*opened)) out.push_back(std::get<wires::SessionAck>(*opened));
    }
    return out;
  }
};

// Each case breaks one thing in a good hello and expects the error of that very check, which also
// fixes the order: a changed fingerprint spoils the signature too, yet the fingerprint error is
// the one reported.
TEST(NearbyRecvSession, RefusesAFlawedHelloBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> bend;
    QvError error;
  };
  // Lengths are missed by one: 31 of 32 digits for the session id, 31 of 32 bytes for the key, 63
  // of 64 for the fingerprint and the signature.
  const std::vector<Case> cases = {
      {"a session id of 31 digits", [](Rig& r) { r.hello.session_id.pop_back(); }, QvError(ErrorKind::Protocol, "bad session id")},
      {"an ephPub of 31 bytes", [](Rig& r) { r.hello.eph_pub = crypto::base64url_encode(crypto::ByteArray<31>{}); },
       QvError(ErrorKind::Protocol, "bad eph_pub in nearby hello")},
      {"a tlsCertFp of 63 digits", [](Rig& r) { r.hello.tls_cert_fp.pop_back(); },
       QvError(ErrorKind::Protocol, "bad tlsCertFp in nearby hello")},
      {"an ephSig of 63 bytes", [](Rig& r) { r.hello.eph_sig = crypto::base64url_encode(crypto::ByteArray<63>{}); },
       QvError(ErrorKind::Protocol, "bad eph_sig in nearby hello")},
      {"a peer with no record", [](Rig& r) { r.host->peer_record.reset(); },
       QvError(ErrorKind::Protocol, "certless session-hello from an unpaired peer (no completed pairing record)")},
      {"another fingerprint than the pinned one",
       [](Rig& r) { r.hello.tls_cert_fp = crypto::hex_lower(crypto::random_array<32>()); },
       QvError(ErrorKind::Protocol, "hello tls_cert_fp != pairing-pinned fp (B-N.8)")},
      {"the pairing's ephemeral key signed by someone else",
       [](Rig& r) {
         // Everything but the signing key is right, as it would be for someone who had merely seen
         // the ephemeral key on a network.
         const auto other = crypto::generate_ed25519_keypair();
         const auto& rec = *r.host->peer_record;
         r.hello.eph_sig = crypto::base64url_encode(crypto::ed25519_sign(
             sessions::session_bind_transcript(r.sid, rec.peer_eph_pub, rec.peer_tls_fp), other.seed.key()));
       },
       QvError(ErrorKind::VerificationFailed, "session-hello eph_sig verification failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.bend(r);
    r.start();
    ASSERT_TRUE(r.got);
    ASSERT_FALSE(*r.got);
    // Compares the error as a whole, so a right text under the wrong kind fails as well.
    EXPECT_EQ(r.got->error(), c.error);
    EXPECT_TRUE(r.line->sent().empty());
    // No card may have been opened either: the user is not asked about a hello that failed its
    // checks.
    EXPECT_EQ(r.consents.size(), 0u);
  }
}

// Stops at the card, rejects it and lets the coroutine finish. A no must reach the sender as an
// ordinary sealed answer, and the call itself must succeed.
TEST(NearbyRecvSession, ADeclinedCardIsOneSealedAckWithAcceptFalse) {
  Rig r;
  r.start();
  // The seal-salt leads before the user is asked, so the sender's wait for it
  // is not the user's.
  ASSERT_EQ(r.line->sent().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wires::SealSalt>(r.line->sent()[0]));
  // The row is armed while the user decides, so the peer already counts as busy.
  EXPECT_EQ(r.host->table.snapshot().at(0).second.state, sm::PeerTransferState::AwaitingConsent);
  ASSERT_TRUE(sessions::reject_nearby_incoming(r.consents, r.hello.session_id));
  // Rejecting only settles the card; the coroutine writes its answer when it is polled again.
  r.io.restart();
  r.io.poll();
  ASSERT_TRUE(r.got);
  EXPECT_TRUE(*r.got) << r.got->error().text;
  const auto acks = r.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_FALSE(acks[0].accept);
  // The clear advert and the sealed answer, nothing else.
  EXPECT_EQ(r.line->sent().size(), 2u);
  // The row guard went with the coroutine, so the peer is free for its next transfer.
  EXPECT_TRUE(r.host->table.snapshot().empty());
}

// For an own device start() alone carries the session past the answer, with no entry in the
// consent registry at any point.
TEST(NearbyRecvSession, AnOwnDeviceIsAcceptedWithoutACard) {
  Rig r;
  // Set before the start, as the class is read once, ahead of arming the row.
  r.host->device_class = kDeviceClassOwn;
  qv::testing::LogCapture logs;
  r.start();
  EXPECT_EQ(logs.count("own device on the pairing-record lane: accepted without a card"), 1u);
  EXPECT_EQ(r.consents.size(), 0u);
  const auto acks = r.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].accept);
  // Signed by this device over its own fresh key and fingerprint.
  auto eph = sessions::decode_b64_32(acks[0].eph_pub);
  auto sig = sessions::decode_b64url_sig64(acks[0].eph_sig);
  auto fp = sessions::decode_hex_key32(acks[0].tls_cert_fp);
  ASSERT_TRUE(eph && sig && fp);
  // Uses the public half of the key the receiver was given, and the fingerprint from the answer
  // itself, so the answer is checked the way a sender could check it.
  EXPECT_TRUE(crypto::ed25519_verify_strict(r.own.public_key, sessions::session_bind_transcript(r.sid, *eph, *fp), *sig));
  // The row went straight to a running transfer; the control loop holds it.
  ASSERT_EQ(r.host->table.snapshot().size(), 1u);
  EXPECT_EQ(r.host->table.snapshot().at(0).second.state, sm::PeerTransferState::Active);
}

}  // namespace detail_nearby_recv_session_test
}  // namespace qv::nearby
