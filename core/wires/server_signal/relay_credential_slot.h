// Where the WebRTC transport finds its relay credential client: empty, or the
// client bound to the core runtime it runs on. Refilled whenever the
// signalling server setting, the server link or the account link changes;
// emptied when there is no usable server or no device identity, and the
// transport then runs without relays.
//
// The slot's lock ("relay credential slot lock") is held only to copy or swap
// its contents; a replaced client is released outside it. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/domain/named_mutex.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/state/identity_slot.h"
#include "core/platform/runtime/runtime_handle.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/wires/server_signal/relay_minter.h"

namespace qv::wires {

struct RelayCredentialBinding {
  std::shared_ptr<RelayMinter> minter;
  RuntimeHandle runtime;  // the runtime its operations run on
};

class RelayCredentialSlot {
 public:
  RelayCredentialSlot() = default;
  RelayCredentialSlot(const RelayCredentialSlot&) = delete;
  RelayCredentialSlot& operator=(const RelayCredentialSlot&) = delete;

  // A copy of the binding, or nullopt while empty.
  std::optional<RelayCredentialBinding> get() const;
  void replace(RelayCredentialBinding binding);
  void clear();

 private:
  NamedMutex<std::optional<RelayCredentialBinding>> slot_{"relay credential slot lock"};
};

// Rebuilds the relay credential client and puts it into `slot` with a handle
// on `runtime`, replacing what was there:
//   1. the API base URL from `signal_url` (the signalling server setting) by
//      signal_url_to_api_base and the scheme policy; no server or an unusable
//      URL empties the slot;
//   2. the device key from `keystore`; no device identity empties the slot;
//   3. the account id from `identity`, absent when there is none;
//   4. the device id from the device's public key.
// Blocks briefly on the key store's locks; call from a plain thread, the
// blocking pool, or inside qv::run_blocking. `runtime` must be owned by a
// shared_ptr (as SafeRuntime::create gives it).
void server_api_credentials(std::optional<std::string_view> signal_url, identity::DeviceKeystore& keystore,
                            const identity::IdentitySlot& identity, SafeRuntime& runtime, RelayCredentialSlot& slot);

}  // namespace qv::wires
