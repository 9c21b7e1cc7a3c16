#include <limits>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/random.h"
#include "core/identity/files/atomic_write.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_passphrase.h"
#include "core/platform/host_key_store/host_key_store.h"

namespace qv::identity {
namespace {

struct SealingCopy {
  crypto::SecretBytes file_key;
  KeystoreSalt salt{};
  std::optional<crypto::Bytes> wrapped_key;
};

// A new salt and file key for a pending re-key, made before the save lock is
// taken: Argon2id and the OS key store are slow and must not hold up writers
// or readers. `wrapped` tells which kind of store it was made for.
struct PreparedRekey {
  bool wrapped = false;
  SealingCopy sealing;
};

// Nothing when no re-key is pending; else the new salt and key.
Result<std::optional<PreparedRekey>> prepare_rekey(DeviceKeystore& store) {
  struct Pending {
    bool pending = false;
    bool wrapped = false;
    crypto::SecretBytes label;
  };
  Pending p = store.sealing.with([](KeystoreSealing& s) {
    return s.rekey_pending ? Pending{true, s.wrapped_key.has_value(), s.label.clone()} : Pending{};
  });
  if (!p.pending) return std::optional<PreparedRekey>{};
  PreparedRekey out;
  out.wrapped = p.wrapped;
  out.sealing.salt = crypto::random_array<keystore_format::kSaltSize>();
  if (!p.wrapped) {
    auto key = keystore_passphrase_kdf(p.label.view(), out.sealing.salt);
    if (!key) return std::unexpected(key.error());
    out.sealing.file_key = std::move(*key);
  } else {
    auto w = platform::os_key_store_wrap(out.sealing.salt);
    if (!w) return fail(ErrorKind::Keystore, "OS key store unavailable for re-key");
    out.sealing.file_key = std::move(w->key);
    out.sealing.wrapped_key = std::move(w->wrapped);
  }
  return std::optional<PreparedRekey>(std::move(out));
}

// What a write seals under, applying `prepared` when a re-key is still
// pending. Nothing when a re-key became pending (or changed kind) after
// `prepared` was made: the caller prepares again.
std::optional<SealingCopy> sealing_for_write(DeviceKeystore& store, std::optional<PreparedRekey>& prepared) {
  return store.sealing.with([&](KeystoreSealing& s) -> std::optional<SealingCopy> {
    if (s.rekey_pending) {
      if (!prepared || prepared->wrapped != s.wrapped_key.has_value()) return std::nullopt;
      s.file_key = std::move(prepared->sealing.file_key);
      s.salt = prepared->sealing.salt;
      if (prepared->wrapped) s.wrapped_key = std::move(prepared->sealing.wrapped_key);
      s.rekey_pending = false;
    }
    return SealingCopy{s.file_key.clone(), s.salt, s.wrapped_key};
  });
}

// Under the save lock: seals and writes `blob`, then makes it the contents.
// Nothing when the re-key must be prepared again.
std::optional<Status> save_locked(DeviceKeystore& store, std::optional<PreparedRekey>& prepared,
                                  const KeystoreBlob& blob) {
  auto seal = sealing_for_write(store, prepared);
  if (!seal) return std::nullopt;
  {
    const crypto::SecretBytes plain = encode_keystore_blob(blob);
    std::optional<crypto::ByteView> wrapped;
    if (seal->wrapped_key) wrapped = crypto::ByteView(*seal->wrapped_key);
    auto written = write_keystore_file(store, seal->file_key.key(), seal->salt, wrapped, plain.view());
    if (!written) return written;
  }
  store.contents.with([&](std::optional<KeystoreBlob>& c) { c = blob.clone(); });
  return Status{};
}

// Runs `step` under the save lock with a re-key prepared before it; again
// (rarely) when a re-key became pending meanwhile.
template <class Step>
Status with_save_lock(DeviceKeystore& store, Step step) {
  for (;;) {
    auto prepared = prepare_rekey(store);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto done = store.save_lock.with([&](std::monostate&) { return step(*prepared); });
    if (done) return std::move(*done);
  }
}

}  // namespace

Status keystore_save(DeviceKeystore& store, KeystoreBlob blob) {
  return with_save_lock(store, [&](std::optional<PreparedRekey>& prepared) {
    return save_locked(store, prepared, blob);
  });
}

// `change` runs under the save lock; a re-key that became pending meanwhile
// runs it once more on the same contents.
Status keystore_update(DeviceKeystore& store, const KeystoreChange& change) {
  return with_save_lock(store, [&](std::optional<PreparedRekey>& prepared) -> std::optional<Status> {
    auto current = store.contents.with([](std::optional<KeystoreBlob>& c) {
      return c ? std::optional<KeystoreBlob>(c->clone()) : std::nullopt;
    });
    auto next = change(current ? &*current : nullptr);
    if (!next) return Status(std::unexpected(next.error()));
    return save_locked(store, prepared, *next);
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
