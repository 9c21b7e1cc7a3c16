/*
 * Checks the seal of a rotation entry in two parts. The first test plays both sides with fresh key
 * pairs: it seals as the rotation, opens as the kept device, and then shows that a change to the
 * associated data or to the key inputs makes opening fail. The other tests work on the plaintext
 * alone, comparing the encoders with maps put together by hand and feeding the decoder altered
 * maps, each with the one error it must give.
 */
#include "core/identity/rotation/rotation_seal.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_test_fixtures_internal.h"
#include "core/identity/rotation/rotation_seal_plaintext.h"
#include "core/identity/rotation/rotation_test_fixtures_internal.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;

TEST(RotationSeal, KeptDeviceOpensItsEntryOnlyUnderTheSameAssociatedData) {
  const auto eph = new_x25519_keypair();
  const auto recipient = new_x25519_keypair();
  EXPECT_NE(eph.public_key, recipient.public_key);
  // Ties the two halves of a generated pair together: the public key must be the one computed from
  // the secret.
  EXPECT_EQ(eph.public_key, crypto::x25519_public_key(eph.secret.key()));

  const TestIdentity id;
  const auto new_account = numbered_keypair(9);
  const SignedCertBody new_cert = sign_device_cert(id.body(), new_account.seed.key());
  // Any 32 bytes do as a removed device id here, since the associated data takes them as they are.
  const crypto::ByteArray<32> removed = [] {
    crypto::ByteArray<32> r;
    r.fill(0x3c);
    return r;
  }();
  const RosterVersion version{4, 2, 1000, "writer"};

  // The rotation seals with its ephemeral secret...
  auto shared = crypto::x25519_shared_secret(eph.secret.key(), recipient.public_key);
  // An assertion that stops the test, because the next lines dereference the result.
  ASSERT_TRUE(shared.has_value());
  const auto key = account_rotate_key(shared->key(), new_account.public_key, eph.public_key, recipient.public_key);
  const auto plaintext = encode_rotation_seal_plaintext(new_cert, new_account.seed.key(), new_account.public_key);
  const Bytes aad = account_rotate_aad(removed, recipient.public_key, new_account.public_key, version);
  const Bytes env = seal_rotation_entry(key.key(), plaintext.view(), aad);
  // The cipher adds no padding, so the envelope is longer than the plaintext by the tag alone.
  EXPECT_EQ(env.size(), plaintext.size() + crypto::kTagSize);

  // ...and the kept device derives the same key from its own secret.
  auto theirs = crypto::x25519_shared_secret(recipient.secret.key(), eph.public_key);
  ASSERT_TRUE(theirs.has_value());
  const auto their_key =
      account_rotate_key(theirs->key(), new_account.public_key, eph.public_key, recipient.public_key);
  // X25519 gives both sides the same shared secret, and salt and info are built from the same
  // public keys, so the derived keys must be equal.
  EXPECT_EQ(their_key, key);
  auto opened = open_rotation_entry(their_key.key(), env, aad);
  ASSERT_TRUE(opened.has_value());
  auto decoded = decode_rotation_seal_plaintext(opened->view());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(decoded->cert_body, new_cert.body);
  EXPECT_EQ(decoded->cert_sig, new_cert.signature);
  EXPECT_EQ(decoded->new_seed, new_account.seed);
  EXPECT_EQ(decoded->new_account_pub, new_account.public_key);

  // One flipped bit in the last byte, and below one added to ts (1000 becomes 1001), are the
  // smallest changes; they show that these fields count down to their ends.
  crypto::ByteArray<32> other_removed = removed;
  other_removed[31] ^= 1;
  RosterVersion later = version;
  later.ts += 1;
  // Each of the first four rows swaps one input of account_rotate_aad and keeps the rest, so a
  // field dropped from the associated data would make its row open. The last row passes no
  // associated data at all.
  const struct {
    const char* what;
    Bytes aad;
  } wrong[] = {
      {"removed device", account_rotate_aad(other_removed, recipient.public_key, new_account.public_key, version)},
      {"recipient", account_rotate_aad(removed, eph.public_key, new_account.public_key, version)},
      {"new account key", account_rotate_aad(removed, recipient.public_key, numbered_keypair(8).public_key, version)},
      {"version", account_rotate_aad(removed, recipient.public_key, new_account.public_key, later)},
      {"nothing", {}},
  };
  // The key is the right one throughout, so a refusal can come only from the associated data.
  for (const auto& w : wrong) EXPECT_FALSE(open_rotation_entry(key.key(), env, w.aad).has_value()) << w.what;

  // Another recipient's key, or the same inputs under another salt, opens nothing.
  const auto stranger = new_x25519_keypair();
  auto their_other = crypto::x25519_shared_secret(stranger.secret.key(), eph.public_key);
  ASSERT_TRUE(their_other.has_value());
  // The stranger derives a key correctly from its own secret, but both the shared secret and the
  // recipient in info differ from those used for sealing.
  EXPECT_FALSE(
      open_rotation_entry(
          account_rotate_key(their_other->key(), new_account.public_key, eph.public_key, stranger.public_key).key(),
          env, aad)
          .has_value());
  // Here the shared secret is the right one and only the account key differs, which changes the
  // salt and with it the key.
  EXPECT_FALSE(
      open_rotation_entry(
          account_rotate_key(theirs->key(), numbered_keypair(8).public_key, eph.public_key, recipient.public_key).key(),
          env, aad)
          .has_value());
}

