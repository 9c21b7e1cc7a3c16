/*
 * Checks the certificate envelope's decoder, the fixed-size decoders, the trust rules for a peer's
 * certificate, the ephemeral key with its transfer key, and the replay window. Accounts and
 * devices get fresh random keys on each run, so the tests compare relations and error texts rather
 * than fixed key bytes. The replay test moves a manual clock instead of waiting.
 */
#include "core/services/nearby/key_material.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/key_id.h"
#include "testing/manual_clock.h"

namespace qv::nearby {
namespace detail_key_material_test {

struct Account {
  crypto::Ed25519KeyPair keys = crypto::generate_ed25519_keypair();
};

// Signs with the account's own seed and names its public key as aid, so the certificate verifies
// under `acct` and fails under another account.
identity::SignedCertBody cert_for(const Account& acct, const crypto::Ed25519PublicKey& device) {
  identity::CertBody body;
  body.aid = acct.keys.public_key;
  body.did = device;
  body.name = "laptop";
  body.type = "desktop";
  body.enrolled = 1'700'000'000'000;
  return identity::sign_device_cert(body, acct.keys.seed.key());
}

TEST(KeyMaterial, CertEnvelopeEdgeCases) {
  crypto::Bytes env68(68, 0);  // L = 0, an empty body and a signature
  auto ok = identity::decode_cert_envelope(crypto::base64url_encode(env68));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->body.empty());
  struct Case {
    std::string text;
    std::string error;
  };
  // The smallest envelope is 68 bytes: 4 for the length, 0 of body and 64 of signature. With 67
  // the fixed parts do not fit, with 69 one byte is left over that L = 0 does not account for, and
  // the last case shows that base64 padding is refused.
  for (const auto& c : {Case{crypto::base64url_encode(crypto::Bytes(67, 0)), "cert envelope too short"},
                        Case{crypto::base64url_encode(crypto::Bytes(69, 0)), "cert envelope length mismatch"},
                        Case{crypto::base64url_encode(env68) + "=", "cert not base64url"}}) {
    auto r = identity::decode_cert_envelope(c.text);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), QvError(ErrorKind::CertInvalid, c.error));
  }
}

TEST(KeyMaterial, FixedSizeDecodersAndTranscript) {
  // Upper-case hex is accepted; 63 digits are half a byte short and 66 digits make 33 bytes, one
  // too many.
  const std::string fp_upper(64, 'A');
  EXPECT_TRUE(sessions::decode_hex_key32(fp_upper));
  EXPECT_FALSE(sessions::decode_hex_key32(std::string(63, 'a')));
  EXPECT_FALSE(sessions::decode_hex_key32(std::string(66, 'a')));
  const sessions::SessionId sid{1};
  const crypto::X25519PublicKey eph{2};
  // The two differ in their first byte, so the transcripts must part exactly where the fingerprint
  // begins.
  const sessions::TlsFingerprint fa{3}, fb{4};
  const auto ta = sessions::session_bind_transcript(sid, eph, fa);
  const auto tb = sessions::session_bind_transcript(sid, eph, fb);
  // The fingerprint is the last 32 bytes: 76 bytes before it + 32 = 108. The first 76 must not
  // depend on it.
  EXPECT_EQ(ta.size(), 108u);
  EXPECT_TRUE(std::equal(ta.begin(), ta.begin() + 76, tb.begin()));
  EXPECT_FALSE(std::equal(ta.begin() + 76, ta.end(), tb.begin() + 76));
}

