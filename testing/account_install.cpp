/*
 * Builds device identities for tests from the core's identity functions, handing their errors on
 * unchanged. Enrolling reads the inviter's keystore and current account id, so an account has to
 * be installed on the inviter first. Putting a certificate into a roster through a slot is a call
 * of its own.
 */
#include "testing/account_install.h"

#include <algorithm>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/identity/state/session_roster_identity.h"

namespace qv::testing {

Status install_test_account(const identity::IdentityContext& ctx, const crypto::ByteArray<32>& account_seed,
                            const std::string& name) {
  return identity::install_device_identity(ctx, account_seed, std::nullopt, name, "desktop");
}

Status enroll_test_device(const identity::IdentityContext& inviter, const identity::IdentityContext& joiner,
                          const std::string& name) {
  // The account secret is used twice below: it signs the joiner's certificate, and it is installed
  // on the joiner.
  auto secret = identity::keystore_identity_material(inviter.keystore);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto account_id = inviter.identity.current_account_id();
  if (!account_id) return fail(ErrorKind::NoAccount);
  const auto device = crypto::generate_ed25519_keypair();
  const auto kex = crypto::generate_x25519_keypair();
  const auto tls = identity::generate_self_signed_cert();
  // The certificate names the public half of the same fresh key pair that is installed below, so
  // the two have to come from one `device`.
  identity::CertBody body{.v = 1, .aid = secret->account_public, .did = device.public_key, .name = name,
                          .type = "desktop", .enrolled = kFixtureEnrolledAt};
  const auto cert = identity::sign_device_cert(body, secret->account_secret.key());
  // The id is kept as text while the installer takes raw bytes: 64 hex digits decode to 32 bytes.
  // The size check has to precede the copy into the fixed array, which has no bounds check of its
  // own.
  const auto id_bytes = crypto::hex_decode(account_id->text());
  if (!id_bytes || id_bytes->size() != 32) return fail(ErrorKind::Internal, "account id is not 64 hex chars");
  crypto::ByteArray<32> id_value;
  std::copy(id_bytes->begin(), id_bytes->end(), id_value.begin());
  return identity::install_enrolled_identity(joiner, secret->account_secret.key(), {id_value, device, kex, tls, cert});
}

Result<bool> add_to_test_roster(identity::RosterSlot& slot, const identity::IdentityContext& ctx,
                          const identity::SignedCertBody& cert) {
  identity::SessionRosterIdentity who(ctx);
  auto roster = identity::roster_shared(slot, ctx.data_dir(), who);
  if (!roster) return std::unexpected(std::move(roster.error()));
  return (*roster)->add_cert(cert, 1, kFixtureEnrolledAt);
}

}  // namespace qv::testing
