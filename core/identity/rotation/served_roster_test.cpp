/*
 * Builds a roster that mixes properly signed entries with foreign, misaddressed and altered ones,
 * then filters it under two different keys. The entries are signed here with generated key pairs,
 * so each bad one is wrong in a single known way.
 */
#include "core/identity/rotation/served_roster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/rotation/rotation_test_fixtures_internal.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;

// A served roster as the server link reads it; only two of its lists are
// filtered.
struct Served {
  std::int64_t version = 0;
  std::vector<DeviceCert> devices;
  std::vector<Revocation> revocations;
  std::vector<std::string> handles;
  std::optional<std::string> genesis_pubkey;
};

TEST(VerifyServedRoster, KeepsOnlyWhatTheTrustedKeySignedInOrder) {
  const auto account = numbered_keypair(1);
  const auto stranger = numbered_keypair(2);
  const std::string account_id = key_id_hex(account.public_key);
  // The signer and the account id are separate arguments, so a certificate can be well signed and
  // still name another account.
  const auto cert = [&](std::string device, const crypto::Ed25519KeyPair& by, std::string aid) {
    CertPayload p{std::move(aid), std::move(device), std::string(44, 'A'), 1700000000, "Desk", "desktop", 1};
    // p is copied into the result, not moved, because the signature beside it is computed from the
    // same p.
    return DeviceCert{p, crypto::ed25519_sign_b64(crypto::as_bytes(cert_payload_canonical(p)), by.seed.key())};
  };
  const auto revocation = [&](std::string device, const crypto::Ed25519KeyPair& by) {
    RevocationPayload p{account_id, std::move(device), 1700000001, 4, 1};
    return Revocation{p, crypto::ed25519_sign_b64(crypto::as_bytes(revocation_payload_json(p)), by.seed.key())};
  };

  Served served;
  served.version = 12;
  // d1 is good, d2 has the wrong signer, and d3 has the right signer but another account id.
  served.devices = {cert("d1", account, account_id), cert("d2", stranger, account_id),
                    cert("d3", account, std::string(64, 'f')), cert("d4", account, account_id)};
  // Index 3 is d4, whose signature was valid until this change.
  served.devices[3].payload.name = "changed after signing";
  // A good entry after three bad ones: it must end up at index 1, which shows that a failure does
  // not stop the filter.
  served.devices.push_back(cert("d5", account, account_id));
  served.revocations = {revocation("r1", stranger), revocation("r2", account), revocation("r3", account)};
  served.handles = {"@me"};
  served.genesis_pubkey = "AAAA";

  const Served kept = verify_served_roster(served, account_id, account.public_key);
  ASSERT_EQ(kept.devices.size(), 2u);
  EXPECT_EQ(kept.devices[0].payload.device_id, "d1");
  EXPECT_EQ(kept.devices[1].payload.device_id, "d5");
  ASSERT_EQ(kept.revocations.size(), 2u);
  EXPECT_EQ(kept.revocations[0].payload.device_id, "r2");
  EXPECT_EQ(kept.revocations[1].payload.device_id, "r3");
  EXPECT_EQ(kept.version, 12);
  EXPECT_EQ(kept.handles, served.handles);
  EXPECT_EQ(kept.genesis_pubkey, served.genesis_pubkey);

  // Under another key only what that key signed survives.
  const Served other = verify_served_roster(served, account_id, stranger.public_key);
  // d2 names account_id and was signed by the stranger, so it passes once the stranger's key is
  // the trusted one.
  ASSERT_EQ(other.devices.size(), 1u);
  EXPECT_EQ(other.devices[0].payload.device_id, "d2");
  ASSERT_EQ(other.revocations.size(), 1u);
  EXPECT_EQ(other.revocations[0].payload.device_id, "r1");
}

}  // namespace
}  // namespace qv::identity