TEST(KeyMaterial, PeerCertificateTrustTable) {
  // The certificate is signed by `older`. `own` is the account doing the check and `other` a key
  // that does not match, so a row's result depends on where `older` stands in its trust.
  const Account own, older, other;
  const auto device = crypto::generate_ed25519_keypair().public_key;
  const auto cert = cert_for(older, device);
  const std::string device_id = identity::key_id_hex(device);
  struct Case {
    std::string name;
    KexTrust trust;
    // An empty value means the row expects an error, and `error` is then compared with its text;
    // otherwise `error` is not read.
    std::optional<CertTrustPath> want;  // none: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"own account key does not sign it", OwnAccountTrust{}, std::nullopt, "cert aid does not match expected account pubkey"},
      {"friend key", FriendTrust{"f", older.keys.public_key}, CertTrustPath::FirstKey, ""},
      {"second key of a list", AccountKeysTrust{{other.keys.public_key, older.keys.public_key}, {}}, CertTrustPath::LaterKey, ""},
      {"no key verifies: kept unverified", AccountKeysTrust{{other.keys.public_key}, {}}, CertTrustPath::Unverified, ""},
      {"empty list: kept unverified", AccountKeysTrust{{}, {}}, CertTrustPath::Unverified, ""},
      {"a removed device is refused even unverified", AccountKeysTrust{{}, {device_id}}, std::nullopt,
       "rotation-heal: a device this account removed is never admitted"},
      {"a removed device is refused when verified", AccountKeysTrust{{older.keys.public_key}, {device_id}}, std::nullopt,
       "rotation-heal: a device this account removed is never admitted"},
      {"first key only, no fallback", FirstAccountKeyTrust{{other.keys.public_key, older.keys.public_key}, {}},
       std::nullopt, "cert aid does not match expected account pubkey"},
      {"first key: no removed-device check", FirstAccountKeyTrust{{older.keys.public_key}, {device_id}},
       CertTrustPath::FirstKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_peer_cert(c.trust, own.keys.public_key, cert);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->path, *c.want);
    EXPECT_EQ(got->body.did, device);
    // The envelope must come back for Unverified and be absent for the two verified paths.
    EXPECT_EQ(got->kept.has_value(), *c.want == CertTrustPath::Unverified);
  }
  EXPECT_EQ(kex_trust_lane(FriendTrust{}), "friend");
  EXPECT_EQ(kex_trust_lane(AccountKeysTrust{}), "same-account");
}

TEST(KeyMaterial, EphemeralSignsItsTranscriptAndTransferKeysBindTheirValue) {
  const auto device = crypto::generate_ed25519_keypair();
  const sessions::SessionId sid{9};
  // Sets just the fingerprint and the seed, the two fields new_kex_ephemeral reads.
  KexCredentials creds{std::string(64, 'b'), device.seed.clone()};
  auto eph = new_kex_ephemeral(creds, sid);
  ASSERT_TRUE(eph);
  const sessions::TlsFingerprint fp = *sessions::decode_hex_key32(creds.tls_fingerprint_hex);
  // Rebuilds the transcript from public values, as a peer would, and verifies it with the device's
  // public key.
  EXPECT_TRUE(crypto::ed25519_verify_strict(device.public_key, sessions::session_bind_transcript(sid, eph->public_key, fp),
                                            eph->signature));
  // Leaves 63 hex digits, which no longer decode to 32 bytes.
  creds.tls_fingerprint_hex.pop_back();
  auto bad = new_kex_ephemeral(creds, sid);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), QvError(ErrorKind::Protocol, "our tlsCertFp not 32 bytes"));

  const crypto::ByteArray<32> shared{1}, bind_a{2}, bind_b{3};
  const auto k = derive_nearby_transfer_key(shared, sid, bind_a);
  EXPECT_EQ(k.size(), 32u);
  // The same inputs must give the same key, or two ends could not agree; the next two checks
  // change one input at a time, first the binding value and then the session id.
  EXPECT_EQ(k, derive_nearby_transfer_key(shared, sid, bind_a));
  EXPECT_NE(k, derive_nearby_transfer_key(shared, sid, bind_b));
  EXPECT_NE(k, derive_nearby_transfer_key(shared, sessions::SessionId{8}, bind_a));
}

TEST(KeyMaterial, ReplayGuardWindow) {
  testing::ManualClock clock;
  sessions::ReplayTable guard(clock);
  const sessions::SessionId a{1}, b{2};
  EXPECT_FALSE(recently_seen_session(guard, b));
  // Asking about an unknown id must not add it to the table.
  EXPECT_EQ(guard.size(), 0u);
  note_session_seen(guard, a);
  // The clock counts milliseconds: at 299,999 the id is still inside the 300 s window, and one
  // more makes 300,000, which is already outside.
  clock.advance(299'999);
  EXPECT_TRUE(recently_seen_session(guard, a));
  clock.advance(1);
  EXPECT_FALSE(recently_seen_session(guard, a));
  EXPECT_FALSE(recently_seen_session(guard, b));
  // Still one entry: asking about `b` added nothing, and the expired `a` is still counted.
  EXPECT_EQ(guard.size(), 1u);
}

}  // namespace detail_key_material_test
}  // namespace qv::nearby
