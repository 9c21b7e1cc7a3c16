/*
 * Runs a device removal from the first checks to the finished rotation, and wires its effects back
 * into the session. The session overload builds a context with its own roster slot, client and
 * hooks, then hands it to the context overload. That one finds the target's key, checks the served
 * key chain, plans the device list, gathers rotation keys and rotates the account key. Each step
 * feeds the next, and the first error ends the removal. The hooks hold the core weakly and look it
 * up again on each call.
 */
#include "core/session/device_removal/remove_device_body.h"
#include "core/wires/server_api/http_server_api.h"

#include "core/domain/crypto/base64.h"
#include "core/identity/account_rotation/rotate_account_key.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/identity/state/session_roster_identity.h"
#include "core/session/account_link/account_change.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/key_chain_check.h"
#include "core/session/device_removal/removal_plan.h"
#include "core/session/device_removal/removal_server_steps.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/recovery/recovery_escrow_sync.h"
#include "core/session/nearby_host/seed_epoch_exchange.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/server_api_access.h"
#include "core/wires/server_api/api_base_url.h"

namespace qv::session {
namespace remove_device_body_detail {

QvError unknown_device(std::string_view target) { return QvError(ErrorKind::UnknownDevice, std::string(target)); }

std::int64_t now_secs(const identity::IdentityContext& id) { return static_cast<std::int64_t>(id.clock.unix_ms() / 1000); }

}  // namespace remove_device_body_detail

// The self check stands before any roster or server work. The target is looked for in the local
// roster first and in the checked chain only if it isn't there, so a device this one has not met
// yet can still be removed.
Result<std::string> remove_device_body(RemovalContext& ctx, std::string_view target) {
  using namespace remove_device_body_detail;
  auto& keystore = ctx.identity.keystore;
  if (!identity::keystore_has_account(keystore)) return fail(ErrorKind::NoAccount, "no account");
  auto own = identity::keystore_device_id(keystore);
  if (!own) return fail(own.error());
  if (own->text() == target) return fail(ErrorKind::InvalidArgument, "cannot remove self (use wipe_account)");
  auto account = ctx.identity.identity.current_account_id();
  if (!account) return fail(account.error());
  const std::string account_id = account->text();

  identity::SessionRosterIdentity who(ctx.identity);
  auto roster = identity::roster_shared(*ctx.roster_slot, ctx.identity.data_dir(), who, ctx.identity.clock);
  if (!roster) return fail(roster.error());
  const auto entries = identity::roster_device_list(**roster);
  // The key is taken from the certificate body, and the id is compared with that key's hash, so a
  // match ties the target to a real key. Bodies that don't decode are skipped.
  std::optional<crypto::Ed25519PublicKey> target_key;
  for (const auto& e : entries) {
    auto body = identity::decode_cert_body(e.body);
    if (body && identity::key_id_hex(body->did) == target) {
      target_key = body->did;
      break;
    }
  }
  // Without a server nothing outside the local roster can be looked up.
  if (!target_key && !ctx.signal_url && !ctx.api) return fail(unknown_device(target));
  // A client handed in by the session is used as it is; otherwise a plain one is built from the
  // signalling URL. From here on the result holds a client.
  Result<std::shared_ptr<ServerApi>> api = ctx.api;
  if (!ctx.api) {
    auto base = wires::signal_url_to_api_base(ctx.signal_url);
    if (!base) return fail(base.error());
    auto built = wires::build_http_server_api(*base);
    if (!built) return fail(built.error());
    api = std::shared_ptr<ServerApi>(std::move(*built));
  }
  // This runs even when the local roster already gave the key, because the plan and the rotation
  // keys below both rely on the proven ids.
  auto chain = check_account_key_chain(**api, keystore, account_id, now_secs(ctx.identity));
  if (!chain) return fail(chain.error());
  if (!target_key) {
    auto store = identity::load_rotation_store(ctx.identity.identity, ctx.identity.data_dir());
    if (!store) return fail(store.error());
    target_key = find_roster_device(chain->devices, target);
    // A served certificate can outlast the device's removal. An id already in the rotation store
    // is therefore reported as unknown rather than rotated out a second time.
    if (!target_key || identity::rotation_store_list(**store).contains(std::string(target))) {
      return fail(unknown_device(target));
    }
  }
  auto material = identity::keystore_identity_material(keystore);
  if (!material) return fail(material.error());

  identity::DeviceRemovalInputs in;
  // The plan below may still contain the target, so the rotation is told separately which key to
  // leave out.
  in.removed_device_key = *target_key;
  in.roster_devices =
      plan_device_removal(entries, chain->devices, chain->proven, own->text(), account_id, material->account_public);
  auto keys = session_remove_device(**api, keystore, account_id, chain->proven, now_secs(ctx.identity));
  if (!keys) return fail(keys.error());
  in.rotation_keys = std::move(*keys);
  // The client is moved into the host here, so the server steps that need it have to come earlier.
  auto host = std::make_shared<DeviceRemovalHost>(ctx.identity, *ctx.roster_slot, ctx.runtime, std::move(*api),
                                                  ctx.hooks);
  auto rotated = identity::rotate_account_key(host, in);
  if (!rotated) return fail(rotated.error());
  // The answer is the id the rotation returns, not the account id read at the start.
  return rotated->text();
}

DeviceRemovalHooks core_removal_hooks(CoreSession& core) {
  DeviceRemovalHooks hooks;
  // A strong pointer in these hooks would keep the core alive for as long as a removal holds them.
  // With a weak one each hook has to deal with a core that is gone: stopping then answers true,
  // sighted answers false, delivery fails, and the notifying hooks do nothing.
  const std::weak_ptr<CoreSession> weak = core.weak_from_this();
  hooks.stopping = [weak] {
    auto c = weak.lock();
    return !c || c->stopping();
  };
  // A rotation installed here: adverts, data servers and the server link follow the new key.
  hooks.account_key_changed = [weak] {
    if (auto c = weak.lock()) accounts::apply_account_change(c);
  };
  // Every install path (this removal, the served chain, a sibling) comes here.
  hooks.rewrap_recovery_escrow = [weak] {
    if (auto c = weak.lock()) recovery::rewrap_escrow_after_rotation(*c);
  };
  hooks.roster_changed = [weak] {
    if (auto c = weak.lock()) accounts::notify_roster_listener(*c);
  };
  // A kept sibling nearby right now gets the record at once; the others
  // catch up the next time they meet one of the account's devices.
  hooks.sighted = [weak](std::string_view device) {
    auto c = weak.lock();
    // The routing is only looked up, not created, so a session that never made one reports no
    // sibling as nearby.
    auto routing = c ? nearby::session_nearby_routing_if_made(*c) : nullptr;
    if (!routing) return false;
    for (const auto& row : routing->registry().snapshot()) {
      // The first row for the device decides; being seen on either the local network or Bluetooth
      // is enough.
      if (row.device_id == device) return row.on_lan || row.on_ble;
    }
    return false;
  };
  hooks.deliver_rotation = [weak](std::string_view sibling) -> Status {
    auto c = weak.lock();
    if (!c) return fail(ErrorKind::Transport, "core session is gone");
    return run_seed_epoch_exchange(c, nearby::core_nearby_host(c), std::string(sibling));
  };
  return hooks;
}

Result<std::string> remove_device_body(CoreSession& core, std::string_view target,
                                       std::optional<std::string> signal_url) {
  // A slot of the removal's own: the rotation re-reads the roster from disk,
  // and the session's copy is replaced from it afterwards.
  identity::RosterSlot slot;
  // A URL given by the caller wins over the session's own. With neither, no client is built, and a
  // target outside the local roster ends as unknown.
  if (!signal_url) signal_url = core.signal_url_slot().with([](const std::optional<std::string>& u) { return u; });
  RemovalContext ctx{core.identity_context(), &slot, core.runtime(), signal_url, core_removal_hooks(core), nullptr};
  if (signal_url) {
    auto api = build_api_http_client(core);
    if (!api) return fail(api.error());
    ctx.api = std::move(*api);
  }
  auto result = remove_device_body(ctx, target);
  // The session's roster is replaced only after success. If the fresh one can't be read, the
  // session keeps its old copy and the removal still reports success, because the rotation has
  // already happened.
  if (result) {
    identity::SessionRosterIdentity who(core.identity_context());
    if (auto fresh = identity::roster_shared(slot, core.data_dir(), who, core.clock())) core.set_roster(*fresh);
  }
  return result;
}

}  // namespace qv::session
