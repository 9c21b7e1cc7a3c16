#include "core/services/enroll/credential_envelope.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/random.h"

namespace qv::enroll {
namespace detail_credential_envelope_test {

using crypto::Bytes;

// Fixed keys, so the hand edits below meet the same bytes on every run.
struct Account {
  explicit Account(std::uint8_t fill = 0x42) : seed(crypto::SecretBytes::copy_of(Bytes(32, fill))) {}
  crypto::SecretBytes seed;
  crypto::Ed25519PublicKey pub = crypto::ed25519_keypair_from_secret(seed.key()).public_key;

  identity::SignedCertBody cert_for(const crypto::Ed25519PublicKey& device) const {
    identity::CertBody b;
    b.aid = pub;
    b.did = device;
    b.name = "Laptop";
    b.type = "desktop";
    b.enrolled = 1700000000000;
    return identity::sign_device_cert(b, seed.key());
  }
};

EnrollCredentialEnvelope envelope_of(const Account& a, const crypto::Ed25519PublicKey& joiner) {
  EnrollCredentialEnvelope e;
  e.aid = a.pub;
  e.acct.fill(0xac);
  e.cert = a.cert_for(joiner);
  e.seed = a.seed.clone();
  e.roster = {a.cert_for(crypto::Ed25519PublicKey{1})};
  return e;
}

Bytes plain_of(const EnrollCredentialEnvelope& e) {
  auto p = write_credential_envelope(e);
  EXPECT_TRUE(p.has_value());
  return Bytes(p->view().begin(), p->view().end());
}

void replace_first(Bytes& in, const Bytes& from, const Bytes& to) {
  auto it = std::search(in.begin(), in.end(), from.begin(), from.end());
  ASSERT_NE(it, in.end());
  it = in.erase(it, it + static_cast<std::ptrdiff_t>(from.size()));
  in.insert(it, to.begin(), to.end());
}

Bytes text_key(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(0x60 + s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

void expect_same(const EnrollCredentialEnvelope& a, const EnrollCredentialEnvelope& b) {
  EXPECT_EQ(a.aid, b.aid);
  EXPECT_EQ(a.acct, b.acct);
  EXPECT_EQ(a.cert, b.cert);
  EXPECT_TRUE(a.seed == b.seed);
  EXPECT_EQ(a.roster, b.roster);
  EXPECT_EQ(a.profile, b.profile);
}

TEST(CredentialEnvelope, ReadsWhatTheWriterWritesWithAndWithoutAProfile) {
  const Account a;
  auto e = envelope_of(a, crypto::Ed25519PublicKey{7});
  Bytes plain = plain_of(e);
  EXPECT_EQ(plain[0], 0xA5);
  auto back = read_credential_envelope(plain);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  expect_same(*back, e);
  e.profile = {{"profile.name", "Ada", 3}, {"device.x.avatar", std::string(300, 'v'), 0x1'0000'0000ull}};
  plain = plain_of(e);
  EXPECT_EQ(plain[0], 0xA6);
  back = read_credential_envelope(plain);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  expect_same(*back, e);
}

TEST(CredentialEnvelope, TakesListsAndTextsUpToTheirCapsAndNoFurther) {
  const Account a;
  struct Case {
    const char* what;
    std::function<void(EnrollCredentialEnvelope&)> shape;
    std::string refusal;  // empty: read
  };
  const auto roster_of = [](std::size_t n) {
    return [n](EnrollCredentialEnvelope& e) {
      const auto one = e.roster.front();
      e.roster.assign(n, one);
    };
  };
  const auto profile_of = [](std::size_t n) {
    return [n](EnrollCredentialEnvelope& e) { e.profile.assign(n, {"k", "v", 1}); };
  };
  const auto entry = [](std::size_t key, std::size_t value) {
    return [key, value](EnrollCredentialEnvelope& e) { e.profile = {{std::string(key, 'k'), std::string(value, 'v'), 0}}; };
  };
  const Case cases[] = {
      {"roster 256", roster_of(256), ""},
      {"roster 257", roster_of(257), "envelope roster too large (257 > 256)"},
      {"profile 1032", profile_of(1032), ""},
      {"profile 1033", profile_of(1033), "envelope profile too large (1033 > 1032)"},
      {"value 4096", entry(1, 4096), ""},
      {"value 4097", entry(1, 4097), "envelope profile key/value too long"},
      {"key 256", entry(256, 1), ""},
      {"key 257", entry(257, 1), "envelope profile key/value too long"},
  };
  for (const auto& c : cases) {
    auto e = envelope_of(a, crypto::Ed25519PublicKey{7});
    c.shape(e);
    auto r = read_credential_envelope(plain_of(e));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, c.refusal)) << c.what;
    }
  }
}

TEST(CredentialEnvelope, RefusesEveryShapeTheWriterDoesNotMake) {
  const Account a;
  auto with_profile = envelope_of(a, crypto::Ed25519PublicKey{7});
  with_profile.profile = {{"k", "v", 1}};
  const Bytes base = plain_of(with_profile);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::string refusal;
  };
  const Case cases[] = {
      {"sixth key another 7-letter text", [](Bytes& b) { replace_first(b, text_key("profile"), text_key("profilz")); },
       "envelope CBOR: expected key 'profile'"},
      {"sixth key of another length", [](Bytes& b) { replace_first(b, text_key("profile"), text_key("prof")); },
       "envelope CBOR: bad text-key header"},
      {"body before sig", [](Bytes& b) { replace_first(b, text_key("sig"), text_key("body")); },
       "envelope CBOR: bad text-key header"},
      {"a map of 4", [](Bytes& b) { b[0] = 0xA4; }, "envelope CBOR: unexpected map size 4"},
      {"not a map", [](Bytes& b) { b[0] = 0x86; }, "envelope CBOR: expected map header"},
      {"indefinite map", [](Bytes& b) { b[0] = 0xBF; }, "envelope CBOR: expected map header"},
      {"nothing", [](Bytes& b) { b.clear(); }, "envelope CBOR truncated"},
      {"cut inside a key", [](Bytes& b) { b.resize(3); }, "envelope CBOR: text-key truncated"},
      {"cut inside aid", [](Bytes& b) { b.resize(10); }, "envelope CBOR: bstr truncated"},
      {"cut at the end", [](Bytes& b) { b.pop_back(); }, "envelope CBOR truncated"},
      {"aid of 31 bytes", [](Bytes& b) { b[5] = 0x58; b[6] = 31; }, "envelope CBOR: expected 32-byte bstr"},
      {"aid as text", [](Bytes& b) { b[5] = 0x78; }, "envelope CBOR: expected bstr"},
      {"profile entry of 2", [](Bytes& b) { replace_first(b, {0x83, 0x61, 'k'}, {0x82, 0x61, 'k'}); },
       "envelope CBOR: expected 3-array, got 2"},
      {"profile key not utf-8", [](Bytes& b) { replace_first(b, {0x83, 0x61, 'k'}, {0x83, 0x61, 0xff}); },
       "envelope CBOR: tstr not utf-8"},
      {"profile key as bytes", [](Bytes& b) { replace_first(b, {0x83, 0x61, 'k'}, {0x83, 0x41, 'k'}); },
       "envelope CBOR: expected tstr"},
      {"profile number negative", [](Bytes& b) { b.back() = 0x20; }, "envelope CBOR: expected uint"},
      {"profile as a map", [](Bytes& b) { replace_first(b, {0x81, 0x83}, {0xA1, 0x83}); }, "envelope CBOR: expected array"},
  };
  for (const auto& c : cases) {
    Bytes b = base;
    c.edit(b);
    auto r = read_credential_envelope(b);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, c.refusal)) << c.what;
  }
}

