/*
 * Holds the current relay credential client and rebuilds it from the server setting, the device
 * key and the account. A rebuild either replaces the whole binding or empties the slot.
 */
#include "core/wires/server_signal/relay_credential_slot.h"

#include <utility>

#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/wires/server_api/api_base_url.h"
#include "core/wires/server_signal/server_api_credentials.h"

namespace qv::wires {

std::optional<RelayCredentialBinding> RelayCredentialSlot::get() const {
  // The copy shares ownership of the client, so a caller can go on using it after the slot is
  // replaced or cleared.
  return slot_.with([](const std::optional<RelayCredentialBinding>& b) { return b; });
}

void RelayCredentialSlot::replace(RelayCredentialBinding binding) {
  // Declared outside the locked call: after the swap it holds the previous binding, which is
  // destroyed on return, when the lock is no longer held.
  std::optional<RelayCredentialBinding> old(std::move(binding));
  slot_.with([&](std::optional<RelayCredentialBinding>& b) { b.swap(old); });
}

void RelayCredentialSlot::clear() {
  std::optional<RelayCredentialBinding> old;
  slot_.with([&](std::optional<RelayCredentialBinding>& b) { b.swap(old); });
}

void server_api_credentials(std::optional<std::string_view> signal_url, identity::DeviceKeystore& keystore,
                            const identity::IdentitySlot& identity, SafeRuntime& runtime, RelayCredentialSlot& slot) {
  auto base = signal_url_to_api_base(signal_url);
  // A failure in either step leaves `base` empty, so the one check below covers both.
  if (base) base = checked_api_base_url(*base);
  if (!base) {
    slot.clear();
    return;
  }
  auto nearby = identity::keystore_nearby_identity(keystore);
  if (!nearby) {
    slot.clear();
    return;
  }
  std::optional<std::string> account_id;
  // No account is not a failure: the client is then built with the device id alone.
  if (auto acct = identity.current_account_id()) account_id = acct->text();

  ServerApiCredentials::Fields fields;
  fields.api_base_url = std::move(*base);
  fields.device_id = identity::key_id_hex(nearby->device_public);
  fields.account_id = std::move(account_id);
  fields.device_public = nearby->device_public;
  fields.signing_seed = std::move(nearby->device_secret);
  slot.replace({ServerApiCredentials::create(std::move(fields)), runtime.handle()});
}

}  // namespace qv::wires
