/*
 * Plays the nearby hello exchange in memory: which receiver answers are refused and with which
 * exact error, how a sealed send treats an answer in the clear, and what the sender's own hello
 * carries. Receiver holds one device key, TLS fingerprint and session id and signs answers over
 * them; the first test damages such an answer in one way per case and hands it to
 * check_nearby_ack. The other two tests put a FakeControlTransport where the peer's line would be
 * and read back what was sent on it.
 */
#include "core/services/sessions/sender/nearby_send_open.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/x25519.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/sessions/sender/send_start.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"

namespace qv::sessions {
namespace detail_nearby_send_open_test {

// The receiver's answer as a well-behaved receiver signs it.
struct Receiver {
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  crypto::ByteArray<32> tls_fp = crypto::random_array<32>();
  SessionId sid = crypto::random_array<16>();

  // Each call makes a new ephemeral key, so two answers of one Receiver differ in eph_pub and
  // eph_sig while the session id, fingerprint and device key stay the same. The signature is made
  // over the byte arrays, not over the hex and base64url text the message carries.
  wires::SessionAck ack(bool accept = true) const {
    auto eph = crypto::generate_x25519_keypair();
    const auto sig = crypto::ed25519_sign(session_bind_transcript(sid, eph.public_key, tls_fp), device.seed.key());
    return wires::SessionAck{crypto::hex_lower(sid), "", crypto::base64url_encode(eph.public_key), accept,
                             crypto::hex_lower(tls_fp), crypto::base64url_encode(sig), std::nullopt};
  }
};

TEST(NearbyAckChecks, RefusesEveryFlawInOrder) {
  const Receiver rx;
  const auto other = crypto::generate_ed25519_keypair();
  struct Case {
    const char* name;
    // A function, so the answer is built, and its flaw put in, when the loop reaches the case.
    std::function<wires::ControlMessage()> reply;
    QvError error;
  };
  const std::vector<Case> cases = {
      {"another type", [] { return wires::ControlMessage{wires::UnknownPeer{""}}; },
       QvError(ErrorKind::Protocol, "expected nearby session-ack")},
      {"a decline (its fields unchecked)",
       [&] {
         auto a = rx.ack(false);
         // An accepting answer with an empty signature would be refused for it. Getting the
         // decline's error instead shows that accept is read first.
         a.eph_sig = "";
         return wires::ControlMessage{a};
       },
       QvError(ErrorKind::Transport, "the transfer was declined: Peer")},
      {"a refusal for want of space, with its figures",
       [&] {
         auto a = rx.ack(false);
         // The figures are bytes in steps of 1024: 3 << 30 is 3 x 1024^3 and prints as 3.0 GB, 200
         // << 20 is 200 x 1024^2 and prints as 200 MB. The kind is Io, so send_was_declined is
         // false for it.
         a.reject = wires::SessionReject{"not-enough-space", std::nullopt, 3ull << 30, 200ull << 20};
         return wires::ControlMessage{a};
       },
       QvError(ErrorKind::Io, "not enough space on the receiving device: 3.0 GB needed, 200 MB free")},
      {"another refusal reads as a decline",
       [&] {
         auto a = rx.ack(false);
         a.reject = wires::SessionReject{"tier-mismatch", std::nullopt};
         return wires::ControlMessage{a};
       },
       QvError(ErrorKind::Transport, "the transfer was declined: Peer")},
      {"eph_pub of 31 bytes",
       [&] {
         auto a = rx.ack();
         // The text still decodes, but to 31 bytes. The old signature no longer fits this key
         // either, so the error also shows that the field's shape is checked before the signature.
         a.eph_pub = crypto::base64url_encode(crypto::ByteArray<31>{});
         return wires::ControlMessage{a};
       },
       QvError(ErrorKind::Protocol, "bad nearby ack eph_pub")},
      {"a fingerprint of 63 hex digits",
       [&] {
         auto a = rx.ack();
         a.tls_cert_fp.pop_back();
         return wires::ControlMessage{a};
       },
       QvError(ErrorKind::Protocol, "bad nearby ack tlsCertFp")},
      {"a signature of 63 bytes",
       [&] {
         auto a = rx.ack();
         a.eph_sig = crypto::base64url_encode(crypto::ByteArray<63>{});
         return wires::ControlMessage{a};
       },
       QvError(ErrorKind::Protocol, "bad nearby ack eph_sig")},
      {"signed by another device",
       [&] {
         auto a = rx.ack();
         auto eph = crypto::generate_x25519_keypair();
         // The key and its signature are replaced together, since ack() keeps its ephemeral key to
         // itself. The transcript then matches the message and only the signing key is wrong.
         a.eph_pub = crypto::base64url_encode(eph.public_key);
         a.eph_sig = crypto::base64url_encode(
             crypto::ed25519_sign(session_bind_transcript(rx.sid, eph.public_key, rx.tls_fp), other.seed.key()));
         return wires::ControlMessage{a};
       },
       QvError(ErrorKind::VerificationFailed, "session-hello eph_sig verification failed")},
      {"signed for another session",
       [&] {
         // Its session id is a fresh random one. The device key and the fingerprint are copied
         // over, so the signature is valid in itself but covers another session than the one
         // checked.
         Receiver elsewhere;
         elsewhere.device = crypto::ed25519_keypair_from_secret(rx.device.seed.key());
         elsewhere.tls_fp = rx.tls_fp;
         return wires::ControlMessage{elsewhere.ack()};
       },
       QvError(ErrorKind::VerificationFailed, "session-hello eph_sig verification failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_nearby_ack(c.reply(), rx.sid, rx.device.public_key);
    ASSERT_FALSE(got);
    // Kind and text are compared together, so a case refused by the wrong check fails here.
    EXPECT_EQ(got.error(), c.error);
  }
  auto good = check_nearby_ack(wires::ControlMessage{rx.ack()}, rx.sid, rx.device.public_key);
  ASSERT_TRUE(good) << good.error().text;
  // An accepted answer yields the peer's fingerprint as lower-case hex, the form in which a data
  // path is later pinned to it.
  EXPECT_EQ(*good, crypto::hex_lower(rx.tls_fp));
}

TEST(NearbyAwaitAck, ASealedSendRefusesAReceiverThatAnswersInTheClear) {
  const Receiver rx;
  boost::asio::io_context io;
  auto line = std::make_shared<qv::testing::FakeControlTransport>();
  // The first test shows that such an answer passes check_nearby_ack, so here only the missing
  // seal can be the reason for the refusal.
  line->push(wires::ControlMessage{rx.ack()});
  bool seal_asked = false;
  NearbySealStep seal = [&](const guidance::PeerSealSalt&) -> Result<std::shared_ptr<control_seal::ControlSealState>> {
    seal_asked = true;
    return fail(ErrorKind::Internal, "unreached");
  };
  auto got = qv::testing::run_awaitable(
      io, nearby_await_ack(line, seal, rx.sid, crypto::SecretBytes::copy_of(crypto::random_array<32>()),
                           rx.device.public_key, SessionTimeouts{}));
  // Two layers: the outer one says whether the awaitable finished, the inner one is its result.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(got->error().text.starts_with("nearby seal downgrade blocked (W2-8): ")) << got->error().text;
  EXPECT_FALSE(seal_asked);
  // The refusal is silent: nothing goes back over the line that was not sealed.
  EXPECT_TRUE(line->sent().empty());
}

TEST(NearbySendBlocking, TheHelloIsCertlessAndSignedByTheNearbyKey) {
  SendCore core;
  core.runtime = *SafeRuntime::create();
  const auto own = crypto::generate_ed25519_keypair();
  const auto fp = crypto::random_array<32>();
  const auto make = [&](std::string fp_text) {
    NearbySendContext c;
    c.session_id = crypto::random_array<16>();
    c.control = std::make_shared<qv::testing::FakeControlTransport>();
    c.own_eph_pub = crypto::random_array<32>();
    c.shared_secret = crypto::SecretBytes::copy_of(crypto::random_array<32>());
    c.signing_key = own.seed.clone();
    c.own_tls_fingerprint = std::move(fp_text);
    return c;
  };
  // Dropping the first digit leaves 63 hex digits, which cannot decode to 32 bytes. This is the
  // sender's own value, hence the Internal kind.
  NearbySendContext bad = make(crypto::hex_lower(fp).substr(1));
  auto refused = nearby_send_blocking(core, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), QvError(ErrorKind::Internal, "sender tlsCertFp not 32 bytes"));

  NearbySendContext c = make(crypto::hex_lower(fp));
  auto line = std::static_pointer_cast<qv::testing::FakeControlTransport>(c.control);
  auto sent = nearby_send_blocking(core, c);
  ASSERT_TRUE(sent) << sent.error().text;
  const auto out = line->sent();
  // No answer was queued on the fake, yet the send succeeded: the call returns once the hello is
  // out.
  ASSERT_EQ(out.size(), 1u);
  const auto& hello = std::get<wires::SessionHello>(out[0]);
  EXPECT_EQ(hello.device_cert, "");
  EXPECT_EQ(hello.compat, 2u);
  EXPECT_FALSE(hello.kex);
  EXPECT_FALSE(hello.tier);
  EXPECT_FALSE(hello.transfer_id);
  auto sig = decode_b64url_sig64(hello.eph_sig);
  ASSERT_TRUE(sig);
  // The transcript is rebuilt from the context and the fingerprint's bytes, not from the message,
  // so a hello signed over other values fails even if its fields agree with each other.
  EXPECT_TRUE(crypto::ed25519_verify_strict(own.public_key, session_bind_transcript(c.session_id, c.own_eph_pub, fp), *sig));
  EXPECT_EQ(decode_b64_32(hello.eph_pub), c.own_eph_pub);
}

}  // namespace detail_nearby_send_open_test
}  // namespace qv::sessions