// Each fixture has its own fill byte, so fields that were swapped or mixed up would not compare
// equal.
const crypto::ByteArray<64> kSig = [] {
  crypto::ByteArray<64> s;
  s.fill(0x51);
  return s;
}();
// The decoder passes the body through without parsing it, so a few arbitrary bytes are enough.
const Bytes kBody = {0xa6, 0x01, 0x02};
const crypto::ByteArray<32> kSeed = [] {
  crypto::ByteArray<32> s;
  s.fill(0x5e);
  return s;
}();
const crypto::ByteArray<32> kPub = [] {
  crypto::ByteArray<32> s;
  s.fill(0x9b);
  return s;
}();

// These constants build on one another and on those above, and are initialized from top to bottom,
// so their order must be kept.
const Bytes kCertSig = cat({text("sig"), bstr(kSig)});
const Bytes kCertBody = cat({text("body"), bstr(kBody)});
// Major type 5 is a map, here of two pairs. The expected bytes come from the test helpers, not
// from the encoder under test.
const Bytes kCert = cat({head(5, 2), kCertSig, kCertBody});
const Bytes kNewCert = cat({text("newCert"), bstr(kCert)});
const Bytes kNewSeed = cat({text("newSeed"), bstr(kSeed)});
const Bytes kNewPub = cat({text("newAccountPub"), bstr(kPub)});

TEST(RotationSealPlaintext, EncodesTheFixedMaps) {
  const SignedCertBody cert{kBody, kSig};
  EXPECT_EQ(encode_cbor_cert(cert), kCert);
  const auto plain = encode_rotation_seal_plaintext(cert, kSeed, kPub);
  // Fixes the written order as well as the content: the decoder would take the pairs in another
  // order, but this comparison would not.
  const Bytes want = cat({head(5, 3), kNewCert, kNewSeed, kNewPub});
  EXPECT_EQ(Bytes(plain.view().begin(), plain.view().end()), want);
}

