/*
 * Pins the encoding at fixed byte offsets, then checks that decoding restores every field. The
 * older forms are made by cutting a current encoding short, so no stored samples are needed.
 */
#include "core/identity/keystore/keystore_blob.h"

#include <gtest/gtest.h>

#include "core/identity/keystore/keystore_test_fixtures_internal.h"

namespace qv::identity {
namespace {

using qv::identity::testing::sample_blob;

void expect_same(const KeystoreBlob& a, const KeystoreBlob& b) {
  EXPECT_EQ(a.account_secret, b.account_secret);
  EXPECT_EQ(a.device_secret, b.device_secret);
  EXPECT_EQ(a.device_public, b.device_public);
  EXPECT_EQ(a.tls_key_der, b.tls_key_der);
  EXPECT_EQ(a.tls_cert_der, b.tls_cert_der);
  EXPECT_EQ(a.kex_secret, b.kex_secret);
  EXPECT_EQ(a.kex_public, b.kex_public);
  EXPECT_EQ(a.device_aux_secret, b.device_aux_secret);
  // Ends this helper when only one side has a record, so that the block below never dereferences
  // an empty optional. The calling test goes on.
  ASSERT_EQ(a.recovery.has_value(), b.recovery.has_value());
  if (a.recovery) {
    EXPECT_EQ(a.recovery->entropy, b.recovery->entropy);
    EXPECT_EQ(a.recovery->escrow_version, b.recovery->escrow_version);
    EXPECT_EQ(a.recovery->confirmed, b.recovery->confirmed);
  }
}

TEST(KeystoreBlob, EncodesInFieldOrderAndReadsBack) {
  for (bool with_recovery : {false, true}) {
    SCOPED_TRACE(with_recovery);
    const KeystoreBlob b = sample_blob(true, with_recovery);
    const auto plain = encode_keystore_blob(b);
    const auto v = plain.view();
    // 3*32 + (4+7) + (4+5) + 3*32, then 16 + 1 + 8 for the recovery tail.
    ASSERT_EQ(v.size(), with_recovery ? 237u : 212u);
    // Each offset is the sum of the sizes before it: the certificate length is at 96 + 4 + 7 =
    // 107, kex_secret at 107 + 4 + 5 = 116 and the aux secret at 116 + 64 = 180.
    EXPECT_EQ(v[0], 0xA1);
    EXPECT_EQ(v[32], 0xD5);
    EXPECT_EQ(v[64], 0xD9);
    EXPECT_EQ((crypto::Bytes{v.begin() + 96, v.begin() + 100}), (crypto::Bytes{0, 0, 0, 7}));
    EXPECT_EQ((crypto::Bytes{v.begin() + 107, v.begin() + 111}), (crypto::Bytes{0, 0, 0, 5}));
    EXPECT_EQ(v[116], 0xE5);
    EXPECT_EQ(v[180], 0xAA);
    if (with_recovery) {
      // The tail starts with 16 bytes of entropy at 212, so the confirmed byte is at 228 and
      // escrow_version fills 229 to 236, its lowest byte last.
      EXPECT_EQ(v[212], 0x77);
      EXPECT_EQ(v[228], 1);
      EXPECT_EQ(v[236], 9);  // u64 big-endian
    }
    auto d = decode_keystore_plaintext(v);
    ASSERT_TRUE(d.has_value()) << d.error().text;
    EXPECT_FALSE(d->aux_secret_drawn);
    expect_same(d->blob, b);
  }
}

TEST(KeystoreBlob, ReadsTheOlderForms) {
  const KeystoreBlob full = sample_blob(true, true);
  const auto plain = encode_keystore_blob(full);
  const auto v = plain.view();

  // Ends after kex_public: a fresh aux secret, no recovery record.
  auto no_aux = decode_keystore_plaintext(v.first(180));
  ASSERT_TRUE(no_aux.has_value());
  EXPECT_TRUE(no_aux->aux_secret_drawn);
  EXPECT_EQ(no_aux->blob.device_aux_secret.size(), 32u);
  // Two random 32-byte values practically never match, so a difference shows that the secret was
  // drawn.
  EXPECT_NE(no_aux->blob.device_aux_secret, full.device_aux_secret);
  EXPECT_FALSE(no_aux->blob.recovery.has_value());

  // A recovery tail of 17 bytes: escrow version 0; any non-zero byte is confirmed.
  crypto::Bytes short_tail(v.begin(), v.begin() + 229);
  // Index 228 is the last byte kept; the encoder itself writes only 0 or 1 there.
  short_tail[228] = 2;
  auto old_tail = decode_keystore_plaintext(short_tail);
  ASSERT_TRUE(old_tail.has_value());
  ASSERT_TRUE(old_tail->blob.recovery.has_value());
  EXPECT_EQ(old_tail->blob.recovery->escrow_version, 0u);
  EXPECT_TRUE(old_tail->blob.recovery->confirmed);
  EXPECT_FALSE(old_tail->aux_secret_drawn);
}

}  // namespace
}  // namespace qv::identity
