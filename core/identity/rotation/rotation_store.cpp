/*
 * Keeps a device's rotation history in memory and mirrors it to one file. Loading falls back to an
 * empty history when the file gives nothing usable; queries then work on copies taken under the
 * store lock. A save changes the memory first, encodes the result under that same lock and writes
 * it out after releasing it, so memory can be ahead of the disk when a write fails.
 */
#include "core/identity/rotation/rotation_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/identity/files/read_whole_file.h"
#include "core/identity/rotation/rotation_file_write.h"
#include "core/identity/rotation/rotation_version.h"
#include "core/obs/log.h"

namespace qv::identity {
namespace {

// Every temporary name the process takes is new, whichever copy saves.

RotationFile empty_file(const DeviceId& self) {
  RotationFile f;
  f.epoch.writer = self.text();
  return f;
}

}  // namespace

Result<std::unique_ptr<RotationStore>> load_rotation_store(const IdentitySlot& identity,
                                                           const std::filesystem::path& data_dir) {
  auto self = identity.current_device_id();
  if (!self) return std::unexpected(std::move(self.error()));
  // Replaced only after a full decode, so a missing file and a damaged one both leave this empty
  // state in place.
  RotationFile file = empty_file(*self);
  if (auto bytes = read_whole_file(data_dir / kRotationFileName)) {
    if (auto decoded = decode_rotation_file(*bytes)) {
      file = std::move(*decoded);
    } else {
      log::warn(kRotationLogTarget,
                fmt::format("rotation store unreadable, starting empty: {}", format_qv_error(decoded.error())));
    }
  }
  // The constructor is private and open only to friends, so std::make_unique could not call it.
  return std::unique_ptr<RotationStore>(new RotationStore(data_dir, std::move(file)));
}

RosterVersion rotation_store_current(const RotationStore& store) {
  return store.file_.with([](const RotationFile& f) { return f.epoch; });
}

std::vector<AccountRotateWire> rotation_store_records(const RotationStore& store, const RosterVersion& epoch) {
  return store.file_.with([&](const RotationFile& f) {
    std::vector<AccountRotateWire> out;
    for (const AccountRotateWire& r : f.records)
      if (lww_prefer(r.new_roster_version, epoch)) out.push_back(r);
    return out;
  });
}

std::set<std::string> rotation_store_list(const RotationStore& store) {
  return store.file_.with([](const RotationFile& f) {
    std::set<std::string> out;
    for (const AccountRotateWire& r : f.records) out.insert(r.removed_device_id);
    return out;
  });
}

std::vector<crypto::Ed25519PublicKey> rotation_store_key_set(const RotationStore& store,
                                                             const crypto::Ed25519PublicKey& key) {
  // Copied out so that the hex decoding runs without the lock.
  const std::vector<std::string> retired = store.file_.with([](const RotationFile& f) { return f.retired; });
  std::vector<crypto::Ed25519PublicKey> out{key};
  // Saves append at the back, so walking backwards gives the newest first, and a repeated key
  // keeps its newest place.
  for (auto it = retired.rbegin(); it != retired.rend(); ++it) {
    if (it->size() != 2 * crypto::kPublicKeySize) continue;
    auto k = crypto::hex_decode_array<crypto::kPublicKeySize>(*it);
    if (k && std::ranges::find(out, *k) == out.end()) out.push_back(*k);
  }
  return out;
}

Status save_rotation_store(RotationStore& store, const AccountRotateWire& record,
                           const crypto::Ed25519PublicKey& retired_key) {
  // Held from the change to the rename, and taken before the store lock. Without it, two saves
  // could encode in one order and rename in the other, leaving the older state on disk.
  return store.save_order_.with([&](std::monostate&) -> Status {
    auto bytes = store.file_.with([&](RotationFile& f) {
      f.epoch = record.new_roster_version;
      f.records.push_back(record);
      f.retired.push_back(crypto::hex_lower(retired_key));
      if (f.records.size() > kRotationStoreMaxRecords)
        f.records.erase(f.records.begin(), f.records.end() - static_cast<std::ptrdiff_t>(kRotationStoreMaxRecords));
      // Runs after the records are trimmed, since their final count is the bound: 2 records and 4
      // retired keys drop the 2 oldest keys.
      if (f.retired.size() > f.records.size())
        f.retired.erase(f.retired.begin(), f.retired.end() - static_cast<std::ptrdiff_t>(f.records.size()));
      return encode_rotation_file(f);
    });
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return write_rotation_file_atomic(store.data_dir_ / kRotationFileName, *bytes);
  });
}

}  // namespace qv::identity
