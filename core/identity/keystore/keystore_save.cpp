#include <limits>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/random.h"
#include "core/identity/files/atomic_write.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_passphrase.h"
#include "core/identity/keystore/keystore_save_internal.h"
#include "core/platform/host_key_store/host_key_store.h"

namespace qv::identity {
namespace {

struct SealingCopy {
  crypto::SecretBytes file_key;
  KeystoreSalt salt{};
  std::optional<crypto::Bytes> wrapped_key;
};

// Applies a pending re-key (new salt, new key) and copies what a write needs.
Result<SealingCopy> sealing_for_write(DeviceKeystore& store) {
  return store.sealing.with([](KeystoreSealing& s) -> Result<SealingCopy> {
    if (s.rekey_pending) {
      const auto salt = crypto::random_array<keystore_format::kSaltSize>();
      if (!s.wrapped_key) {
        auto key = keystore_passphrase_kdf(s.label.view(), salt);
        if (!key) return std::unexpected(key.error());
        s.file_key = std::move(*key);
      } else {
        auto w = platform::os_key_store_wrap(salt);
        if (!w) return fail(ErrorKind::Keystore, "OS key store unavailable for re-key");
        s.file_key = std::move(w->key);
        s.wrapped_key = std::move(w->wrapped);
      }
      s.salt = salt;
      s.rekey_pending = false;
    }
    return SealingCopy{s.file_key.clone(), s.salt, s.wrapped_key};
  });
}

}  // namespace

namespace detail {

Status keystore_save_locked(DeviceKeystore& store, KeystoreBlob blob) {
  auto seal = sealing_for_write(store);
  if (!seal) return std::unexpected(seal.error());
  {
    const crypto::SecretBytes plain = encode_keystore_blob(blob);
    std::optional<crypto::ByteView> wrapped;
    if (seal->wrapped_key) wrapped = crypto::ByteView(*seal->wrapped_key);
    auto written = write_keystore_file(store, seal->file_key.key(), seal->salt, wrapped, plain.view());
    if (!written) return written;
  }
  store.contents.with([&](std::optional<KeystoreBlob>& c) { c = std::move(blob); });
  return {};
}

}  // namespace detail

Status keystore_save(DeviceKeystore& store, KeystoreBlob blob) {
  return store.save_lock.with([&](std::monostate&) { return detail::keystore_save_locked(store, std::move(blob)); });
}

Status keystore_update(DeviceKeystore& store, const KeystoreChange& change) {
  return store.save_lock.with([&](std::monostate&) -> Status {
    auto current = store.contents.with([](std::optional<KeystoreBlob>& c) {
      return c ? std::optional<KeystoreBlob>(c->clone()) : std::nullopt;
    });
    auto next = change(current ? &*current : nullptr);
    if (!next) return std::unexpected(next.error());
    return detail::keystore_save_locked(store, std::move(*next));
  });
}

Status write_keystore_file(DeviceKeystore& store, crypto::KeyView file_key, const KeystoreSalt& salt,
                           std::optional<crypto::ByteView> wrapped, crypto::ByteView plaintext) {
  if (wrapped && wrapped->size() > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::Keystore, "seal failed");
  const auto nonce = crypto::random_array<crypto::kNonceSize>();
  const auto header =
      keystore_header_bytes(wrapped ? keystore_format::kVersion2 : keystore_format::kVersion1);
  const auto ciphertext = crypto::aead_seal(file_key, nonce, plaintext, keystore_aad(header, salt));
  const auto file = build_keystore_file(salt, nonce, wrapped, ciphertext);
  return write_file_atomic(store.data_folder(), names::kKeystoreFile, file);
}

}  // namespace qv::identity
