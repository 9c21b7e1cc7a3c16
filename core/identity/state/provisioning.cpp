#include "core/identity/state/provisioning.h"

#include <filesystem>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/files/account_id_file.h"
#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/self_cert_file.h"
#include "core/identity/keystore/keystore_access.h"

namespace qv::identity {
namespace {

std::int64_t enrolled_now_ms(const Clock& clock) {
  // The clock answers 0 before the epoch; anything past i64 is not a date.
  const std::uint64_t ms = clock.unix_ms();
  return ms > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(ms);
}

// The files, then the key store (the commit point), then memory.
Status commit_identity(const IdentityContext& ctx, crypto::KeyView account_seed, const AccountId& account_id,
                       const crypto::Ed25519PublicKey& account_public, const crypto::Ed25519KeyPair& device,
                       const crypto::X25519KeyPair& kex, const TlsIdentity& tls, const SignedCertBody& cert) {
  if (auto s = files::store_account_id(ctx.data_dir(), account_id.text(), account_public); !s) return s;
  if (auto s = files::save_self_cert_file(ctx.data_dir(), cert); !s) return s;
  if (auto s = provision_device_keys(ctx.keystore, account_seed, device, tls, kex); !s) return s;
  ctx.identity.replace(IdentityState{
      .account_id = account_id,
      .device_id = DeviceId::of_key(device.public_key),
      .self_cert = cert,
      .account_public = account_public,
      .device_public = device.public_key,
  });
  return {};
}

struct DeviceKeys {
  crypto::Ed25519KeyPair device;
  crypto::X25519KeyPair kex;
  TlsIdentity tls;
};

// The nearby identity's keys when the store has a blob, else new ones.
DeviceKeys device_keys_for_install(DeviceKeystore& keystore) {
  if (auto nearby = keystore_nearby_identity(keystore)) {
    return DeviceKeys{
        crypto::Ed25519KeyPair{std::move(nearby->device_secret), nearby->device_public},
        crypto::X25519KeyPair{std::move(nearby->kex_secret), nearby->kex_public},
        TlsIdentity{std::move(nearby->tls_key_der), std::move(nearby->tls_cert_der)},
    };
  }
  return DeviceKeys{crypto::generate_ed25519_keypair(), crypto::generate_x25519_keypair(),
                    generate_self_signed_cert()};
}

}  // namespace

bool account_installed(const IdentityContext& ctx) {
  if (!keystore_has_account(ctx.keystore)) return false;
  std::error_code ec;
  return std::filesystem::exists(ctx.data_dir() / files::kSelfCertFile, ec);
}

Status provision_device_keys(DeviceKeystore& keystore, crypto::KeyView account_seed,
                             const crypto::Ed25519KeyPair& device, const TlsIdentity& tls,
                             const crypto::X25519KeyPair& kex) {
  return keystore_update(keystore, [&](const KeystoreBlob* current) -> Result<KeystoreBlob> {
    KeystoreBlob b;
    b.account_secret = crypto::SecretBytes::copy_of(account_seed);
    b.device_secret = device.seed.clone();
    b.device_public = device.public_key;
    b.tls_key_der = tls.key_der.clone();
    b.tls_cert_der = tls.cert_der;
    b.kex_secret = kex.secret.clone();
    b.kex_public = kex.public_key;
    b.device_aux_secret = current ? current->device_aux_secret.clone() : crypto::random_secret(crypto::kKeySize);
    if (current && current->recovery) b.recovery = current->recovery->clone();
    return b;
  });
}

Status ensure_nearby_identity(DeviceKeystore& keystore) {
  if (keystore_nearby_identity(keystore)) return {};
  return keystore_update(keystore, [](const KeystoreBlob* current) -> Result<KeystoreBlob> {
    if (current) return current->clone();  // another thread was first
    auto device = crypto::generate_ed25519_keypair();
    auto kex = crypto::generate_x25519_keypair();
    auto tls = generate_self_signed_cert();
    KeystoreBlob b;
    b.account_secret = crypto::SecretBytes(crypto::kKeySize);
    b.device_secret = std::move(device.seed);
    b.device_public = device.public_key;
    b.tls_key_der = std::move(tls.key_der);
    b.tls_cert_der = std::move(tls.cert_der);
    b.kex_secret = std::move(kex.secret);
    b.kex_public = kex.public_key;
    b.device_aux_secret = crypto::random_secret(crypto::kKeySize);
    return b;
  });
}

Status install_device_identity(const IdentityContext& ctx, crypto::KeyView account_seed,
                               std::optional<std::string_view> account_id_text, std::string_view display_name,
                               std::string_view device_type) {
  if (account_installed(ctx)) return fail(ErrorKind::AccountExists);
  const auto account = crypto::ed25519_keypair_from_secret(account_seed);

  AccountId account_id = AccountId::of_key(account.public_key);
  if (account_id_text) {
    auto id = AccountId::from_text(*account_id_text);
    if (!id) return fail(ErrorKind::Internal, "account id is not 64 hex chars");
    account_id = std::move(*id);
  }

  DeviceKeys keys = device_keys_for_install(ctx.keystore);
  CertBody body;
  body.v = 1;
  body.aid = account.public_key;
  body.did = keys.device.public_key;
  body.name = std::string(display_name);
  body.type = std::string(device_type);
  body.enrolled = enrolled_now_ms(ctx.clock);
  const SignedCertBody cert = sign_device_cert(body, account_seed);

  return commit_identity(ctx, account_seed, account_id, account.public_key, keys.device, keys.kex, keys.tls, cert);
}

Status install_enrolled_identity(const IdentityContext& ctx, crypto::KeyView account_seed,
                                 const EnrolledIdentity& enrolled) {
  if (account_installed(ctx)) return fail(ErrorKind::AccountExists);
  const auto account = crypto::ed25519_keypair_from_secret(account_seed);
  auto body = decode_cert_body(enrolled.certificate.body);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->aid != account.public_key) return fail(ErrorKind::Internal, "enroll cert aid != account from seed");
  if (body->did != enrolled.device.public_key)
    return fail(ErrorKind::Internal, "enroll cert did != joiner device pubkey");

  auto account_id = AccountId::from_text(crypto::hex_lower(enrolled.account_id_value));
  if (!account_id) return std::unexpected(std::move(account_id.error()));
  return commit_identity(ctx, account_seed, *account_id, account.public_key, enrolled.device, enrolled.kex,
                         enrolled.tls, enrolled.certificate);
}

}  // namespace qv::identity
