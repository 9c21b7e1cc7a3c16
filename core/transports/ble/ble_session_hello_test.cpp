/*
 * Drives `SessionHelloService` end to end with real keys and signatures, a manual clock and a
 * callback that collects the replies. The fixture plays both sides: `hello` builds a correctly
 * signed message from the sender's keys, and `answer` runs it through the service and blocks until
 * the status is known. Tests start from that valid hello, change one thing, and check the error
 * text along with what landed in `written`. Most ports read the fixture's members when called, so
 * a test can alter the pairing record or the ownership answer between two hellos.
 */
#include "core/transports/ble/ble_session_hello.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/x25519.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "testing/manual_clock.h"

namespace qv::ble {
namespace detail_ble_session_hello_test {

// A paired sender and this device's answer.
struct HelloFixture : ::testing::Test {
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  qv::testing::ManualClock clock;
  crypto::Ed25519KeyPair sender = crypto::generate_ed25519_keypair();
  crypto::X25519KeyPair sender_eph = crypto::generate_x25519_keypair();
  crypto::ByteArray<32> sender_fp = crypto::random_array<32>();
  crypto::Ed25519KeyPair me = crypto::generate_ed25519_keypair();
  crypto::ByteArray<32> my_fp = crypto::random_array<32>();
  bool own = true;
  // Read only inside `SetUp`, unlike `own`: a test that changes it must call `SetUp` again for the
  // port to appear.
  bool consent = false;
  std::optional<std::uint32_t> compat;
  std::vector<wires::ControlMessage> written;
  std::unique_ptr<SessionHelloService> service;

