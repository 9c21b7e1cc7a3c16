/*
 * Pins the signed bytes of a rotation and the version ordering that decides which rotation wins.
 * Expected messages are assembled by hand from CBOR pieces and compared byte for byte, so a change
 * of layout shows up even when signer and verifier still agree with each other. The signature test
 * then works from the other side: it alters one part of a signed link at a time and checks whether
 * verification still passes.
 */
#include "core/identity/rotation/rotation_signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/cert/cert_test_fixtures_internal.h"
#include "core/identity/rotation/rotation_test_fixtures_internal.h"
#include "core/identity/rotation/rotation_version.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;

TEST(RotationVersionBytes, AreTheFixedMap) {
  // The initializers run value, rev, ts, writer, while the map is encoded as ts, rev, value,
  // writer. In the first case ts is -1; CBOR stores a negative n as -1 - n under major type 1,
  // hence head(1, 0). The last case needs longer heads: 300 does not fit one byte, ~0ull takes
  // eight, and a 30-byte text is past the 23 that fit in the first byte.
  const struct {
    RosterVersion version;
    Bytes want;
  } cases[] = {
      {{5, 1, -1, "w"},
       cat({head(5, 4), text("ts"), head(1, 0), text("rev"), uint(1), text("value"), uint(5), text("writer"),
            text("w")})},
      {{0, 0, 0, ""},
       cat({head(5, 4), text("ts"), uint(0), text("rev"), uint(0), text("value"), uint(0), text("writer"), text("")})},
      {{~0ull, 300, 1'700'000'000'000, std::string(30, 'a')},
       cat({head(5, 4), text("ts"), uint(1'700'000'000'000), text("rev"), uint(300), text("value"), uint(~0ull),
            text("writer"), text(std::string(30, 'a'))})},
  };
  for (const auto& c : cases) EXPECT_EQ(rotation_version_bytes(c.version), c.want) << c.version.writer;
}

TEST(RotationSigningMessage, IsLabelKeysIdVersionAndSortedRecipientsDigest) {
  const auto k = numbered_keypair(1).public_key;
  const auto next = numbered_keypair(2).public_key;
  const RosterVersion version{7, 3, 99, "writer"};
  // Given in descending order on purpose: the expected array below starts with 0xa1, so the test
  // fails if the sort is lost.
  const crypto::X25519PublicKey recipients[] = {x25519_filled(0xb2), x25519_filled(0xa1)};
  // 64 upper case 'A' digits decode to the 32 bytes of 0xaa expected below.
  auto m = rotation_signing_message(k, next, std::string(64, 'A'), version, recipients);
  ASSERT_TRUE(m.has_value()) << m.error().text;

  const Bytes recipients_cbor = cat({head(4, 2), bstr(x25519_filled(0xa1)), bstr(x25519_filled(0xb2))});
  EXPECT_EQ(rotation_recipients_cbor(recipients), recipients_cbor);
  const auto digest = crypto::sha256_digest(recipients_cbor);
  Bytes removed(32, 0xaa);
  const Bytes want =
      cat({Bytes(crypto::labels::kAccountRotationSignature.begin(), crypto::labels::kAccountRotationSignature.end()),
           Bytes(k.begin(), k.end()), Bytes(next.begin(), next.end()), removed, rotation_version_bytes(version),
           Bytes(digest.begin(), digest.end())});
  EXPECT_EQ(*m, want);
}

TEST(RotationSigningMessage, RefusesARemovedDeviceIdThatIsNot64HexDigits) {
  const auto k = numbered_keypair(1).public_key;
  // Length is judged before the digits: 63 valid digits report the length, while 63 digits and a
  // 'g' have the right length and fail as hex.
  const struct {
    std::string id;
    std::string text;
  } cases[] = {
      {"", "device_id must be 64 hex chars, got 0"},
      {std::string(63, 'a'), "device_id must be 64 hex chars, got 63"},
      {std::string(63, 'a') + "g", "device_id is not valid hex"},
  };
  for (const auto& c : cases) {
    auto m = rotation_signing_message(k, k, c.id, {}, {});
    ASSERT_FALSE(m.has_value()) << c.id;
    EXPECT_EQ(m.error(), QvError(ErrorKind::InvalidArgument, c.text));
  }
}

