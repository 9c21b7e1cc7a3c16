/*
 * Checks sealing and opening against each other and then each way opening can refuse. Most
 * refusals start from a value sealed by the real function and opened with one thing changed:
 * field, domain or secret. Refusals that lie behind a valid tag need plaintext that seal_value
 * would not write, so a helper here seals raw bytes with the same key and associated data. The
 * tests share one fixed secret and two field names as contexts.
 */
#include "core/domain/crypto/sealed_value.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/base64.h"

namespace qv::crypto {
namespace {

using nlohmann::json;

// Byte i is i * 7 + 1, so the key runs 1, 8, 15 and so on up to 218 for 32 bytes, without wrapping
// or repeating. A mix-up in byte order would therefore change the key.
const ByteArray<kKeySize> kSecret = [] {
  ByteArray<kKeySize> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}();
const ByteView kFieldA = as_bytes("groups.a");
const ByteView kFieldB = as_bytes("groups.b");

json sealed_text(std::string s) { return json{{"s", std::move(s)}}; }

// A sealed form of arbitrary plaintext bytes, made the way seal_value does.
json seal_raw(const SealDomain& d, ByteView context, std::string_view plaintext) {
  // Opening takes the nonce from the blob, so a fixed one opens just like a random one.
  const AeadNonce nonce{};
  const SecretBytes key = sealed_value_key(d.label, kSecret);
  Bytes blob(nonce.begin(), nonce.end());
  const Bytes ct = aead_seal(key.key(), nonce, as_bytes(plaintext), sealed_value_aad(d.label, context));
  blob.insert(blob.end(), ct.begin(), ct.end());
  return sealed_text(base64_encode(blob));
}

TEST(SealedValue, SealThenOpenGivesTheSameValue) {
  // The last value lists "z" before "a" and nests an object in an array. The comparison is between
  // JSON values, so the key order in the sealed text does not matter.
  const json values[] = {nullptr, 0, -5, 1.5, "t\u00e9xt", json::array({1, "a", nullptr}),
                         json::parse(R"({"z":{"y":[true,{"x":-1}]},"a":"\u2028"})")};
  for (const auto* d : {&kGroupSyncDomain, &kProfileSealDomain}) {
    for (const auto& v : values) {
      SCOPED_TRACE(v.dump());
      auto sealed = seal_value(*d, kFieldA, v, kSecret);
      ASSERT_TRUE(sealed.has_value());
      ASSERT_EQ(sealed->size(), 1u);
      const auto blob = base64_decode((*sealed)["s"].get<std::string>());
      ASSERT_TRUE(blob.has_value());
      // The 28 extra bytes are the 12-byte nonce and the 16-byte tag. The value 1.5 is three
      // characters of JSON and so makes a blob of 31 bytes.
      EXPECT_EQ(blob->size(), v.dump().size() + 28);
      auto opened = open_sealed_value(*d, kFieldA, *sealed, kSecret);
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      EXPECT_EQ(*opened, v);
    }
  }
  // A fresh nonce each time: the same value seals to different texts.
  EXPECT_NE(*seal_value(kGroupSyncDomain, kFieldA, 1, kSecret), *seal_value(kGroupSyncDomain, kFieldA, 1, kSecret));
}

TEST(SealedValue, OpeningRefusals) {
  const json good = *seal_value(kGroupSyncDomain, kFieldA, json{{"k", 1}}, kSecret);
  json with_extra = good;
  with_extra["other"] = 1;  // other members are not looked at
  struct Case {
    const char* name;
    // A reference is enough because the domains are namespace-scope constants that outlive the
    // table.
    const SealDomain& domain;
    ByteView context;
    json sealed;
    ErrorKind kind;
    std::string text;  // a trailing "*" matches any rest
  };
  // The cases on either side of a limit show the order of the checks. 8193 "!" characters are not
  // base64 either, yet the length is reported. 8192 "A" characters decode to 6144 bytes and get as
  // far as the AEAD. A blob of 12 bytes is refused by size, while 13 and 27 pass that check and
  // fail in the AEAD, since nonce and tag alone need 28. The 129 brackets are one level beyond the
  // parser's limit.
  const Case cases[] = {
      {"s is a number", kGroupSyncDomain, kFieldA, json{{"s", 5}}, ErrorKind::CertInvalid,
       "group sync: not a sealed value"},
      {"a bare string", kGroupSyncDomain, kFieldA, "abcd", ErrorKind::CertInvalid, "group sync: not a sealed value"},
      {"no s", kGroupSyncDomain, kFieldA, json{{"t", "abcd"}}, ErrorKind::CertInvalid,
       "group sync: not a sealed value"},
      {"s too long", kProfileSealDomain, kFieldA, sealed_text(std::string(8193, '!')), ErrorKind::CertInvalid,
       "profile seal: sealed value is 8193 chars"},
      {"s at the limit passes the length check", kProfileSealDomain, kFieldA, sealed_text(std::string(8192, 'A')),
       ErrorKind::VerificationFailed, "AEAD open failed"},
      {"not base64", kGroupSyncDomain, kFieldA, sealed_text("abc"), ErrorKind::CertInvalid, "group sync: base64: *"},
      {"blob of 12 bytes", kGroupSyncDomain, kFieldA, sealed_text(base64_encode(Bytes(12))), ErrorKind::CertInvalid,
       "group sync: blob is 12 bytes"},
      {"blob of 13 bytes", kGroupSyncDomain, kFieldA, sealed_text(base64_encode(Bytes(13))),
       ErrorKind::VerificationFailed, "AEAD open failed"},
      {"blob of 27 bytes", kGroupSyncDomain, kFieldA, sealed_text(base64_encode(Bytes(27))),
       ErrorKind::VerificationFailed, "AEAD open failed"},
      {"another field", kGroupSyncDomain, kFieldB, good, ErrorKind::VerificationFailed, "AEAD open failed"},
      {"another domain", kProfileSealDomain, kFieldA, good, ErrorKind::VerificationFailed, "AEAD open failed"},
      {"plaintext with a repeated key", kGroupSyncDomain, kFieldA,
       seal_raw(kGroupSyncDomain, kFieldA, R"({"a":1,"a":2})"), ErrorKind::CertInvalid,
       "group sync: plaintext json: duplicate key a"},
      {"plaintext with trailing data", kGroupSyncDomain, kFieldA, seal_raw(kGroupSyncDomain, kFieldA, "1 2"),
       ErrorKind::CertInvalid, "group sync: plaintext json: *"},
      {"plaintext nested too deep", kProfileSealDomain, kFieldA,
       seal_raw(kProfileSealDomain, kFieldA, std::string(129, '[') + std::string(129, ']')), ErrorKind::CertInvalid,
       "profile seal: plaintext json: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_sealed_value(c.domain, c.context, c.sealed, kSecret);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    // The star is cut off and the rest compared as a prefix, for messages whose ending comes from
    // the base64 decoder or the JSON parser.
    if (c.text.ends_with('*'))
      EXPECT_TRUE(r.error().text.starts_with(c.text.substr(0, c.text.size() - 1))) << r.error().text;
    else
      EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_TRUE(open_sealed_value(kGroupSyncDomain, kFieldA, with_extra, kSecret).has_value());
}

TEST(SealedValue, WrongSecretDoesNotOpen) {
  const json good = *seal_value(kGroupSyncDomain, kFieldA, "v", kSecret);
  ByteArray<kKeySize> other = kSecret;
  // Flips one bit, turning the first byte from 1 into 0. That is enough to derive another key.
  other[0] ^= 1;
  auto r = open_sealed_value(kGroupSyncDomain, kFieldA, good, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QvError(ErrorKind::VerificationFailed, "AEAD open failed"));
}

TEST(SealedValue, UnwritableValueIsNotSealed) {
  // The JSON library accepts this string when it is built and throws only when it is written out,
  // so the fault surfaces inside seal_value.
  auto r = seal_value(kProfileSealDomain, kFieldA, json("\xff"), kSecret);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(r.error().text.starts_with("profile seal: serialize: ")) << r.error().text;
}

TEST(SealedValue, AssociatedDataBindsLabelAndContext) {
  const Bytes aad = sealed_value_aad("L1", as_bytes("ctx"));
  EXPECT_EQ(aad, (Bytes{'L', '1', 0, 'c', 't', 'x'}));
  // The label separates domains twice, through the associated data above and through the key here,
  // even when the secret is the same.
  EXPECT_NE(sealed_value_key(kGroupSyncDomain.label, kSecret), sealed_value_key(kProfileSealDomain.label, kSecret));
}

}  // namespace
}  // namespace qv::crypto
