// The device's key store: every secret this device keeps, sealed in
// keystore.bin in the data folder and held in memory by one DeviceKeystore per
// core session (shared by reference).
//
// Version 1 files are sealed under a key derived from the passphrase setting;
// version 2 files under a random file key that the OS key store keeps, the file
// holding only its wrapped form. A version 1 file moves to version 2 as soon as
// the OS key store is usable; the old file stays as keystore.bin.v1 until the
// next successful version 2 open.
//
// Locking: the sealing state and the contents have their own locks, never held
// together and each held only to copy or replace fields. Every whole-store
// replacement (save, update, re-key) holds the save lock across reading the
// contents, writing the file and swapping the contents in, so concurrent
// replacements are applied one after the other and the file always holds the
// last one. A pending re-key's Argon2id derivation or OS key store call runs
// before the save lock is taken, and is checked against the sealing state
// under it. Lock order: save lock, then sealing or contents.
//
// Every function here blocks on the disk and may call the OS key store; call
// from a plain or blocking thread. All errors are Keystore unless said.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/keystore/keystore_blob.h"
#include "core/identity/keystore/keystore_format.h"
#include "core/identity/keystore/keystore_names.h"

namespace qv::identity {

struct KeystoreSealing {
  crypto::SecretBytes label;                 // the passphrase a version 1 re-key derives from
  std::optional<crypto::Bytes> wrapped_key;  // absent for a version 1 store
  crypto::SecretBytes file_key;              // 32 bytes
  KeystoreSalt salt{};
  bool rekey_pending = false;                // the next save draws a new salt and key
};

class DeviceKeystore {
 public:
  DeviceKeystore(std::filesystem::path data_folder, KeystoreSealing sealing, std::optional<KeystoreBlob> blob)
      : data_folder_(std::move(data_folder)), sealing(names::kKeystoreLock, std::move(sealing)),
        contents(names::kKeystoreLock, std::move(blob)) {}

  const std::filesystem::path& data_folder() const { return data_folder_; }

  // After a local wipe: the next save seals under a new salt and a new key.
  void mark_rekey_pending() {
    sealing.with([](KeystoreSealing& s) { s.rekey_pending = true; });
  }

 private:
  std::filesystem::path data_folder_;

 public:
  // The state below is for the functions of the key store only.
  NamedMutex<KeystoreSealing> sealing;
  NamedMutex<std::optional<KeystoreBlob>> contents;  // the "keystore" lock; empty: locked
  NamedMutex<std::monostate> save_lock{names::kKeystoreSaveLock};
};

// Opens keystore.bin in `data_folder` (which exists), or prepares a new store
// when there is none (nothing is written until the first save). Errors: "read
// keystore: {}", "truncated keystore file", "bad keystore magic/version",
// "wrong passphrase or corrupt keystore", the blob decoder's texts, "keystore is
// wrapped by the OS key store, which is unavailable on this host" + hint, "OS
// key store refused to unwrap the keystore key (different user, machine, or a
// tampered file)" + hint. A failed open changes no file. A version 1 file is
// re-keyed to version 2 when the OS key store is usable (a failure there only
// leaves it at version 1); a blob of the older form without an aux secret is
// saved once with the aux secret drawn for it.
Result<std::shared_ptr<DeviceKeystore>> open_keystore(const std::filesystem::path& data_folder);

// The hint appended to the two OS key store refusals of open_keystore.
inline constexpr std::string_view kKeystoreRecoveryHint =
    "; if this follows a password reset or profile rebuild the key is unrecoverable \xe2\x80\x94 restore "
    "keystore.bin.v1 if present, else re-provision this device";

// Seals `blob`, writes the file, then makes it the contents. A failed write
// leaves file and contents as they were. Errors: "OS key store unavailable for
// re-key" or "argon2: {}" (a pending re-key), the writer's errors.
Status keystore_save(DeviceKeystore& store, KeystoreBlob blob);

// A whole-store replacement: `change` gets the current contents (nullptr when
// locked) and returns the new blob or an error, which is returned unchanged
// without writing. The save lock is held across the whole call, so `change`
// must not call back into this store.
using KeystoreChange = std::function<Result<KeystoreBlob>(const KeystoreBlob* current)>;
Status keystore_update(DeviceKeystore& store, const KeystoreChange& change);

// Builds the file bytes (version 2 when `wrapped` is present) with a fresh
// nonce and writes them as keystore.bin through the atomic writer.
Status write_keystore_file(DeviceKeystore& store, crypto::KeyView file_key, const KeystoreSalt& salt,
                           std::optional<crypto::ByteView> wrapped, crypto::ByteView plaintext);

// Moves the store to version 2 under its current salt, keeping the replaced
// file as keystore.bin.v1. Nothing to do (ok) while locked. "OS key store
// unavailable" when the OS key store is unusable or refuses the key; then
// keystore.bin is unchanged.
Status rekey_keystore_to_os(DeviceKeystore& store);

}  // namespace qv::identity
