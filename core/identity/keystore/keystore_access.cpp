/*
 * Copies parts of the sealed store's contents out under the contents lock, and replaces single
 * fields through keystore_update. Two helpers decide when a reader gets anything: with_blob needs
 * a blob, with_account also needs an account. Readers turn an empty result into an error or an
 * empty optional, and do hashing and key derivation on their copies after the lock is released.
 */
#include "core/identity/keystore/keystore_access.h"

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"

namespace qv::identity {
namespace {

// Runs fn(blob) under the "keystore" lock when a blob is present.
template <class F>
auto with_blob(DeviceKeystore& store, F&& fn) {
  using R = std::invoke_result_t<F, const KeystoreBlob&>;
  // The return type is spelled out because the two returns differ in type. fn has to return a
  // copy, as the blob may be replaced once the lock is released.
  return store.contents.with([&](std::optional<KeystoreBlob>& c) -> std::optional<R> {
    if (!c) return std::nullopt;
    return fn(*c);
  });
}

template <class F>
auto with_account(DeviceKeystore& store, F&& fn) {
  using R = std::invoke_result_t<F, const KeystoreBlob&>;
  return store.contents.with([&](std::optional<KeystoreBlob>& c) -> std::optional<R> {
    // A locked store and a blob without an account give the same empty result, so callers cannot
    // tell them apart.
    if (!c || !c->has_account()) return std::nullopt;
    return fn(*c);
  });
}

}  // namespace

Result<IdentityMaterial> keystore_identity_material(DeviceKeystore& store) {
  auto m = with_account(store, [](const KeystoreBlob& b) {
    IdentityMaterial m;
    m.tls_key_der = b.tls_key_der.clone();
    m.tls_cert_der = b.tls_cert_der;
    m.account_secret = b.account_secret.clone();
    m.device_secret = b.device_secret.clone();
    m.device_public = b.device_public;
    m.kex_secret = b.kex_secret.clone();
    m.kex_public = b.kex_public;
    return m;
  });
  if (!m) return fail(ErrorKind::NoAccount);
  // Derived from the copied secret outside the lock, so the curve arithmetic does not hold up
  // other users of the store.
  m->account_public = crypto::ed25519_keypair_from_secret(m->account_secret.key()).public_key;
  return std::move(*m);
}

bool keystore_has_account(DeviceKeystore& store) {
  // The answer can be out of date once the lock is released; the replacements below therefore test
  // again for themselves.
  return store.contents.with([](std::optional<KeystoreBlob>& c) { return c && c->has_account(); });
}

Result<DeviceIdWithSecret> keystore_device_id_hex(DeviceKeystore& store) {
  auto m = keystore_identity_material(store);
  if (!m) return std::unexpected(m.error());
  return DeviceIdWithSecret{DeviceId::of_key(m->device_public), std::move(m->device_secret)};
}

Result<DeviceId> keystore_device_id(DeviceKeystore& store) {
  // Takes the full route so that the account condition and its error stay the same; the copied
  // secret is dropped with d.
  auto d = keystore_device_id_hex(store);
  if (!d) return std::unexpected(d.error());
  return d->device_id;
}

std::optional<std::string> tls_cert_fingerprint_hex(DeviceKeystore& store) {
  auto cert = with_account(store, [](const KeystoreBlob& b) { return b.tls_cert_der; });
  if (!cert) return std::nullopt;
  return crypto::hex_lower(crypto::sha256_digest(*cert));
}

std::optional<RecoveryRecord> keystore_recovery_record(DeviceKeystore& store) {
  // The result is a nested optional: the outer one is empty without an account, the inner one when
  // the account has no record. The return below flattens both to nothing.
  auto r = with_account(store, [](const KeystoreBlob& b) {
    return b.recovery ? std::optional<RecoveryRecord>(b.recovery->clone()) : std::nullopt;
  });
  return r ? std::move(*r) : std::nullopt;
}

std::optional<RecoveryRecord> keystore_recovery_record_any(DeviceKeystore& store) {
  auto r = with_blob(store, [](const KeystoreBlob& b) {
    return b.recovery ? std::optional<RecoveryRecord>(b.recovery->clone()) : std::nullopt;
  });
  return r ? std::move(*r) : std::nullopt;
}

std::optional<crypto::SecretBytes> keystore_aux_secret(DeviceKeystore& store) {
  return with_blob(store, [](const KeystoreBlob& b) { return b.device_aux_secret.clone(); });
}

Result<NearbyIdentity> keystore_nearby_identity(DeviceKeystore& store) {
  auto n = with_blob(store, [](const KeystoreBlob& b) {
    // Filled by position, so the order must follow the members of NearbyIdentity. Several share a
    // type, and swapping two of those would still compile.
    return NearbyIdentity{b.device_secret.clone(), b.device_public,  b.tls_key_der.clone(), b.tls_cert_der,
                          b.kex_secret.clone(),    b.kex_public,     b.device_aux_secret.clone()};
  });
  if (!n) return fail(ErrorKind::Keystore, "Nearby device identity unprovisioned (no device key / TLS cert)");
  return std::move(*n);
}

Status replace_account_secret(DeviceKeystore& store, crypto::SecretBytes account_secret) {
  // The account test runs inside the change, under the save lock, so no other replacement can come
  // between the test and the write.
  return keystore_update(store, [&](const KeystoreBlob* current) -> Result<KeystoreBlob> {
    if (current == nullptr || !current->has_account()) return fail(ErrorKind::NoAccount);
    // Starting from a clone carries every other field over, and leaves the current contents
    // untouched if the write fails.
    KeystoreBlob next = current->clone();
    next.account_secret = account_secret.clone();
    return next;
  });
}

Status replace_recovery_record(DeviceKeystore& store, RecoveryRecord record) {
  return keystore_update(store, [&](const KeystoreBlob* current) -> Result<KeystoreBlob> {
    if (current == nullptr || !current->has_account()) return fail(ErrorKind::NoAccount);
    // The account secret stays as it is; an earlier recovery record, if there is one, is
    // overwritten.
    KeystoreBlob next = current->clone();
    next.recovery = record.clone();
    return next;
  });
}

}  // namespace qv::identity