// True when the link's signature verifies under `by` over its fields as they
// now stand.
bool signature_holds(const AccountRotateWire& link, const crypto::Ed25519PublicKey& by) {
  // A link that does not decode counts as one whose signature does not hold.
  auto d = decode_account_rotate(link);
  if (!d) return false;
  std::vector<crypto::X25519PublicKey> recipients;
  // Only the recipient's key goes into the message; the envelope beside it does not, which is why
  // changing an envelope leaves the signature valid.
  for (const auto& e : d->sealed) recipients.push_back(e.second);
  auto m = rotation_signing_message(by, d->new_account_pub, d->removed_device_id, d->new_roster_version, recipients);
  return m && crypto::ed25519_verify_strict(by, *m, d->sig);
}

TEST(RotationSignature, CoversEverySignedFieldButNotTheOrderOfEntries) {
  const auto before = numbered_keypair(1);
  const auto after = numbered_keypair(2);
  // The added entry is a copy of the first one. Repeats are kept in the recipients array, so its
  // count goes up by one and the digest changes although no new key appears.
  const struct {
    const char* what;
    std::function<void(AccountRotateWire&)> change;
    bool holds;
  } cases[] = {
      {"unchanged", [](AccountRotateWire&) {}, true},
      {"sealed entries reversed", [](AccountRotateWire& w) { std::ranges::reverse(w.sealed); }, true},
      {"an envelope changed (the seal authenticates it)", [](AccountRotateWire& w) { w.sealed[0].env = "ff"; }, true},
      {"an entry's key changed",
       [](AccountRotateWire& w) { w.sealed[1].x25519_pub = crypto::hex_lower(x25519_filled(0xc3)); }, false},
      {"an entry added", [](AccountRotateWire& w) { w.sealed.push_back(w.sealed[0]); }, false},
      {"an entry dropped", [](AccountRotateWire& w) { w.sealed.pop_back(); }, false},
      {"version value", [](AccountRotateWire& w) { ++w.new_roster_version.value; }, false},
      {"version rev", [](AccountRotateWire& w) { ++w.new_roster_version.rev; }, false},
      {"version ts", [](AccountRotateWire& w) { --w.new_roster_version.ts; }, false},
      {"version writer", [](AccountRotateWire& w) { w.new_roster_version.writer += "x"; }, false},
      {"removedDeviceId", [](AccountRotateWire& w) { w.removed_device_id = removed_id(0x77); }, false},
      {"newAccountPub",
       [](AccountRotateWire& w) { w.new_account_pub = crypto::hex_lower(numbered_keypair(3).public_key); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case alters a newly made link, so changes do not pile up from one case to the next.
    AccountRotateWire link = make_link(before, after.public_key, 4);
    c.change(link);
    EXPECT_EQ(signature_holds(link, before.public_key), c.holds);
  }
}

TEST(LwwPrefer, OrdersByRevThenTsThenWriterBytes) {
  // Fields run value, rev, ts, writer. The writer case "\xc3" against "z" tells unsigned from
  // signed bytes: 0xc3 is 195 and beats 122, but as a signed char it would be -61 and lose. The
  // value takes no part, so versions differing only there lose in both directions, just as
  // identical ones do.
  const struct {
    RosterVersion a, b;
    bool a_wins;
  } cases[] = {
      {{0, 2, 0, "a"}, {0, 1, 9, "z"}, true},  // rev first, whatever ts and writer say
      {{0, 1, 9, "a"}, {0, 2, 0, "z"}, false},
      {{0, 1, 6, "a"}, {0, 1, 5, "z"}, true},     // equal rev: the greater ts
      {{0, 1, -1, "z"}, {0, 1, 0, "a"}, false},   // ts compared signed
      {{0, 1, 5, "b"}, {0, 1, 5, "a"}, true},     // equal rev and ts: the greater writer
      {{0, 1, 5, "ab"}, {0, 1, 5, "a"}, true},    // a proper prefix sorts first
      {{0, 1, 5, "\xc3"}, {0, 1, 5, "z"}, true},  // bytes compared unsigned
      {{0, 1, 5, "a"}, {0, 1, 5, "a"}, false},    // identical
      {{9, 1, 5, "a"}, {1, 1, 5, "a"}, false},    // only the value differs
      {{1, 1, 5, "a"}, {9, 1, 5, "a"}, false},
      {{0, ~0ull, 0, ""}, {0, ~0ull - 1, 0, ""}, true},  // rev compared unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a.rev << "/" << c.a.ts << "/" << c.a.writer << " vs " << c.b.rev << "/"
                                      << c.b.ts << "/" << c.b.writer);
    EXPECT_EQ(lww_prefer(c.a, c.b), c.a_wins);
  }
}

}  // namespace
}  // namespace qv::identity
