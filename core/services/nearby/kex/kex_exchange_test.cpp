/*
 * Runs both halves of the certificate key exchange in one process, with fake wires in place of a
 * network and a hand-stepped clock in place of real time. InitiatorRig starts one initiator, which
 * sends its hello and waits; the cases then feed that hello to the real responder on a lane of its
 * own, and either carry its ack back by hand or bend one of the two messages first. The initiator
 * cases check which lines are skipped, which end the run and with what text. The responder cases
 * check both the returned error and the ack left on the lane. The last test joins the two sides
 * and passes sealed frames between rungs built from the derived key.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_responder.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/kex/kex_test_devices_internal.h"
#include "core/wires/control/control_kind.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::nearby {
namespace {

using kex_test::TestAccountKeys;
using qv::testing::FakeControlTransport;
using qv::testing::FakeTransportFlags;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One initiator run against a scripted peer: the real responder's answer to
// the hello, bent by the case, or whatever else the case sends.
struct InitiatorRig {
  // Both devices come from one account, so OwnAccountTrust accepts either of them; a stranger
  // needs a second TestAccountKeys.
  TestAccountKeys account;
  std::shared_ptr<KexCredentials> me = account.device("Laptop");
  std::shared_ptr<KexCredentials> peer = account.device("Desk");
  // The run holds a pointer to this clock, so the rig has to stay in place for as long as the run
  // is pending.
  qv::testing::SteppedClock clock;
  std::shared_ptr<FakeControlTransport> wire;
  boost::asio::io_context io;
  // Two layers: the optional stays empty while the run is still waiting, and the Result inside
  // tells success from failure. Tests check the outer one first, then the inner.
  std::optional<Result<KexOutcome>> got;
  sessions::SessionId sid = crypto::random_array<16>();

  explicit InitiatorRig(bool lan = true) : wire(std::make_shared<FakeControlTransport>(FakeTransportFlags{.lan = lan})) {}

  // Returns once the run can go no further without input, which is after the first hello went out
  // and the wait for an ack began. hello() and real_ack() read that hello, so they may be called
  // only after this.
  void start(KexTrust trust = KexTrust{OwnAccountTrust{}}) {
    KexInitiatorRequest r;
    r.wire = wire;
    r.credentials = me;
    r.session_id = sid;
    r.trust = std::move(trust);
    r.clock = &clock;
    qv::testing::spawn_awaitable(io, run_same_account_kex_initiator(std::move(r)), got);
    drive();
  }
  // poll() runs whatever is ready and returns without blocking. A context that ran out of work
  // counts as stopped and would run nothing more, so restart() has to come before each poll.
  void drive() {
    io.restart();
    io.poll();
  }
  std::size_t hellos() const { return wire->sent().size(); }
  wires::SessionHello hello() const { return std::get<wires::SessionHello>(wire->sent().front()); }
  // The responder's accepting ack to the hello (the peer trusts this account).
  wires::SessionAck real_ack(std::shared_ptr<KexCredentials> who = nullptr) {
    // The responder gets its own lane and its own io_context, so making the ack neither touches
    // the rig's wire nor moves the initiator on. The caller can bend the ack before pushing it.
    auto lane = std::make_shared<FakeControlTransport>();
    // A device of another account that trusts this one's account answers too.
    KexTrust trust = who ? KexTrust{FriendTrust{"ours", account.key.public_key}} : KexTrust{OwnAccountTrust{}};
    KexResponderRequest r{lane, who ? who : peer, sid, hello(), trust};
    boost::asio::io_context other;
    auto out = qv::testing::run_awaitable(other, same_account_kex_responder(std::move(r)));
    // This proves the responder accepted the untouched hello, so a later failure in a case comes
    // from what the case changed.
    EXPECT_TRUE(out && *out);
    return std::get<wires::SessionAck>(lane->sent().back());
  }
  void peer_sends(wires::ControlMessage m) {
    wire->push(std::move(m));
    drive();
  }
};

// An ack with accept false carries nothing but the session id and an optional reason. The
// responder tests also use it for the id they expect to find in a refusal.
wires::SessionAck refusal(const InitiatorRig& rig, std::optional<wires::SessionReject> reject) {
  return wires::SessionAck{crypto::hex_lower(rig.sid), "", "", false, "", "", std::move(reject)};
}

TEST(KexInitiator, SilenceRetransmitsThenFails) {
  // The lan flag picks the number of hellos: 3 on a LAN wire and 12 on others. With 2 s after
  // each, the run gives up at 6 s or 24 s on the stepped clock.
  for (const bool lan : {true, false}) {
    SCOPED_TRACE(lan);
    InitiatorRig rig(lan);
    rig.start();
    const std::size_t want = lan ? 3 : 12;
    // On each turn, 1999 ms pass without a new hello and one more millisecond ends the wait. After
    // the last hello that same millisecond ends the run instead, so the final hello gets its full
    // 2 s as well.
    for (std::size_t i = 1; i <= want; ++i) {
      ASSERT_EQ(rig.hellos(), i);
      rig.clock.advance(1'999);
      rig.drive();
      EXPECT_EQ(rig.hellos(), i);  // 2 s apart, not sooner
      rig.clock.advance(1);
      rig.drive();
    }
    ASSERT_TRUE(rig.got);
    ASSERT_FALSE(*rig.got);
    EXPECT_EQ(rig.got->error().kind, ErrorKind::Protocol);
    EXPECT_EQ(rig.got->error().text, "same-account KEX: no session-ack after hello retransmits (peer never subscribed)");
    EXPECT_EQ(rig.hellos(), want);
    // Every hello is the same one.
    for (const auto& m : rig.wire->sent()) EXPECT_EQ(m, rig.wire->sent().front());
  }
}

// Each case queues its lines behind the first hello and lets the run read them with the clock
// standing still, so no outcome here depends on a timeout. A case either completes with the peer's
// identity or fails with an exact kind and text.
TEST(KexInitiator, WhatTheAckCanSay) {
  struct Case {
    const char* name;
    // The lines the peer sends, built from the rig (its real ack at hand).
    std::function<std::vector<wires::ControlMessage>(InitiatorRig&)> script;
    KexTrust trust = KexTrust{OwnAccountTrust{}};
    ErrorKind kind = ErrorKind::Protocol;
    std::string text;  // empty: the exchange completes
  };
  const auto repeat = [](std::size_t n, wires::ControlMessage m) { return std::vector<wires::ControlMessage>(n, m); };
  // The real ack goes last, behind the noise, so a case passes only if the noise was skipped and
  // fails only if the noise itself ended the run.
  const auto with_ack = [](std::vector<wires::ControlMessage> before, wires::SessionAck ack) {
    before.push_back(wires::ControlMessage{std::move(ack)});
    return before;
  };
  // A session id is 16 bytes, so 32 hex digits; 32 times 'f' has the right shape but belongs to
  // another session. Its accept flag is true, which shows that the id is compared before anything
  // else in the ack counts.
  const wires::ControlMessage other_ack{wires::SessionAck{std::string(32, 'f'), "", "", true, "", "", std::nullopt}};
  // The payload need not open under any key, because the initiator counts sealed frames by their
  // kind and never looks inside.
  const wires::ControlMessage sealed{wires::Sealed{wires::SealedEnvelope{"AAAA"}}};
  const wires::ControlMessage salt{wires::SealSalt{wires::SealSaltAdv{std::string(32, '0'), std::nullopt, std::nullopt}}};
  const std::vector<Case> cases = {
      {"the real ack", [](InitiatorRig& r) { return std::vector<wires::ControlMessage>{r.real_ack()}; }},
      {"an ack whose id differs in letter case",
       [](InitiatorRig& r) {
         // The initiator compares ids without regard to letter case and builds the signed
         // transcript from its own session id, so upper-casing the text breaks neither the match
         // nor the signature.
         auto a = r.real_ack();
         a.session_id = upper(a.session_id);
         return std::vector<wires::ControlMessage>{a};
       }},
      {"eight acks of other sessions are skipped", [&](InitiatorRig& r) { return with_ack(repeat(8, other_ack), r.real_ack()); }},
      {"the ninth fails", [&](InitiatorRig& r) { return with_ack(repeat(9, other_ack), r.real_ack()); },
       KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol, ""},
      {"eight sealed frames are skipped", [&](InitiatorRig& r) { return with_ack(repeat(8, sealed), r.real_ack()); }},
      {"the ninth sealed frame fails", [&](InitiatorRig& r) { return with_ack(repeat(9, sealed), r.real_ack()); },
       KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol,
       "same-account KEX: peer wire is still serving a previous session (9 sealed frames, no session-ack)"},
      {"one leading seal-salt is skipped", [&](InitiatorRig& r) { return with_ack({salt}, r.real_ack()); }},
      {"a second seal-salt fails", [&](InitiatorRig& r) { return with_ack({salt, salt}, r.real_ack()); },
       KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol, "same-account KEX: expected session-ack, got seal-salt"},
      {"a refusal without detail",
       [](InitiatorRig& r) { return std::vector<wires::ControlMessage>{refusal(r, std::nullopt)}; },
       KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol,
       "same-account KEX: peer rejected same-account session (different account / cert invalid)"},
      {"a tier mismatch naming no tier",
       [](InitiatorRig& r) {
         // With the tier left empty, the error has to use the phrase "a lane it did not disclose"
         // where the tier's name would stand.
         return std::vector<wires::ControlMessage>{refusal(r, wires::SessionReject{"tier-mismatch", std::nullopt})};
       },
       KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol,
       "trust-lane mismatch: we opened the same-account lane, the receiver serves a lane it did not disclose"},
      {"a tier mismatch naming paired",
       [](InitiatorRig& r) {
         // The named tier is what the receiver serves, and its JSON name ends up at the end of the
         // error text.
         return std::vector<wires::ControlMessage>{refusal(r, wires::SessionReject{"tier-mismatch", wires::PeerTier::Paired})};
       },
       KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol,
       "trust-lane mismatch: we opened the same-account lane, the receiver serves paired"},
      {"no responder on the lane",
       [](InitiatorRig& r) {
         // This reason has an error of its own, so the caller can tell a peer that lacks the
         // exchange from one that refused the certificate.
         return std::vector<wires::ControlMessage>{refusal(r, wires::SessionReject{"kex-lane-unsupported", std::nullopt})};
       },
       KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol, "peer has no cert-KEX responder on this rung"},
      {"bad eph_pub", [](InitiatorRig& r) {
         // A 32-byte key takes 43 base64url characters without padding. The added '=' gives the
         // padded spelling of the same key, which the decoder is expected to refuse.
         auto a = r.real_ack();
         a.eph_pub += "=";
         return std::vector<wires::ControlMessage>{a};
       }, KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol, "same-account KEX: bad ack eph_pub"},
      {"bad tlsCertFp", [](InitiatorRig& r) {
         // One hex digit less leaves 63 of 64, so the fingerprint no longer gives 32 bytes and
         // fails before any signature is checked.
         auto a = r.real_ack();
         a.tls_cert_fp.pop_back();
         return std::vector<wires::ControlMessage>{a};
       }, KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol, "same-account KEX: bad ack tlsCertFp"},
      {"bad eph_sig", [](InitiatorRig& r) {
         // Dropping four base64url characters removes three bytes, so 61 of the 64 signature bytes
         // remain. The length is refused as "bad ack eph_sig", apart from a signature of the right
         // size that does not verify.
         auto a = r.real_ack();
         a.eph_sig = a.eph_sig.substr(4);
         return std::vector<wires::ControlMessage>{a};
       }, KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol, "same-account KEX: bad ack eph_sig"},
      {"signed over the hello sender's fingerprint", [](InitiatorRig& r) {
         // The replacement is a well-formed fingerprint, so it decodes, but it changes the
         // transcript the signature is checked against. This shows that the ack's signature covers
         // the fingerprint.
         auto a = r.real_ack();
         a.tls_cert_fp = r.me->tls_fingerprint_hex;
         return std::vector<wires::ControlMessage>{a};
       }, KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol, "same-account KEX: ack eph_sig verification failed"},
      {"a device of another account", [](InitiatorRig& r) {
         // The stranger's responder trusts our account as a friend and so accepts the hello and
         // signs properly. The initiator still refuses, because under OwnAccountTrust the
         // certificate must come from its own account.
         TestAccountKeys other;
         return std::vector<wires::ControlMessage>{r.real_ack(other.device("Stranger"))};
       }, KexTrust{OwnAccountTrust{}}, ErrorKind::CertInvalid, "cert aid does not match expected account pubkey"},
      {"another message", [](InitiatorRig& r) {
         // A line of any other kind is not skipped, not even once; it ends the run and its tag
         // appears in the text.
         return std::vector<wires::ControlMessage>{wires::Candidates{crypto::hex_lower(r.sid), {}, std::nullopt}};
       }, KexTrust{OwnAccountTrust{}}, ErrorKind::Protocol, "same-account KEX: expected session-ack, got candidates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitiatorRig rig;
    rig.start(c.trust);
    // The scripts build their ack from the hello, so exactly one must be on the wire before they
    // run.
    ASSERT_EQ(rig.hellos(), 1u);
    for (auto& m : c.script(rig)) rig.wire->push(std::move(m));
    rig.drive();
    ASSERT_TRUE(rig.got);
    // This error quotes the rig's random session id, so its text cannot stand in the table and is
    // built below. The case is picked out by name; under another name its empty text would be
    // taken for success.
    const bool ninth_ack = std::string(c.name) == "the ninth fails";
    if (c.text.empty() && !ninth_ack) {
      ASSERT_TRUE(*rig.got) << rig.got->error().text;
      EXPECT_EQ((*rig.got)->peer_device_key, rig.peer->device_public);
      EXPECT_EQ((*rig.got)->peer_name, "Desk");
      EXPECT_EQ(rig.hellos(), 1u);  // skipped lines never resend
      continue;
    }
    ASSERT_FALSE(*rig.got);
    EXPECT_EQ(rig.got->error().kind, c.kind);
    if (ninth_ack) {
      EXPECT_EQ(rig.got->error().text, "same-account KEX: peer kept answering with a session-ack for another session id (last " +
                                           std::string(32, 'f') + ", ours " + crypto::hex_lower(rig.sid) + ")");
    } else {
      EXPECT_EQ(rig.got->error().text, c.text);
    }
  }
}

// An unverified path leaves only the account's backing open. The signature on the ephemeral key is
// still checked against the device key in the certificate, and the envelope is handed on in kept.
TEST(KexInitiator, AnUnverifiedCertificateStillCompletesWithTheEnvelopeKept) {
  InitiatorRig rig;
  KexTrust keys = AccountKeysTrust{};  // no key: nothing verifies
  rig.start(keys);
  rig.peer_sends(rig.real_ack());
  ASSERT_TRUE(rig.got && *rig.got);
  EXPECT_EQ((*rig.got)->trust_path, CertTrustPath::Unverified);
  ASSERT_TRUE((*rig.got)->kept);
  EXPECT_EQ(*(*rig.got)->kept, rig.peer->self_cert);
}

// The responder on a lane, fed a hello the case bends.
struct ResponderCase {
  const char* name;
  std::function<void(wires::SessionHello&, InitiatorRig&)> bend;
  std::string error;  // empty: success
  bool refusal_sent = true;
};

// The hello is made by a real initiator, bent, and given to a responder on a fresh lane. Accepted
// or refused, exactly one ack must be sent.
TEST(KexResponder, WhatTheHelloCanSay) {
  const std::vector<ResponderCase> cases = {
      {"upper-case fingerprint passes and is kept as sent",
       [](wires::SessionHello& h, InitiatorRig&) { h.tls_cert_fp = upper(h.tls_cert_fp); }, ""},
      {"signed over another session id",
       [](wires::SessionHello& h, InitiatorRig& r) {
         // Lane and hello agree on the new id, so a plain comparison of ids would find nothing.
         // Only the signature, made over the old id, gives the change away.
         r.sid = crypto::random_array<16>();  // the lane's session differs from the signed one
         h.session_id = crypto::hex_lower(r.sid);
       },
       "eph_sig verification failed"},
      {"a device of another account",
       [](wires::SessionHello& h, InitiatorRig&) {
         // The certificate is swapped for a valid one of another account while the rest of the
         // hello stays, so the account check is what refuses it.
         TestAccountKeys other;
         h.device_cert = identity::encode_cert_envelope(other.device("X")->self_cert);
       },
       "cert aid does not match expected account pubkey"},
      {"a padded eph_pub", [](wires::SessionHello& h, InitiatorRig&) { h.eph_pub += "="; }, "bad eph_pub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitiatorRig rig;
    rig.start();
    wires::SessionHello hello = rig.hello();
    c.bend(hello, rig);
    auto lane = std::make_shared<FakeControlTransport>();
    boost::asio::io_context io;
    auto out = qv::testing::run_awaitable(
        io, same_account_kex_responder(KexResponderRequest{lane, rig.peer, rig.sid, hello, KexTrust{OwnAccountTrust{}}}));
    // The first check says that the responder finished; success or refusal is looked at per case
    // below.
    ASSERT_TRUE(out);
    ASSERT_EQ(lane->sent().size(), 1u);
    const auto ack = std::get<wires::SessionAck>(lane->sent()[0]);
    if (c.error.empty()) {
      ASSERT_TRUE(*out) << out->error().text;
      // The fingerprint is compared with the bent hello, so the upper-case spelling must come out
      // unchanged and not be normalised.
      EXPECT_EQ((*out)->peer_tls_fingerprint, hello.tls_cert_fp);
      EXPECT_TRUE(ack.accept);
      // The ack must be unpadded, since the decoders on the other side refuse a trailing '='.
      EXPECT_EQ(ack.eph_pub.find('='), std::string::npos);
      EXPECT_EQ(ack.eph_sig.find('='), std::string::npos);
      continue;
    }
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().text, c.error);
    const auto want = refusal(rig, std::nullopt);
    // The refusal names the lane's session. In the case that replaces rig.sid, this is the new id
    // and not the one the hello was signed for.
    EXPECT_EQ(ack.session_id, want.session_id);
    EXPECT_FALSE(ack.accept);
    // Joining the four strings and comparing with "" proves in one step that each of them is
    // empty.
    EXPECT_EQ(ack.device_cert + ack.eph_pub + ack.tls_cert_fp + ack.eph_sig, "");
    // The caller learns the exact cause from the returned error, while the peer is told only that
    // it was refused.
    EXPECT_FALSE(ack.reject);
  }
}

// The hello is good and the fault is local: making the responder's own ephemeral key fails on the
// three-digit fingerprint. That return comes before any send, so the peer gets no ack, not even a
// refusal.
TEST(KexResponder, OwnFingerprintUnusableSendsNothing) {
  InitiatorRig rig;
  rig.start();
  auto broken = rig.account.device("Desk");
  broken->tls_fingerprint_hex = "abc";
  auto lane = std::make_shared<FakeControlTransport>();
  boost::asio::io_context io;
  auto out = qv::testing::run_awaitable(
      io, same_account_kex_responder(KexResponderRequest{lane, broken, rig.sid, rig.hello(), KexTrust{OwnAccountTrust{}}}));
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().text, "same-account KEX: our tlsCertFp not 32 bytes");
  EXPECT_TRUE(lane->sent().empty());
}

// A hello that names no tier is not a mismatch. When there is one, the reject carries the tier
// served and not the tier asked for: Friend against SameAccount gives SameAccount.
TEST(KexResponder, TierMismatchReject) {
  using wires::PeerTier;
  EXPECT_EQ(tier_mismatch_reject(std::nullopt, PeerTier::SameAccount), std::nullopt);
  EXPECT_EQ(tier_mismatch_reject(PeerTier::SameAccount, PeerTier::SameAccount), std::nullopt);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(tier_mismatch_reject(PeerTier::Friend, PeerTier::SameAccount),
            (wires::SessionReject{"tier-mismatch", PeerTier::SameAccount}));
  EXPECT_EQ(optional_tier_name(std::nullopt), std::nullopt);
  EXPECT_EQ(optional_tier_name(PeerTier::Paired), "paired");
  EXPECT_EQ(lane_tier_name(true), "friend");
}

TEST(KexExchange, BothSidesDeriveTheSameKeyAndSealOneAnother) {
  InitiatorRig rig;
  rig.start();
  auto lane = std::make_shared<FakeControlTransport>();
  boost::asio::io_context io;
  auto resp = qv::testing::run_awaitable(
      io, same_account_kex_responder(KexResponderRequest{lane, rig.peer, rig.sid, rig.hello(), KexTrust{OwnAccountTrust{}}}));
  ASSERT_TRUE(resp && *resp);
  // Only now does the ack reach the waiting initiator, which completes during this call.
  rig.peer_sends(lane->sent().back());
  ASSERT_TRUE(rig.got && *rig.got);
  const KexOutcome& mine = **rig.got;
  // Each side passes its own device key first when it derives the session key, so this equality
  // also shows that the order of the two keys does not change the result.
  EXPECT_TRUE(mine.session_key == (*resp)->session_key);
  EXPECT_EQ(mine.session_key.view().size(), 32u);
  EXPECT_EQ((*resp)->peer_device_key, rig.me->device_public);

  // Each end's rung opens what the other sealed; one flipped bit ends the line.
  auto a_line = std::make_shared<FakeControlTransport>();
  auto b_line = std::make_shared<FakeControlTransport>();
  // Each rung takes its own device key first and the peer's second, so the two calls list them in
  // opposite order.
  auto a = new_kex_rung(a_line, mine.session_key.key(), rig.me->device_public, rig.peer->device_public, rig.sid);
  auto b = new_kex_rung(b_line, (*resp)->session_key.key(), rig.peer->device_public, rig.me->device_public, rig.sid);
  ASSERT_TRUE(a && b);
  const wires::ControlMessage line{wires::Candidates{crypto::hex_lower(rig.sid), {}, std::nullopt}};
  ASSERT_TRUE(qv::testing::run_awaitable(io, (*a)->send(line)));
  auto frame = a_line->sent().back();
  ASSERT_EQ(wires::control_message_kind(frame), wires::ControlKind::Sealed);
  // The two lines are not connected; the test moves each frame across by hand, which is what lets
  // it alter the second one.
  b_line->push(frame);
  auto opened = qv::testing::run_awaitable(io, (*b)->recv());
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(**opened, line);

  // A fresh frame is sealed for the tampering, so the failure below cannot come from using the
  // first frame twice.
  ASSERT_TRUE(qv::testing::run_awaitable(io, (*a)->send(line)));
  auto tampered = std::get<wires::Sealed>(a_line->sent().back());
  auto bytes = crypto::base64url_decode(tampered.payload.frame).value();
  // The flip is made on the decoded bytes and encoded again, so the frame stays valid base64url
  // and only its sealed content is wrong.
  bytes[bytes.size() / 2] ^= 0x01;
  tampered.payload.frame = crypto::base64url_encode(bytes);
  b_line->push(wires::ControlMessage{tampered});
  auto broken = qv::testing::run_awaitable(io, (*b)->recv());
  ASSERT_TRUE(broken);
  ASSERT_FALSE(*broken);
  EXPECT_TRUE(broken->error().text.starts_with("kex rung: sealed frame did not open"));
  // A plaintext line of the session is refused too.
  b_line->push(line);
  auto plain = qv::testing::run_awaitable(io, (*b)->recv());
  ASSERT_TRUE(plain && !*plain);
  EXPECT_EQ(plain->error().text, "kex rung: plaintext 'candidates' on a sealed session line");
}

}  // namespace
}  // namespace qv::nearby
