/*
 * Drives admission over a scripted line with real keys, certificates and signatures. Receiver
 * holds one device's context, a clock moved by hand and a data plane that only records calls;
 * `admit` feeds it one opening line and returns the result with the messages sent back. An
 * accepted hello should arm and end a session, a refused one should leave the data plane
 * untouched. The last test skips the line and calls verify_hello_keys directly on hellos spoiled
 * one field at a time.
 */
#include "core/services/sessions/receiver/admission/receiver_admission.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/key_id.h"
#include "testing/fake_control_transport.h"
#include "testing/null_receive_listener.h"
#include "testing/manual_clock.h"
#include "testing/run_awaitable.h"

namespace qv::sessions {
namespace {

struct Account {
  crypto::Ed25519KeyPair key = crypto::generate_ed25519_keypair();
};

// One device of an account: its key, and the certificate the account signed.
struct Device {
  // The body runs after the member initializer has generated `key`, although `key` is declared
  // further down, so the certificate covers the device's real public key.
  Device(const Account& a, std::string name) {
    identity::CertBody body{1, a.key.public_key, key.public_key, std::move(name), "desktop", 1'700'000'000'000};
    cert = identity::sign_device_cert(body, a.key.seed.key());
  }
  std::string id() const { return identity::key_id_hex(key.public_key); }
  crypto::Ed25519KeyPair key = crypto::generate_ed25519_keypair();
  identity::SignedCertBody cert;
};

SessionId random_sid() {
  SessionId s;
  crypto::random_bytes(s);
  return s;
}

// A hello the device signs as the sender's side of the handshake.
wires::SessionHello hello_from(const Device& d, const SessionId& sid) {
  auto eph = crypto::generate_x25519_keypair();
  TlsFingerprint fp;
  fp.fill(0x33);
  // The device key signs exactly the three values that travel in the hello, so the result passes
  // verify_hello_keys until a test changes a field.
  const auto sig = crypto::ed25519_sign(session_bind_transcript(sid, eph.public_key, fp), d.key.seed.key());
  wires::SessionHello h;
  h.session_id = crypto::hex_lower(sid);
  h.device_cert = identity::encode_cert_envelope(d.cert);
  h.eph_pub = crypto::base64url_encode(eph.public_key);
  h.tls_cert_fp = crypto::hex_lower(fp);
  h.eph_sig = crypto::base64url_encode(sig);
  return h;
}

// Writes a short tag per arming or ending call, so a test can check both which calls came and in
// what order. The two queries find nothing and are not recorded.
class RecordingDataPlane final : public ReceiveDataPlane {
 public:
  void register_session(const transfer::SessionIdBytes&, const crypto::ByteArray<32>&) override { calls.push_back("eph"); }
  void set_transfer_key(const transfer::SessionIdBytes&, crypto::KeyView) override { calls.push_back("key"); }
  void set_session_owner(const transfer::SessionIdBytes&, std::string owner) override { calls.push_back("owner:" + owner); }
  void set_event_sink(const transfer::SessionIdBytes&, std::shared_ptr<ports::UploadSink> s) override {
    calls.push_back("sink");
    sink = std::move(s);
  }
  std::optional<crypto::SecretBytes> transfer_key(const transfer::SessionIdBytes&) const override { return std::nullopt; }
  std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes&,
                                                              const transfer::FileId&) const override {
    return std::nullopt;
  }
  void end_session(const transfer::SessionIdBytes&) override {
    calls.push_back("end");
    sink.reset();
  }
  void end_session_keeping_partials(const transfer::SessionIdBytes&) override {
    calls.push_back("end-keeping-partials");
    sink.reset();
  }
  std::vector<std::string> calls;
  std::shared_ptr<ports::UploadSink> sink;
};

// Member order matters: `account` comes before `me`, whose certificate it signs, and the pointers
// are built before the constructor body fills them in. The context keeps a raw pointer to `clock`,
// so it must not be used after the Receiver is gone.
struct Receiver {
  Receiver() : me(account, "Desk") {
    ctx->account_id = identity::key_id_hex(account.key.public_key);
    ctx->own_cert = me.cert;
    // Has to be 64 hex digits, or agree refuses with an internal error instead of building an ack.
    // Here 64 times 'e' decodes to 32 bytes of 0xee.
    ctx->own_tls_fingerprint = std::string(64, 'e');
    ctx->account_public_key = account.key.public_key;
    ctx->own_signing_key = me.key.seed.clone();
    ctx->own_device_public_key = me.key.public_key;
    ctx->revoked = std::make_shared<RevokedDevices>();
    ctx->registries = std::make_shared<ReceiverRegistries>(clock);
    ctx->data = data;
    ctx->download_dir = "/nowhere";
    ctx->listener = std::make_shared<qv::testing::NullReceiveListener>();
    ctx->clock = &clock;
  }
  // Admits one opening line; the line then closes.
  std::pair<Status, std::vector<wires::ControlMessage>> admit(wires::ControlMessage first) {
    auto line = std::make_shared<testing::FakeControlTransport>(testing::FakeTransportFlags{.lan = true});
    line->push(std::move(first));
    // The control loop reads this close after an accepted hello. It ends the receive, and the
    // sibling test shows that this counts as success.
    line->push(fail(ErrorKind::Transport, "control stream closed by peer"));
    boost::asio::io_context io;
    auto r = testing::run_awaitable(io, admit_incoming_hello(ctx, line));
    return {r.value_or(fail(ErrorKind::Internal, "did not finish")), line->sent()};
  }
  testing::ManualClock clock;
  Account account;
  Device me;
  std::shared_ptr<RecordingDataPlane> data = std::make_shared<RecordingDataPlane>();
  std::shared_ptr<AdmissionContext> ctx = std::make_shared<AdmissionContext>();
};

bool is_refusing_ack(const wires::ControlMessage& m) {
  auto* a = std::get_if<wires::SessionAck>(&m);
  return a && !a->accept && a->device_cert.empty() && a->eph_pub.empty() && a->tls_cert_fp.empty() && a->eph_sig.empty();
}

TEST(ReceiverAdmission, ASiblingIsAcceptedWithABoundAck) {
  Receiver rx;
  Device sibling(rx.account, "Laptop");
  const auto sid = random_sid();
  auto [result, sent] = rx.admit(hello_from(sibling, sid));
  EXPECT_TRUE(result) << result.error().text;
  ASSERT_EQ(sent.size(), 1u);
  auto* ack = std::get_if<wires::SessionAck>(&sent[0]);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accept);
  EXPECT_EQ(ack->session_id, crypto::hex_lower(sid));
  auto eph = decode_b64_32(ack->eph_pub);
  auto sig = decode_b64url_sig64(ack->eph_sig);
  auto fp = decode_hex_key32(ack->tls_cert_fp);
  ASSERT_TRUE(eph && sig && fp);
  // Makes the check a dialler can make: the transcript is rebuilt from the `sid` it sent and the
  // ack's own fields, and verifies only if the receiver's device key signed those values.
  EXPECT_TRUE(crypto::ed25519_verify_strict(rx.me.key.public_key, session_bind_transcript(sid, *eph, *fp), *sig));
  // The last entry shows that a line closed by the peer ends the session while keeping partial
  // files, not through `end_session`.
  EXPECT_EQ(rx.data->calls, (std::vector<std::string>{"eph", "key", "owner:" + sibling.id(), "sink",
                                                      "end-keeping-partials"}));
  EXPECT_EQ(rx.ctx->registries->session_count(), 0u);
}