  void SetUp() override {
    SessionHelloPorts p;
    // Built afresh on each call from the current members, so replacing `sender_eph` also changes
    // the record the service sees.
    p.paired_peers = [this] { return std::vector<HelloPeer>{{sender.public_key, sender_eph.public_key, sender_fp}}; };
    p.own_device = [this](std::string_view) { return own; };
    // Storing 0 for a missing level keeps two cases apart: an empty `compat` means the port was
    // never called, 0 that the hello announced nothing.
    p.note_peer_compat = [this](std::string_view, std::optional<std::uint32_t> c) { compat = c.value_or(0); };
    if (consent) {
      // This listener always declines; acceptance is covered through the own-device path instead.
      p.consent = [](std::string, wires::SessionHello) -> boost::asio::awaitable<Result<bool>> { co_return false; };
    }
    p.signer = [this]() -> Result<std::pair<crypto::SecretBytes, crypto::ByteArray<32>>> {
      // The port hands over ownership of a secret, so it gives out a copy and `me` can still sign
      // and verify afterwards.
      return std::pair{crypto::SecretBytes::copy_of(me.seed.view()), my_fp};
    };
    // A new service also starts with an empty replay cache.
    service = std::make_unique<SessionHelloService>(std::move(p), clock);
  }
  wires::SessionHello hello(const crypto::ByteArray<16>& sid) const {
    wires::SessionHello h;
    h.session_id = crypto::hex_lower(sid);
    h.eph_pub = crypto::base64url_encode(sender_eph.public_key);
    h.tls_cert_fp = crypto::hex_lower(sender_fp);
    // Signs the same transcript the service rebuilds from the decoded fields, so changing the id,
    // key or fingerprint later without signing again breaks the signature.
    h.eph_sig = crypto::base64url_encode(
        crypto::ed25519_sign(sessions::session_bind_transcript(sid, sender_eph.public_key, sender_fp), sender.seed.key()));
    return h;
  }
  Status answer(wires::SessionHello h) {
    return runtime->block_on(service->on_session_hello(std::move(h), [this](const wires::ControlMessage& m) -> Status {
      written.push_back(m);
      return {};
    }));
  }
};

TEST_F(HelloFixture, AnOwnDeviceIsAnsweredWithASignedAckAndItsIdIsNotTakenTwice) {
  const auto sid = crypto::random_array<16>();
  auto h = hello(sid);
  h.compat = 7;
  ASSERT_TRUE(answer(h));
  EXPECT_EQ(compat, 7u);
  ASSERT_EQ(written.size(), 1u);
  const auto& ack = std::get<wires::SessionAck>(written[0]);
  EXPECT_TRUE(ack.accept);
  EXPECT_EQ(ack.session_id, crypto::hex_lower(sid));
  EXPECT_EQ(ack.tls_cert_fp, crypto::hex_lower(my_fp));
  EXPECT_TRUE(ack.device_cert.empty());
  auto eph = sessions::decode_b64_32(ack.eph_pub);
  auto sig = sessions::decode_b64url_sig64(ack.eph_sig);
  ASSERT_TRUE(eph && sig);
  // Verified with this device's public key over the ack's own ephemeral key, which proves that the
  // ack binds its key and `my_fp` to the sender's session id.
  EXPECT_TRUE(crypto::ed25519_verify_strict(me.public_key, sessions::session_bind_transcript(sid, *eph, my_fp), *sig));
  EXPECT_EQ(answer(hello(sid)).error().text, "session-hello replay: session_id already seen (C.1 replay cache)");
  // Past the window the id is new again.
  clock.advance(kHelloReplayWindowMs);
  // Exactly 300000 ms have passed since the first hello, and the window test is a strict
  // less-than, so this is the earliest moment the id is accepted. The refused repeat did not
  // extend the wait.
  EXPECT_TRUE(answer(hello(sid)));
}

TEST_F(HelloFixture, Refusals) {
  struct Case {
    const char* name;
    std::function<void(wires::SessionHello&)> change;
    std::string error;
  };
  // Each row breaks one field of a valid hello, so the checks before it pass and the expected text
  // shows which one stopped it. The two file rows keep a good signature, because the caps are
  // tested only after the peer is proven.
  const std::vector<Case> cases = {
      {"short session id", [](auto& h) { h.session_id = "00"; }, "bad session id"},
      {"a certificate", [](auto& h) { h.device_cert = "x"; }, "same-account session-hello over BLE is deferred (Plan 3b)"},
      {"padded ephPub", [](auto& h) { h.eph_pub += "="; }, "bad eph_pub in nearby hello"},
      {"short tlsCertFp", [](auto& h) { h.tls_cert_fp.pop_back(); }, "bad tlsCertFp in nearby hello"},
      {"short ephSig", [](auto& h) { h.eph_sig = h.eph_sig.substr(4); }, "bad eph_sig in nearby hello"},
      {"signed over another fingerprint", [this](auto& h) { h.tls_cert_fp = crypto::hex_lower(my_fp); },
       "session-hello eph_sig verification failed"},
      {"4097 files", [](auto& h) { h.files.emplace(4097); }, "too many offered files"},
      {"a 256-byte name",
       [](auto& h) {
         h.files.emplace(1);
         h.files->front().file_name = std::string(256, 'n');
       },
       "file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new session id: ids are recorded before the later checks, so a shared one
    // would turn the following cases into replay errors.
    auto h = hello(crypto::random_array<16>());
    c.change(h);
    auto s = answer(h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, c.error);
  }
  // None of these refusals writes to the link; only an unmatched ephemeral key earns an
  // "unknown-peer" reply.
  EXPECT_TRUE(written.empty());
  // 4096 files and a 255-byte name pass the caps.
  std::vector<wires::NearbyFileDesc> files(4096);
  files[0].file_name = std::string(255, 'n');
  EXPECT_TRUE(check_offered_files_caps(files));
}

TEST_F(HelloFixture, ThePinnedFingerprintAndAnUnpairedSender) {
  const auto sid = crypto::random_array<16>();
  auto h = hello(sid);
  const auto other_fp = crypto::random_array<32>();
  h.tls_cert_fp = crypto::hex_lower(other_fp);
  // Signed again over the other fingerprint, so the signature holds and only the comparison with
  // the pairing record can refuse it.
  h.eph_sig = crypto::base64url_encode(
      crypto::ed25519_sign(sessions::session_bind_transcript(sid, sender_eph.public_key, other_fp), sender.seed.key()));
  EXPECT_EQ(answer(h).error().text, "hello tls_cert_fp != pairing-pinned fp (B-N.8)");
  sender_eph = crypto::generate_x25519_keypair();
  const auto stranger = hello(crypto::random_array<16>());
  sender_eph.public_key = crypto::random_array<32>();  // the record keeps another key
  EXPECT_EQ(answer(stranger).error().text,
            "certless session-hello from an unpaired peer (no completed pairing record)");
  // One message for two refusals: the fingerprint mismatch wrote nothing, and the unpaired sender
  // got its own session id back.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::get<wires::UnknownPeer>(written[0]).session_id, stranger.session_id);
}

TEST_F(HelloFixture, AnotherDeviceNeedsTheConsentCard) {
  own = false;
  EXPECT_EQ(answer(hello(crypto::random_array<16>())).error().text,
            "no incoming Nearby consent listener registered (BLE session-hello)");
  consent = true;
  // Rebuilds the service with the consent port now set; `own` stays false, so the hello has to go
  // through it.
  SetUp();
  ASSERT_TRUE(answer(hello(crypto::random_array<16>())));  // declined: still answered
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(std::get<wires::SessionAck>(written[0]).accept);
}

}  // namespace detail_ble_session_hello_test
}  // namespace qv::ble
