/*
 * Runs the removal plan over a served list in which all but one entry should be turned down or be
 * a repeat, then looks up single devices in the same list. Real key pairs are generated, so ids,
 * hashes and signatures are checked for real and differ on each run.
 */
#include "core/session/device_removal/removal_plan.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/key_id.h"
#include "core/session/device_removal/removal_server_steps.h"

namespace qv::session {
namespace {

const std::string kAccountId(64, 'a');

// Builds an entry without a signature, whose claimed id is free to disagree with its key. The
// properly signed entries come from the production helper instead.
DeviceCert served(const crypto::Ed25519PublicKey& key, std::string claimed_id, std::string name) {
  DeviceCert c;
  c.payload.account_id = kAccountId;
  c.payload.device_id = std::move(claimed_id);
  c.payload.device_pubkey = crypto::base64_encode(key);
  c.payload.enrolled_at = 1'700'000'000;
  c.payload.name = std::move(name);
  c.payload.type = "phone";
  return c;
}

TEST(RemovalPlan, AddsEachProvenDeviceOnceAndIgnoresEntriesWhoseKeyIsNotTheirs) {
  const auto account = crypto::generate_ed25519_keypair();
  const auto own = crypto::generate_ed25519_keypair();
  const auto listed = crypto::generate_ed25519_keypair();
  const auto newcomer = crypto::generate_ed25519_keypair();
  const auto impostor = crypto::generate_ed25519_keypair();
  const auto unproven = crypto::generate_ed25519_keypair();
  const auto unsigned_device = crypto::generate_ed25519_keypair();
  const std::string own_id = identity::key_id_hex(own.public_key);
  const std::string newcomer_id = identity::key_id_hex(newcomer.public_key);

  auto cert_of = [&](const crypto::Ed25519PublicKey& did) {
    identity::CertBody b{.v = 1, .aid = account.public_key, .did = did, .name = "n", .type = "desktop", .enrolled = 1};
    return identity::sign_device_cert(b, account.seed.key());
  };
  // This device and one other are already in the roster, so the served entries for them must add
  // nothing.
  const std::vector<identity::SignedCertBody> roster{cert_of(own.public_key), cert_of(listed.public_key)};
  auto signed_by_account = [&](const crypto::Ed25519PublicKey& did, std::string name) {
    identity::CertBody b{.v = 1, .aid = account.public_key, .did = did, .name = std::move(name), .type = "phone",
                         .enrolled = 1'700'000'000'000};
    return served_device_cert(kAccountId, b, account.seed.key());
  };
  // Each entry meets a different rule. The impostor's key doesn't hash to the id it claims, and it
  // stands before the real newcomer to show that a false claim doesn't use up the id. The repeated
  // newcomer has another name, which tells the two apart in the result.
  const std::vector<DeviceCert> chain{
      signed_by_account(listed.public_key, "already there"),
      served(impostor.public_key, newcomer_id, "claims the newcomer's id"),
      served(unsigned_device.public_key, identity::key_id_hex(unsigned_device.public_key), "not signed"),
      signed_by_account(unproven.public_key, "not proven by the chain"),
      signed_by_account(newcomer.public_key, "Phone"),
      signed_by_account(newcomer.public_key, "Phone again"),
      signed_by_account(own.public_key, "this device"),
  };
  // The unsigned device is listed as proven, so only its missing signature can keep it out. The
  // unproven one is left out here although its certificate is signed, so only this set can stop
  // it.
  std::set<std::string> proven;
  for (const auto* k : {&own.public_key, &listed.public_key, &newcomer.public_key, &unsigned_device.public_key}) {
    proven.insert(identity::key_id_hex(*k));
  }

  const auto plan = plan_device_removal(roster, chain, proven, own_id, kAccountId, account.public_key);
  // Two roster certificates plus the newcomer make three; the roster entries keep their places and
  // come first.
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0], roster[0]);
  EXPECT_EQ(plan[1], roster[1]);
  const auto added = identity::decode_cert_body(plan[2].body).value();
  EXPECT_EQ(added.did, newcomer.public_key);
  EXPECT_EQ(added.aid, account.public_key);
  // The first of the two newcomer entries wins, so the name is not "Phone again".
  EXPECT_EQ(added.name, "Phone");
  // The time went from milliseconds to seconds in the served certificate and back in the plan,
  // without loss because it was a whole second.
  EXPECT_EQ(added.enrolled, 1'700'000'000'000);

  EXPECT_EQ(find_roster_device(chain, newcomer_id), newcomer.public_key);
  EXPECT_EQ(find_roster_device(chain, std::string(64, 'f')), std::nullopt);
  // An entry whose key hashes to another id is never the device it claims.
  EXPECT_EQ(find_roster_device(std::span(chain).subspan(1, 1), newcomer_id), std::nullopt);
}

}  // namespace
}  // namespace qv::session
