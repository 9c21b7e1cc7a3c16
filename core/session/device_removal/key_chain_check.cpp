/*
 * Turns the server's answer about an account into a current key and a set of device ids that can
 * be relied on. The request is signed with this device's key, then the served links are verified
 * from the genesis key onward, and the last key reached is used to filter the served devices. Any
 * failure on the way ends the check without a partial result.
 */
#include "core/session/device_removal/key_chain_check.h"

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/rotation/account_key_chain.h"
#include "core/identity/rotation/served_roster.h"
#include "core/session/device_removal/removal_plan.h"
#include "core/wires/server_api/api_paths.h"

namespace qv::session {

Result<CheckedKeyChain> check_account_key_chain(const ServerApi& api, identity::DeviceKeystore& keystore,
                                                std::string_view account_id, std::int64_t now_secs) {
  auto material = identity::keystore_identity_material(keystore);
  if (!material) return fail(material.error());
  const std::string device_id = identity::key_id_hex(material->device_public);
  // The signed text covers the method, the path, the time and an empty body. The same now_secs
  // goes into the request, as the server needs that time to rebuild the text.
  const std::string contract =
      request_contract_with_body(account_id, "GET", wires::account_roster_path(account_id), now_secs, "");
  const std::string signature = crypto::ed25519_sign_b64(crypto::as_bytes(contract), material->device_secret.key());
  auto served = api.api_get_roster(account_id, {device_id, now_secs, signature});
  if (!served) return fail(wires::server_error_to_core_error(served.error()));
  return check_served_key_chain(*served, account_id);
}

Result<CheckedKeyChain> check_served_key_chain(const wires::RosterResp& served, std::string_view account_id) {
  if (!served.key_chain) return fail(ErrorKind::Protocol, "served roster: genesis key is not 32 bytes of base64");
  crypto::Ed25519PublicKey genesis{};
  std::copy(served.key_chain->genesis.begin(), served.key_chain->genesis.end(), genesis.begin());
  const auto& links = served.key_chain->links;
  auto chain = identity::verify_account_key_chain(account_id, genesis, links);
  if (!chain) return fail(chain.error());

  CheckedKeyChain out;
  // The newest key judges the devices, so this must follow the chain's verification.
  out.current_key = chain->keys.back();
  out.devices = identity::verified_served_devices(served.devices, account_id, out.current_key);
  for (const auto& d : out.devices) {
    // Only an entry whose key hashes to the id it claims proves that id.
    if (find_roster_device(std::span<const DeviceCert>(&d, 1), d.payload.device_id)) out.proven.insert(d.payload.device_id);
  }
  return out;
}

}  // namespace qv::session
