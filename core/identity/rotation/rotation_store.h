// The rotation store: what this device knows of its account's key rotations,
// kept in rotations.bin in the data folder (layout in rotation_file_format.h):
// the seed epoch (the version of the newest rotation adopted), the newest
// rotation records, and the account keys those rotations retired. With it a
// device hands records to an own device that is behind, tells which devices a
// rotation removed, recognises a sibling still certified under a retired key,
// and numbers its own next rotation.
//
// There is no shared instance: every user loads its own copy, reads or
// changes it under the copy's "rotation store lock", and writes the whole file
// after a change. Two copies are independent; when both are saved the later
// rename wins. Within one copy saves are ordered from change to rename, so its
// file never goes back to an older state; the store lock itself is held only
// for the change and for the encoding, never while the file is written, so
// readers never wait for the disk.
//
// Threading: every function may be called from any plain thread; loading and
// saving block on the disk. A poisoned lock ends the process with the lock's
// name.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/roster/versioned_field.h"
#include "core/identity/rotation/account_rotate_wire.h"
#include "core/identity/rotation/rotation_file_format.h"
#include "core/identity/rotation/rotation_names.h"
#include "core/identity/state/identity_slot.h"

namespace qv::identity {

class RotationStore {
 public:
  RotationStore(const RotationStore&) = delete;
  RotationStore& operator=(const RotationStore&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  RotationStore(std::filesystem::path data_dir, RotationFile file)
      : data_dir_(std::move(data_dir)), file_(kRotationStoreLockName, std::move(file)) {}

  friend Result<std::unique_ptr<RotationStore>> load_rotation_store(const IdentitySlot& identity,
                                                                    const std::filesystem::path& data_dir);
  friend RosterVersion rotation_store_current(const RotationStore& store);
  friend std::vector<AccountRotateWire> rotation_store_records(const RotationStore& store, const RosterVersion& epoch);
  friend std::set<std::string> rotation_store_list(const RotationStore& store);
  friend std::vector<crypto::Ed25519PublicKey> rotation_store_key_set(const RotationStore& store,
                                                                      const crypto::Ed25519PublicKey& key);
  friend Status save_rotation_store(RotationStore& store, const AccountRotateWire& record,
                                    const crypto::Ed25519PublicKey& retired_key);

  const std::filesystem::path data_dir_;
  NamedMutex<std::monostate> save_order_{kRotationSaveLockName};
  NamedMutex<RotationFile> file_;
};

// The store of `data_dir`/rotations.bin for the identity installed in
// `identity`. Fails only with NoAccount, when no identity is installed, and
// then reads nothing. A missing or unreadable file gives the empty store
// (epoch {0, 0, 0, this device's id}, no records, no retired keys) silently; a
// file that is not a rotation file or does not parse gives the empty store and
// the warning "rotation store unreadable, starting empty: {error}" (target
// qv::svc::account) and is left as it is until the next save replaces it.
Result<std::unique_ptr<RotationStore>> load_rotation_store(const IdentitySlot& identity,
                                                           const std::filesystem::path& data_dir);

// A copy of the seed epoch.
RosterVersion rotation_store_current(const RotationStore& store);

// Copies of the stored records whose newRosterVersion wins strictly over
// `epoch` (lww_prefer), in stored order: what a device that is ahead sends to
// a sibling that announced `epoch`.
std::vector<AccountRotateWire> rotation_store_records(const RotationStore& store, const RosterVersion& epoch);

// The removedDeviceId of every stored record, ascending, each once.
std::set<std::string> rotation_store_list(const RotationStore& store);

// The account keys this device has held: `key` first, then each retired entry
// that is 64 hexadecimal digits, newest first, each key once.
std::vector<crypto::Ed25519PublicKey> rotation_store_key_set(const RotationStore& store,
                                                             const crypto::Ed25519PublicKey& key);

// Records `record` and the account key it retires, then writes the file. The
// epoch becomes the record's newRosterVersion; the record and the key's hex
// are appended; the oldest records beyond 16 are dropped, then the oldest
// retired keys beyond the number of records. The record is not judged here:
// the installer has checked that it wins. The copy keeps the change whatever
// the write does. Fails with Internal "encode rotations: {why}" or the Io
// texts of write_rotation_file_atomic ("write rotations: {why}", "rename
// rotations: {why}"); the previous file then stays in place.
Status save_rotation_store(RotationStore& store, const AccountRotateWire& record,
                           const crypto::Ed25519PublicKey& retired_key);

}  // namespace qv::identity