struct SealFixture {
  Account account;
  crypto::Ed25519PublicKey joiner = crypto::ed25519_keypair_from_secret(crypto::random_secret(32).key()).public_key;
  EnvelopeSealKeys keys = [] {
    EnvelopeSealKeys k;
    k.k_enroll = crypto::random_secret(32);
    k.enroll_id.fill(1);
    k.inviter_device_pub.fill(3);
    k.inviter_eph_pub.fill(4);
    k.joiner_eph_pub.fill(5);
    return k;
  }();
  SealFixture() { keys.joiner_device_pub = joiner; }

  EnvelopeSealKeys copy() const {
    EnvelopeSealKeys k = {keys.k_enroll->clone(), keys.enroll_id, keys.joiner_device_pub, keys.inviter_device_pub,
                          keys.inviter_eph_pub, keys.joiner_eph_pub};
    return k;
  }
  Bytes sealed(const EnrollCredentialEnvelope& e) const {
    auto plain = write_credential_envelope(e);
    return *seal_credential_envelope(keys, plain->view());
  }
};

TEST(CredentialEnvelope, OpensOnlyUnderTheSameBindingAndForTheJoinersKey) {
  SealFixture f;
  const Bytes good = f.sealed(envelope_of(f.account, f.joiner));
  auto opened = open_credential_envelope(f.keys, good);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(opened->cert, f.account.cert_for(f.joiner));

  const QvError unopened(ErrorKind::VerificationFailed, "credential envelope failed to open (B.9.4)");
  auto other_id = f.copy();
  other_id.enroll_id[0] ^= 1;
  EXPECT_EQ(open_credential_envelope(other_id, good).error(), unopened);
  auto swapped = f.copy();
  std::swap(swapped.inviter_eph_pub, swapped.joiner_eph_pub);
  EXPECT_EQ(open_credential_envelope(swapped, good).error(), unopened);
  auto underived = f.copy();
  underived.k_enroll.reset();
  EXPECT_EQ(open_credential_envelope(underived, good).error(), QvError(ErrorKind::Protocol, "k_enroll not derived"));

  const Bytes for_another = f.sealed(envelope_of(f.account, crypto::Ed25519PublicKey{9}));
  EXPECT_EQ(open_credential_envelope(f.keys, for_another).error(),
            QvError(ErrorKind::CertInvalid, "enroll credential cert.did != joiner device pubkey (B.9.4)"));
  auto foreign = envelope_of(f.account, f.joiner);
  foreign.cert = Account(0x43).cert_for(f.joiner);
  EXPECT_EQ(open_credential_envelope(f.keys, f.sealed(foreign)).error(),
            QvError(ErrorKind::CertInvalid, "cert aid does not match expected account pubkey"));
}

}  // namespace detail_credential_envelope_test
}  // namespace qv::enroll
