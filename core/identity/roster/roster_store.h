// RosterStore: this device's list of the devices of its own account, kept in
// memory behind the roster lock and written whole to roster.bin in the data
// folder after every change.
//
// Every entry other than this device's own must carry a certificate that the
// account key signed; entries that fail that check never enter (merge, add)
// and are dropped when the file is read again (open). Devices are only added
// or replaced, never removed: a revoked device's entry stays, and the member
// list leaves it out.
//
// Threading: every method may be called from any plain thread and blocks on
// the disk when it saves. Changes to one roster.bin are serialised by a lock
// per file that is held from the change through the rename, so the file on
// disk always ends as the last change made it; the roster lock itself is held
// only while the contents are read or changed, never while a file is written,
// so readers do not wait for the disk. Lock order: file lock, then roster lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/roster/roster_entry.h"
#include "core/identity/roster/roster_identity.h"
#include "core/identity/roster/roster_sync.h"
#include "core/identity/roster/versioned_field.h"
#include "core/platform/clocks.h"

namespace qv::crypto {
class Ed25519PointMemo;
}

namespace qv::identity {

struct RosterContents {
  RosterVersion version;
  RosterEntries entries;
};

struct RosterMergeResult {
  std::size_t accepted = 0;  // distinct incoming device ids that passed the entry check
  bool changed = false;      // the roster (entries or version) differs from before

  friend bool operator==(const RosterMergeResult&, const RosterMergeResult&) = default;
};

class RosterStore {
 public:
  using FileLock = NamedMutex<std::monostate>;

  // Reads roster.bin in `data_dir` or starts a new roster holding only this
  // device, refreshes this device's own entry from its certificate, drops
  // (with a standard-error line each) entries whose certificate does not pass
  // the entry check, and writes the file back.
  // Fails with the identity's errors unchanged; the own certificate's decode
  // error; Internal "roster open: self-cert aid != account_pub"; Io "read
  // roster: {why}"; or the Internal texts of decode_roster_file. A malformed
  // file is left as it is. A failed write does not fail the open: it is
  // logged and the roster carries on in memory, written at its next change.
  static Result<std::unique_ptr<RosterStore>> open(const std::filesystem::path& data_dir,
                                                   const RosterIdentity& identity,
                                                   const Clock& clock = system_clock());

  RosterStore(const RosterStore&) = delete;
  RosterStore& operator=(const RosterStore&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& self_device_id() const { return self_device_id_; }
  const crypto::Ed25519PublicKey& account_pub() const { return account_pub_; }

  // A copy of version and entries taken under the roster lock.
  RosterContents snapshot() const;

  // Merges up to the first 256 of `incoming` (more are cut with a line),
  // dropping those that fail the entry check (a line each). For each device
  // the newer name and the newer last-active field win (last writer wins, the
  // held one on a tie), and the certificate travels with the name. The roster
  // version becomes the newer of the local one and `incoming_version`, whose
  // revision is first clamped to the local revision + 1000 (a line when it
  // was); with no entry accepted the version stays. Saves only when something
  // changed; the save's Io error is returned, with the merge kept in memory.
  Result<RosterMergeResult> merge(std::vector<RosterEntry> incoming, const RosterVersion& incoming_version);

  // Converts a received roster (up to its first 256 rows, a line when cut)
  // and merges it as above; rows that do not decode are skipped with a line.
  Result<RosterMergeResult> merge_sync(const RosterSync& sync);

  // Adds or refreshes one device from its certificate through merge, with a
  // roster version one above the local one. A certificate that does not decode
  // is the Protocol error; one that fails the entry check gives false (and a
  // line) without touching the file.
  Result<bool> add_cert(const SignedCertBody& cert, std::uint64_t name_rev, std::int64_t now_ms);

  // Replaces the entry of the certificate's device (this device, newly
  // signed), one name revision above the held one, raises the roster version
  // whether or not anything else changed, and saves. Gives whether the entry
  // changed; a body that does not decode is its Protocol error, a failed save
  // its Io error (the change stays in memory).
  Result<bool> update_self(const SignedCertBody& cert, std::int64_t now_ms);

 private:
  RosterStore(std::filesystem::path data_dir, std::string self_device_id, const crypto::Ed25519PublicKey& account_pub,
              std::shared_ptr<FileLock> file_lock, RosterContents contents);

  // Builds the file under the roster lock and writes it outside it. The caller
  // holds file_lock_.
  Status save_locked() const;

  friend Status save_roster_file(const RosterStore& store);

  const std::filesystem::path data_dir_;
  const std::string self_device_id_;
  const crypto::Ed25519PublicKey account_pub_;
  const std::shared_ptr<FileLock> file_lock_;  // shared by every store of the same roster.bin
  NamedMutex<RosterContents> contents_;
};

// Writes the whole roster to roster.bin. Fails with the Io texts of
// write_roster_file_atomic; the old file then stays as it was.
Status save_roster_file(const RosterStore& store);

// Why `entry` may not be in `store`'s roster, or nothing when it may: its
// certificate must verify under the account key ("cert verify failed: {the
// error's display text}"), its id must be the hash of the certificate's device
// key ("device_id key does not match cert did"), and its key must be that key
// ("entry device_pub does not match cert did"). Takes no lock.
std::optional<std::string> check_roster_entry(const RosterStore& store, const RosterEntry& entry);
// The same, keeping each key's point check in `points` for the other entries
// of one call.
std::optional<std::string> check_roster_entry(const RosterStore& store, const RosterEntry& entry,
                                              crypto::Ed25519PointMemo& points);

// The certificates of the roster: this device's first when present, then the
// others by ascending device id.
std::vector<SignedCertBody> roster_device_list(const RosterStore& store);

}  // namespace qv::identity
