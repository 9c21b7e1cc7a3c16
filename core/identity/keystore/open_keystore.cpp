/*
 * Loads the keystore file of a data folder, or prepares a new store in memory when there is none,
 * and returns it as a shared DeviceKeystore. The version in the file decides whether the file key
 * is derived from the passphrase or unwrapped by the OS key store; both ways end in a decoded blob
 * and the sealing that later saves reuse. Once the store object exists, opening may also write: it
 * moves a version 1 file to the OS key store, or saves an aux secret that was missing. Errors
 * while reading fail the open, whereas errors in these later writes are only logged.
 */
#include <cerrno>
#include <system_error>

#include "core/domain/crypto/random.h"
#include "core/identity/files/read_whole_file.h"
#include "core/identity/identity_names.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_passphrase.h"
#include "core/obs/log.h"
#include "core/platform/host_key_store/host_key_store.h"

namespace qv::identity {
namespace {

// What reading yields before a DeviceKeystore exists. decoded stays empty for a new store, which
// then starts without contents.
struct Opened {
  KeystoreSealing sealing;
  std::optional<DecodedKeystoreBlob> decoded;
  bool v1_with_os_store = false;  // a version 1 file on a host whose OS key store is usable
};

Result<Opened> new_store(const std::filesystem::path& folder) {
  Opened o;
  // The label is kept even when the OS key store holds the key. For a store sealed under the
  // passphrase, a later re-key derives its new key from it.
  o.sealing.label = keystore_passphrase();
  o.sealing.salt = crypto::random_array<keystore_format::kSaltSize>();
  std::optional<platform::WrappedKey> w;
  if (platform::os_key_store_usable(folder)) w = platform::os_key_store_wrap(o.sealing.salt);
  // A refused wrap is no error here: nothing is on disk yet, so the store can start under the
  // passphrase. Whether wrapped_key is set later decides if a save writes version 2 or version 1.
  if (w) {
    o.sealing.file_key = std::move(w->key);
    o.sealing.wrapped_key = std::move(w->wrapped);
  } else {
    auto key = keystore_passphrase_kdf(o.sealing.label.view(), o.sealing.salt);
    if (!key) return std::unexpected(key.error());
    o.sealing.file_key = std::move(*key);
  }
  return o;
}

Result<Opened> open_v1(const std::filesystem::path& folder, crypto::ByteView file) {
  Opened o;
  o.v1_with_os_store = platform::os_key_store_usable(folder);
  auto h = read_keystore_header_v1(file);
  if (!h) return std::unexpected(h.error());
  o.sealing.label = keystore_passphrase();
  auto key = keystore_passphrase_kdf(o.sealing.label.view(), h->salt);
  if (!key) return std::unexpected(key.error());
  // Header and salt go in again because the file was sealed with them as associated data; if
  // either differs, decryption fails.
  auto d = decode_keystore_blob(key->key(), keystore_header_bytes(keystore_format::kVersion1), h->salt, h->nonce,
                                h->ciphertext);
  if (!d) return std::unexpected(d.error());
  o.sealing.file_key = std::move(*key);
  o.sealing.salt = h->salt;
  o.decoded = std::move(*d);
  return o;
}

Result<Opened> open_v2(const std::filesystem::path& folder, crypto::ByteView file) {
  // There is no falling back to the passphrase: a version 2 file holds its key only in wrapped
  // form.
  if (!platform::os_key_store_usable(folder))
    return fail(ErrorKind::Keystore, std::string("keystore is wrapped by the OS key store, which is unavailable on "
                                                 "this host") +
                                         std::string(kKeystoreRecoveryHint));
  auto h = read_keystore_header_v2(file);
  if (!h) return std::unexpected(h.error());
  auto key = platform::os_key_store_unwrap(h->wrapped, h->salt);
  if (!key)
    return fail(ErrorKind::Keystore, std::string("OS key store refused to unwrap the keystore key (different user, "
                                                 "machine, or a tampered file)") +
                                         std::string(kKeystoreRecoveryHint));
  auto d = decode_keystore_blob(key->key(), keystore_header_bytes(keystore_format::kVersion2), h->salt, h->nonce,
                                h->ciphertext);
  if (!d) return std::unexpected(d.error());
  Opened o;
  o.sealing.label = keystore_passphrase();
  o.sealing.file_key = std::move(*key);
  o.sealing.salt = h->salt;
  // Kept so that later saves can write the same wrapped key back; they turn to the OS key store
  // only when a re-key is pending.
  o.sealing.wrapped_key = crypto::Bytes(h->wrapped.begin(), h->wrapped.end());
  o.decoded = std::move(*d);
  // Reached only after unwrapping and decoding succeeded, so the version 1 backup is no longer
  // needed. The error is ignored because usually there is no backup, and one that stays is tried
  // again at the next open.
  std::error_code ec;
  std::filesystem::remove(folder / std::string(names::kKeystoreBackupFile), ec);
  return o;
}

Result<Opened> read_store(const std::filesystem::path& folder) {
  auto file = read_whole_file(folder / std::string(names::kKeystoreFile));
  if (!file) {
    // Only a missing file means a new store. Any other error, such as denied access, must fail, or
    // the first save of a new store could replace a keystore that exists.
    if (file.error() == ENOENT) return new_store(folder);
    return fail(ErrorKind::Keystore, "read keystore: " + std::system_category().message(file.error()));
  }
  auto version = read_keystore_version(*file);
  if (!version) return std::unexpected(version.error());
  return *version == keystore_format::kVersion1 ? open_v1(folder, *file) : open_v2(folder, *file);
}

}  // namespace

Result<std::shared_ptr<DeviceKeystore>> open_keystore(const std::filesystem::path& data_folder) {
  auto opened = read_store(data_folder);
  if (!opened) return std::unexpected(opened.error());
  // True only when a blob was decoded, so the save below can clone the contents without checking
  // for empty.
  const bool aux_drawn = opened->decoded && opened->decoded->aux_secret_drawn;
  std::optional<KeystoreBlob> blob;
  if (opened->decoded) blob = std::move(opened->decoded->blob);
  auto store = std::make_shared<DeviceKeystore>(data_folder, std::move(opened->sealing), std::move(blob));

  bool rewritten = false;
  if (opened->v1_with_os_store) {
    // The re-key writes the whole blob, including an aux secret just drawn, so success makes the
    // second write unnecessary. If it fails, the store goes on under its passphrase key and the
    // aux secret is saved separately, still as version 1.
    if (auto r = rekey_keystore_to_os(*store); r) {
      rewritten = true;
    } else {
      log::warn(kIdentityLogTarget, "keystore stays at version 1", {{"error", r.error().text}});
    }
  }
  if (aux_drawn && !rewritten) {
    // The aux secret just drawn must survive this run: write it now, not at
    // some later save (a later open would draw another one).
    auto current = store->contents.with([](std::optional<KeystoreBlob>& c) { return c->clone(); });
    if (auto r = keystore_save(*store, std::move(current)); !r) {
      log::warn(kIdentityLogTarget, "keystore aux secret not saved at open", {{"error", r.error().text}});
    }
  }
  return store;
}

}  // namespace qv::identity