TEST(ReceiverAdmission, RefusalTable) {
  Receiver rx;
  Account other;
  Device sibling(rx.account, "Laptop"), stranger(other, "Other"), revoked(rx.account, "Old phone");
  rx.ctx->revoked->add(revoked.id());
  const auto replayed = random_sid();
  // Admitted once so that its id is on record; the clock is not advanced in this test, so the
  // later hello falls inside the window. That hello has a new ephemeral key and signature, which
  // shows that a replay is judged by id alone.
  ASSERT_TRUE(rx.admit(hello_from(sibling, replayed)).first);
  auto bad_id = hello_from(sibling, random_sid());
  bad_id.session_id = "not-a-session-id";
  auto kex = hello_from(sibling, random_sid());
  // Together with the certificate and the tier below, this sends the hello to the key-exchange
  // branch, where no route is set.
  kex.kex = true;
  kex.tier = wires::PeerTier::SameAccount;
  auto certless = hello_from(sibling, random_sid());
  certless.device_cert.clear();

  struct Row {
    std::string name;
    wires::ControlMessage line;
    QvError error;
    enum { None, Refusing, KexLane } ack;
  };
  const std::vector<Row> rows = {
      {"replay", hello_from(sibling, replayed),
       QvError(ErrorKind::Protocol, "session-hello replay: session_id already seen within the C.1 TTL window"), Row::None},
      {"bad session id", bad_id, QvError(ErrorKind::Protocol, "bad session id"), Row::None},
      {"another account", hello_from(stranger, random_sid()),
       QvError(ErrorKind::CertInvalid, "cert aid does not match expected account pubkey"), Row::Refusing},
      {"revoked", hello_from(revoked, random_sid()), QvError(ErrorKind::VerificationFailed, "device revoked on this account"),
       Row::Refusing},
      {"kex without responder", kex, QvError(ErrorKind::Protocol, "no cert-KEX responder is armed on this receiver"),
       Row::KexLane},
      {"certless", certless, QvError(ErrorKind::Protocol, "certless session-hello but receiver is not Nearby-enabled"),
       Row::None},
      {"roster-sync", wires::RosterSync{}, QvError(ErrorKind::Protocol, "roster-sync refused on an unauthenticated control line"),
       Row::None},
      {"another kind", wires::Pause{std::string(32, 'a')}, QvError(ErrorKind::Protocol, "expected session-hello"), Row::None},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one receiver, so calls recorded earlier, at first those of the sibling
    // admitted above, must not count against a row.
    rx.data->calls.clear();
    auto [result, sent] = rx.admit(r.line);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.error);
    EXPECT_TRUE(rx.data->calls.empty());
    switch (r.ack) {
      case Row::None:
        EXPECT_TRUE(sent.empty());
        break;
      case Row::Refusing:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(is_refusing_ack(sent[0]));
        break;
      case Row::KexLane: {
        ASSERT_EQ(sent.size(), 1u);
        auto* a = std::get_if<wires::SessionAck>(&sent[0]);
        ASSERT_TRUE(a && a->reject);
        EXPECT_EQ(a->reject->reason, "kex-lane-unsupported");
        EXPECT_FALSE(a->reject->tier);
        EXPECT_EQ(a->session_id, kex.session_id);
        break;
      }
    }
  }
}

