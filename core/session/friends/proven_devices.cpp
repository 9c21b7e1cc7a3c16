/*
 * Keeps the proven devices in memory and mirrors them to their store file. Both changing functions
 * take the write lock first, change and encode the entries under the inner data lock, and write
 * the bytes once that inner lock is released. Holding the outer lock throughout stops an older
 * encoding from overwriting a newer one.
 */
#include "core/session/friends/proven_devices.h"

#include <optional>
#include <string>

#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/services/friends/friend_stores.h"
#include "core/session/core_session.h"
#include "core/session/store_file.h"

namespace qv::friends {

namespace detail_proven_devices {

std::string proven_owner_text(session::CoreSession& core) {
  const auto owner = core.identity().current_account_id();
  return owner ? owner->text() : std::string();
}

// A failed write leaves the change in memory; as the whole set is encoded each time, the next
// successful write makes up for it.
void write_proven_bytes(session::CoreSession& core, const std::string& bytes) {
  if (auto s = session::write_store_file(core.data_dir(), kProvenDevicesFile, bytes, "write proven devices"); !s)
    log::debug(kFriendsLogTarget, "persist proven devices failed (best-effort)", {{"error", s.error().text}});
}

}  // namespace detail_proven_devices
using namespace detail_proven_devices;

void forget_proven_devices_of(session::CoreSession& core, std::string_view account) {
  core.friends().proven_write.with([&](std::monostate&) {
    const std::string owner = proven_owner_text(core);
    const std::string bytes = core.friends().proven.with([&](ProvenDevices& p) {
      std::erase_if(p.entries, [&](const auto& e) { return e.second.account_id == account; });
      return encode_proven_devices(p, owner);
    });
    write_proven_bytes(core, bytes);
  });
}

void record_proven_device(session::CoreSession& core, std::string_view device_id, std::string_view account,
                          const crypto::Ed25519PublicKey& key) {
  if (device_id.empty() || account.empty()) return;
  ProvenDevice device{std::string(account), std::nullopt};
  // On a mismatch the device is still tied to the account, only without a key.
  if (identity::key_id_hex(key) == device_id) device.key = key;
  core.friends().proven_write.with([&](std::monostate&) {
    const std::string owner_text = proven_owner_text(core);
    // An empty result means nothing changed, and the disk is left alone.
    auto bytes = core.friends().proven.with([&](ProvenDevices& p) -> std::optional<std::string> {
      // The comparison covers account and key, so an entry held without a key counts as changed
      // once its matching key arrives.
      for (const auto& [id, held] : p.entries)
        if (id == device_id && held == device) return std::nullopt;
      p.insert(std::string(device_id), device);
      return encode_proven_devices(p, owner_text);
    });
    if (bytes) write_proven_bytes(core, *bytes);
  });
}

}  // namespace qv::friends
