/*
 * Covers the advert from writing and reading its JSON to building, validating and replay. Real key
 * pairs and certificates are generated for each test, so adverts are truly signed, and a refusal
 * case then spoils one property of a good advert. The clock is the fixed kNow, which makes the
 * window bounds and the texts that quote them exact. Refusals are compared by error kind and text,
 * since several share a kind.
 */
#include "core/services/discovery/account_lane/advert_validate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"

namespace qv::discovery {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;
const std::string kOwnFingerprint(64, 'a');
const std::string kPeerFingerprint(64, 'b');

// One account with one enrolled device. Members are initialised in the order written, and `cert`
// is signed from both key pairs, so it must stay below them.
struct Device {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  identity::SignedCertBody cert = identity::sign_device_cert(
      {.v = 1, .aid = account.public_key, .did = device.public_key, .name = "Laptop", .type = "desktop", .enrolled = 1},
      account.seed.key());

  std::string datagram(std::uint64_t nonce, const std::string& fingerprint = kPeerFingerprint) const {
    return *build_account_advert(std::string(64, 'c'), fingerprint, cert.body, cert.signature, device.seed.key(), nonce);
  }
  DiscoveryAdvert advert(std::uint64_t nonce = kNow) const { return *read_discovery_advert(datagram(nonce)); }
};

TEST(AccountAdvert, IsWrittenInKeyOrderAndReadBackInBothForms) {
  Device d;
  const std::string text = d.datagram(kNow);
  // The ordered type keeps the keys as they stand in the text; the plain json type would sort them
  // and hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "cert", "membershipSig", "nonceTs", "enrollPort",
                                            "fingerprint", "protocol"}));
  // 64 bytes are 512 bits, and at 6 bits a character that takes 86 characters without padding.
  EXPECT_EQ(j["membershipSig"].get<std::string>().size(), 86u);
  EXPECT_EQ(j["enrollPort"], 53319);
  EXPECT_EQ(j["protocol"], "https");
  EXPECT_EQ(text.find(' '), std::string::npos);

  const auto object = read_discovery_advert(text);
  ASSERT_TRUE(object) << object.error().text;
  // The null holds the place of enrollOffer, which the object form leaves out. Both read as an
  // empty optional, so the two adverts compare equal.
  const std::string array = nlohmann::json::array({object->account_id, object->cert, object->membership_sig,
                                                   object->nonce_ts, 53319, nullptr, object->fingerprint, "https"})
                                .dump();
  EXPECT_EQ(read_discovery_advert(array), object);
}