TEST(ReceiverAdmission, TheRotationWindow) {
  Receiver rx;
  const Account& old_account = rx.account;
  Device kept(old_account, "Kept"), removed(old_account, "Removed");
  // The account key rotated: this device now checks under the new key.
  Account rotated;
  rx.ctx->account_public_key = rotated.key.public_key;
  // The removed device is put in the kept list as well, so its refusal below must come from the
  // check on the removed key and not from a missing roster entry.
  rx.ctx->registries->open_transition_window(
      TransitionWindow{std::vector{kept.key.public_key, removed.key.public_key}, old_account.key.public_key,
                       removed.key.public_key, std::int64_t(rx.clock.mono_ms()) + 60'000});
  EXPECT_TRUE(rx.admit(hello_from(kept, random_sid())).first);
  auto r = rx.admit(hello_from(removed, random_sid()));
  ASSERT_FALSE(r.first);
  EXPECT_EQ(r.first.error(), QvError(ErrorKind::CertInvalid, "removed device cert rejected (transition window)"));
  rx.clock.advance(60'000);  // at the deadline
  // With 60,000 ms gone since the window opened, the time equals the deadline, which already
  // counts as past, so even the kept device gets the new key's error.
  r = rx.admit(hello_from(kept, random_sid()));
  ASSERT_FALSE(r.first);
  EXPECT_EQ(r.first.error(), QvError(ErrorKind::CertInvalid, "cert aid does not match expected account pubkey"));
  // Asks with a time 60 s before the window was opened, so the deadline alone would not rule it
  // out: no window comes back because the expired one was dropped.
  EXPECT_FALSE(rx.ctx->registries->current_transition_window(std::int64_t(rx.clock.mono_ms()) - 120'000));
}

TEST(HelloChecks, KeyFieldTable) {
  Account a;
  Device d(a, "Laptop");
  const auto cert = *identity::decode_cert_body(d.cert.body);
  auto base = hello_from(d, random_sid());
  struct Row {
    std::string name;
    std::function<void(wires::SessionHello&)> spoil;
    std::string error;
  };
  // The first four rows break the form of one field and stop at its decoding. The last keeps a
  // well-formed signature by the same device but over another id and ephemeral key, so only the
  // final verification can catch it.
  const std::vector<Row> rows = {
      {"padded eph", [](auto& h) { h.eph_pub += "="; }, "bad eph_pub"},
      {"short id", [](auto& h) { h.session_id.pop_back(); }, "bad session id"},
      {"short fp", [](auto& h) { h.tls_cert_fp.pop_back(); }, "bad tlsCertFp"},
      {"short sig", [](auto& h) { h.eph_sig.pop_back(); }, "bad eph_sig"},
      {"signed for another session", [&](auto& h) { h.eph_sig = hello_from(d, random_sid()).eph_sig; },
       "eph_sig verification failed"},
  };
  // Shows that the untouched hello passes, so each failure below comes from the row's own change.
  ASSERT_TRUE(verify_hello_keys(base, cert));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = base;
    r.spoil(h);
    auto v = verify_hello_keys(h, cert);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), QvError(ErrorKind::CertInvalid, r.error));
  }
}

}  // namespace
}  // namespace qv::sessions