TEST(RotationSealPlaintext, DecodesOrNamesTheFirstFault) {
  // The same certificate with its two pairs exchanged, to show that the nested map may also come
  // in either order.
  const Bytes ok_cert_other_order = cat({head(5, 2), kCertBody, kCertSig});
  struct Case {
    const char* what;
    Bytes input;
    std::string error;  // empty: decodes to the fixture's fields
  };
  // Most failing inputs change one thing in the valid map. Fields are left out by repeating
  // others, which keeps the count at three: newAccountPub three times leaves both other keys
  // absent, and newCert is the one named. B8 03 is a map head that spends an extra byte on the
  // count 3, and it is accepted. In the underrun rows, a head announces 40 bytes where 32 follow,
  // or 59 promises a two-byte length and only one byte is left.
  const Case cases[] = {
      {"written order", cat({head(5, 3), kNewCert, kNewSeed, kNewPub}), ""},
      {"keys in another order", cat({head(5, 3), kNewPub, kNewSeed, kNewCert}), ""},
      {"CBOR-cert with body before sig",
       cat({head(5, 3), text("newCert"), bstr(ok_cert_other_order), kNewSeed, kNewPub}), ""},
      {"a head argument longer than needed", cat({Bytes{0xb8, 0x03}, kNewCert, kNewSeed, kNewPub}), ""},
      {"empty", {}, "CBOR underrun"},
      {"indefinite map", cat({Bytes{0xbf}, kNewCert, kNewSeed, kNewPub}), "non-definite CBOR length"},
      {"an array", cat({head(4, 3), kNewCert, kNewSeed, kNewPub}), "expected CBOR map"},
      {"four pairs", cat({head(5, 4), kNewCert, kNewSeed, kNewPub, kNewPub}),
       "seal plaintext must have 3 fields, got 4"},
      {"a byte-string key", cat({head(5, 3), bstr(Bytes{'n'}), kNewSeed, kNewPub}), "expected CBOR text string"},
      {"a key that is not UTF-8", cat({head(5, 3), head(3, 1), Bytes{0xff}, kNewSeed, kNewPub}),
       "invalid UTF-8 in CBOR text"},
      {"unknown key", cat({head(5, 3), text("newCerts"), bstr(kCert), kNewSeed, kNewPub}),
       "unexpected seal key newCerts"},
      {"newSeed of 31 bytes", cat({head(5, 3), kNewCert, text("newSeed"), bstr(Bytes(31, 1)), kNewPub}),
       "expected 32-byte bstr, got 31"},
      {"newAccountPub as text", cat({head(5, 3), kNewCert, kNewSeed, text("newAccountPub"), text("x")}),
       "expected CBOR byte string"},
      {"newSeed announced past the end", cat({head(5, 3), kNewCert, text("newSeed"), head(2, 40), Bytes(32, 1)}),
       "CBOR underrun"},
      {"cut inside a head", cat({head(5, 3), kNewCert, text("newSeed"), Bytes{0x59, 0x00}}), "CBOR underrun"},
      {"one byte after the map", cat({head(5, 3), kNewCert, kNewSeed, kNewPub, Bytes{0x00}}),
       "trailing bytes in seal plaintext"},
      {"no newCert, no newSeed", cat({head(5, 3), kNewPub, kNewPub, kNewPub}), "seal missing newCert"},
      {"no newSeed", cat({head(5, 3), kNewCert, kNewPub, kNewPub}), "seal missing newSeed"},
      {"bad CBOR-cert reported before a missing newAccountPub",
       cat({head(5, 3), text("newCert"), bstr(cat({head(5, 1), kCertSig})), kNewSeed, kNewSeed}),
       "CBOR-cert must have 2 fields, got 1"},
      {"no newAccountPub", cat({head(5, 3), kNewCert, kNewSeed, kNewSeed}), "seal missing newAccountPub"},
      {"CBOR-cert sig of 63 bytes",
       cat({head(5, 3), text("newCert"), bstr(cat({head(5, 2), text("sig"), bstr(Bytes(63, 1)), kCertBody})), kNewSeed,
            kNewPub}),
       "expected 64-byte bstr, got 63"},
      {"CBOR-cert unknown key",
       cat({head(5, 3), text("newCert"), bstr(cat({head(5, 2), kCertSig, text("bod"), bstr(kBody)})), kNewSeed,
            kNewPub}),
       "unexpected CBOR-cert key bod"},
      {"CBOR-cert trailing byte",
       cat({head(5, 3), text("newCert"), bstr(cat({kCert, Bytes{0x00}})), kNewSeed, kNewPub}),
       "trailing bytes in CBOR-cert"},
      {"CBOR-cert sig twice",
       cat({head(5, 3), text("newCert"), bstr(cat({head(5, 2), kCertSig, kCertSig})), kNewSeed, kNewPub}),
       "CBOR-cert missing body"},
      {"CBOR-cert body twice",
       cat({head(5, 3), text("newCert"), bstr(cat({head(5, 2), kCertBody, kCertBody})), kNewSeed, kNewPub}),
       "CBOR-cert missing sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_rotation_seal_plaintext(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->cert_body, kBody);
      EXPECT_EQ(r->cert_sig, kSig);
      // Both sides are copied into Bytes, since the seed comes back as a SecretBytes and the
      // fixture is a fixed array.
      EXPECT_EQ(Bytes(r->new_seed.view().begin(), r->new_seed.view().end()), Bytes(kSeed.begin(), kSeed.end()));
      EXPECT_EQ(r->new_account_pub, kPub);
    } else {
      ASSERT_FALSE(r.has_value());
      // Compares the whole error, so the Protocol kind must match as well as the text.
      EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, c.error));
    }
  }
}

}  // namespace
}  // namespace qv::identity
