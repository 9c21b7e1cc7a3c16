/*
 * Loads the installed identity from disk into the slot at start, and answers which device id this
 * device goes by. Both functions treat the lack of an account as an ordinary state and pass other
 * errors on.
 */
#include "core/identity/state/identity_open.h"

#include "core/identity/files/load_self_cert.h"
#include "core/identity/identity_names.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"

namespace qv::identity {

Status restore_identity(const IdentityContext& ctx) {
  if (!keystore_has_account(ctx.keystore)) return {};
  auto material = keystore_identity_material(ctx.keystore);
  if (!material) return std::unexpected(std::move(material.error()));
  auto state = files::load_self_cert(ctx.data_dir(), {material->account_public, material->device_public});
  if (!state) {
    if (state.error().kind != ErrorKind::NoAccount) return std::unexpected(std::move(state.error()));
    log::warn(kIdentityLogTarget, "key store holds an account without self_cert.bin; treating the device as unprovisioned");
    return {};
  }
  // The slot is filled last, so every earlier return leaves it as it was.
  ctx.identity.replace(std::move(*state));
  return {};
}

Result<DeviceId> self_device_id(const IdentityContext& ctx) {
  auto id = ctx.identity.current_device_id();
  // Returns a found id, and equally any error other than NoAccount; only NoAccount leads on to the
  // nearby identity.
  if (id || id.error().kind != ErrorKind::NoAccount) return id;
  auto nearby = keystore_nearby_identity(ctx.keystore);
  if (!nearby) return std::unexpected(std::move(nearby.error()));
  return DeviceId::of_key(nearby->device_public);
}

}  // namespace qv::identity