TEST(AccountAdvert, MalformedDatagramsAreRefusedByTheReader) {
  // The inputs fail in turn on JSON syntax, a missing key, seven array values instead of eight, a
  // repeated key, a negative nonceTs and a port above 65535.
  for (std::string_view bad : {R"(not json)", R"({"accountId":"a"})", R"(["a","b","c",1,2,null,"f"])",
                               R"({"accountId":"a","accountId":"b","cert":"","membershipSig":"","nonceTs":1,)"
                               R"("enrollPort":1,"fingerprint":"","protocol":""})",
                               R"({"accountId":"a","cert":"","membershipSig":"","nonceTs":-1,"enrollPort":1,)"
                               R"("fingerprint":"","protocol":""})",
                               R"({"accountId":"a","cert":"","membershipSig":"","nonceTs":1,"enrollPort":70000,)"
                               R"("fingerprint":"","protocol":""})"}) {
    SCOPED_TRACE(bad);
    auto r = read_discovery_advert(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    EXPECT_TRUE(r.error().text.starts_with("parse_advert: ")) << r.error().text;
  }
}

TEST(AccountAdvert, CraftedAdvertsFailWithTheirOwnTexts) {
  Device d;
  Device stranger;  // another account
  // Changes a parsed advert after it was signed, so the signature still covers the original time
  // and account key.
  auto with = [&](auto change, std::uint64_t nonce = kNow) {
    DiscoveryAdvert a = d.advert(nonce);
    change(a);
    return a;
  };
  crypto::Bytes short_sig(63, 1);
  crypto::Bytes cert_with_wrong_len = encode_advert_cert_bytes(d.cert.body, d.cert.signature);
  // Byte 3 is the lowest byte of the big-endian length, so this flips its last bit and moves the
  // stated length by one. A body of 100 bytes would claim 101: expected 169, got 168.
  cert_with_wrong_len[3] ^= 1;
  const std::uint64_t body_len = d.cert.body.size();
  struct Case {
    const char* name;
    DiscoveryAdvert advert;
    QvError want;
  };
  // Validation stops at the first failure, so each case must pass the checks that come before its
  // own. The two time cases are therefore signed for their odd time, not altered afterwards, or
  // they would fail at the signature.
  const Case cases[] = {
      {"too short", with([](auto& a) { a.cert = crypto::base64url_encode(crypto::Bytes(67, 0)); }),
       {ErrorKind::Protocol, "advert cert too short"}},
      {"length", with([&](auto& a) { a.cert = crypto::base64url_encode(cert_with_wrong_len); }),
       {ErrorKind::Protocol, fmt::format("advert cert length mismatch: expected {} got {}",
                                         (body_len ^ 1) + 68, body_len + 68)}},
      {"padded cert", with([](auto& a) { a.cert += "=="; }),
       {ErrorKind::Protocol, "advert cert base64 decode: padding is not allowed"}},
      {"other account", stranger.advert(),
       {ErrorKind::CertInvalid, "cert aid does not match expected account pubkey"}},
      {"sig length", with([&](auto& a) { a.membership_sig = crypto::base64url_encode(short_sig); }),
       {ErrorKind::Protocol, "membershipSig must be 64 bytes"}},
      {"sig of another time", with([&](auto& a) { a.nonce_ts += 1; }),
       {ErrorKind::CertInvalid, "membershipSig verification failed"}},
      {"too old", d.advert(kNow - 120'001),
       {ErrorKind::Protocol, fmt::format("advert nonceTs {} outside replay window [{}, {}]", kNow - 120'001,
                                         kNow - 120'000, kNow + 30'000)}},
      {"too new", d.advert(kNow + 30'001),
       {ErrorKind::Protocol, fmt::format("advert nonceTs {} outside replay window [{}, {}]", kNow + 30'001,
                                         kNow - 120'000, kNow + 30'000)}},
      {"our own", *read_discovery_advert(d.datagram(kNow, kOwnFingerprint)),
       {ErrorKind::Protocol, "advert fingerprint equals our own (self-guard)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdvertReplaySet replay;
    auto r = validate_account_advert(c.advert, d.account.public_key, kOwnFingerprint, kNow, replay);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // A refused advert must not be remembered, or it would use up room in the set.
    EXPECT_EQ(replay.size(), 0u);
  }
}

TEST(AccountAdvert, AFreshAdvertPassesOnceAtEitherBoundAndItsCopyIsAReplay) {
  Device d;
  AdvertReplaySet replay;
  // Both ends of the window are inclusive. The three times differ, so they make three separate
  // pairs for one device, and the pair at the lower end is not aged out by the later calls.
  for (std::uint64_t nonce : {kNow - 120'000, kNow + 30'000, kNow}) {
    auto ok = validate_account_advert(d.advert(nonce), d.account.public_key, kOwnFingerprint, kNow, replay);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->device_id, identity::key_id_hex(d.device.public_key));
  }
  // Signed anew, yet it is the same device and time, and that pair is what the set compares.
  auto again = validate_account_advert(d.advert(kNow), d.account.public_key, kOwnFingerprint, kNow, replay);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), QvError(ErrorKind::Protocol, "advert replay: (device_id,nonce_ts) already seen"));
}

TEST(AccountAdvert, TheReplaySetStaysBoundedAndForgetsTheOldestFirst) {
  AdvertReplaySet replay;
  for (std::uint64_t n = 0; n < 300; ++n) {
    // A lower bound of 0 lets nothing age out, so the cap alone does the trimming. After 300 calls
    // the set holds 1'044 to 1'299, which is 256 pairs.
    ASSERT_TRUE(replay.admit("dev", 1'000 + n, 0));
    EXPECT_LE(replay.size(), AdvertReplaySet::kCap);
  }
  // Accepted as new because it was forgotten; 1'044 makes room for it.
  EXPECT_TRUE(replay.admit("dev", 1'000, 0));   // the oldest went first
  // This call trims first and drops 1'000 again, now the smallest, before it finds 1'299.
  EXPECT_FALSE(replay.admit("dev", 1'299, 0));  // the newest is still held
}

TEST(AccountAdvert, ACertBodyThatDoesNotDecodeCannotBeAdvertised) {
  Device d;
  // The one-byte body fails at decoding, before anything is signed, and the decoder's own text
  // follows the prefix.
  auto r = build_account_advert("acc", kPeerFingerprint, crypto::Bytes{0x01}, d.cert.signature, d.device.seed.key(), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(r.error().text.starts_with("build_advert: malformed cert body: ")) << r.error().text;
}

}  // namespace
}  // namespace qv::discovery
