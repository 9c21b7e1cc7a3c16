/*
 * Builds a session's nearby routing from its keys, clock, timings and pairing records, and keeps
 * it in a slot on the session. The getter returns the routing in the slot or builds one, and only
 * the caller whose copy lands in the slot starts it and lists the known devices. Listeners live in
 * session slots of their own, so they outlast a routing and are handed to the next one. Callbacks
 * look up the pairing, the BLE link and friends when called, so a change in those needs no new
 * routing, while a change of identity does. Session hooks make the routing at open, drop it at
 * sign-out and rebuild it at renewal.
 */
#include "core/session/nearby_routing/session_nearby.h"

#include <set>
#include <string>
#include <utility>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/views/device_views.h"
#include "core/services/discovery/ble_identity_token.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/ble/session_ble_link.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/sessions/core_road/resume_parked.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/nearby_routing/lan_sighting_intake.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_lan.h"
#include "core/session/device_removal/removed_devices.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_registry_ports.h"
#include "core/session/profile_gossip/sibling_gossip.h"
#include "core/session/session_hooks.h"
#include "core/session/log_targets.h"
#include "core/obs/log.h"
#include "core/session/nearby_host/friend_link_acl.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/session/nearby_host/lan_address_book.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/friends/friend_rows.h"

namespace qv::nearby {
namespace {

// The pairing records as the registry reads them (none before the session's
// pairing is made).
SessionRegistryPorts::PairingSource pairing_source(session::CoreSession& core) {
  SessionRegistryPorts::PairingSource p;
  // The pairing is looked up again on every call, so one made after the registry is picked up
  // without rebuilding anything.
  p.record = [session = &core](std::string_view device_id) -> std::optional<discovery::PairingRecordView> {
    auto pairing = pairing::session_nearby_pairing_if_made(*session);
    if (!pairing) return std::nullopt;
    auto r = pairing->state()->lookup_pairing_record(device_id);
    // A record counts only if the id derived from its stored public key equals the id asked for; a
    // lookup that lands on another device's record gives nothing.
    if (!r || pairing::device_id_of(r->peer_device_pub) != device_id) return std::nullopt;
    return discovery::PairingRecordView{r->peer_name, r->peer_device_type,
                                        discovery::ble_identity_token_hex(r->peer_device_pub)};
  };
  p.identities = [session = &core] {
    std::vector<discovery::BlePairingIdentity> out;
    auto pairing = pairing::session_nearby_pairing_if_made(*session);
    if (!pairing) return out;
    for (const auto& r : pairing->state()->pairing_records_snapshot())
      out.push_back({r.peer_device_pub, r.peer_name, r.peer_device_type});
    return out;
  };
  return p;
}

// The registry keeps references to its ports; both live in one block that
// the registry's handle keeps alive.
struct SessionRegistryCells {
  // Must stay declared before the registry, whose constructor takes it: members are built in this
  // order and destroyed in reverse, so the registry goes while its ports still exist.
  SessionRegistryPorts ports;
  discovery::UnifiedRegistry registry;

  // `core` outlives the cells: the session shuts its routing down before any
  // of its members go, and only the routing holds the registry.
  explicit SessionRegistryCells(session::CoreSession& core)
      : ports([session = &core]() -> std::shared_ptr<const identity::RosterStore> { return session->roster(); },
              [session = &core](std::string_view device_id) { return session::revoked_on_account(*session, device_id); },
              pairing_source(core),
              [session = &core](std::string_view device_id, std::string_view addr, std::uint64_t unix_ms) {
                record_lan_address(*session, device_id, addr, unix_ms);
              },
              [session = &core] { return ble::session_ble_link(*session); },
              [session = &core](std::string_view device_id, std::string_view control_addr) {
                note_paired_peer_lan(*session, device_id, control_addr);
              },
              [session = &core](std::string_view device_id) {
                sessions::resume_parked_sessions(*session, device_id);
                clipboard::clip_backfill_on_sighting(*session, device_id);
                session::gossip_profile_to_peer(*session, device_id);
              }),
        registry(ports, core.clock()) {}
};

// Friend links the access lists no longer allow go once visibility changed;
// the check tears links down, so it runs on the blocking pool.
void enforce_device_acl_after_visibility_change(session::CoreSession& core) {
  // Without a runtime no check is scheduled and the call does nothing.
  auto rt = core.runtime();
  if (!rt) return;
  // The weak pointer is passed as a parameter, not captured: parameters are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement.
  rt->spawn_tracked(core.tasks(), [](std::weak_ptr<session::CoreSession> weak) -> boost::asio::awaitable<void> {
    auto c = weak.lock();
    if (!c) co_return;
    auto runtime = c->runtime();
    // The strong reference is given up before the wait so that a queued check does not keep the
    // session alive. The callback locks the weak pointer again and does nothing if the session has
    // gone.
    c.reset();
    co_await runtime->run_client_callback([weak] {
      auto held = weak.lock();
      if (!held) return;
      if (auto done = enforce_device_acl_on_links(*held, std::nullopt); !done) {
        log::warn(ble::kWireLog, "device access check after a visibility change failed",
                  {{"error", done.error().text}});
      }
    });
  }(core.weak_from_this()));
}

// The ids, fingerprint and token are read from the key store once, so they stay those of the
// identity present at this moment. The display name is a function and follows the session's
// identity as it is at each call.
Result<NearbyRoutingConfig> session_nearby_config(session::CoreSession& core) {
  auto id = identity::keystore_nearby_identity(core.keystore());
  if (!id) return std::unexpected(std::move(id.error()));
  NearbyRoutingConfig config;
  config.identity.device_id = identity::key_id_hex(id->device_public);
  // The digest covers the certificate's DER bytes; its 32 bytes become 64 lower-case hex
  // characters.
  config.identity.tls_fingerprint = crypto::hex_lower(crypto::sha256_digest(id->tls_cert_der));
  // The pairing records derive a peer's token with this same function, so a device holding this
  // one's public key arrives at the same token.
  config.identity.ble_token = discovery::ble_identity_token_hex(id->device_public);
  // The name this device's certificate carries, else the computer's: a device
  // without an account is still named in its advert.
  config.display_name = [session = &core]() -> std::string {
    return identity::presented_device_name(session->identity());
  };
  config.clock = &core.clock();
  config.interface_source = core.multicast_interface_source();
  // The count is taken without converting units, so the timing has to be held in milliseconds: a
  // 20 s window must arrive as 20000.
  config.stale_window_ms = static_cast<std::uint64_t>(core.discovery_timings().nearby_stale_window.count());
  config.unicast_targets_cap = core.friend_timings().lan_unicast_targets_cap;
  // The session's slot holds the routing and the routing holds these callbacks, so a strong
  // pointer here would form a cycle that keeps both alive. Once the session is gone they give an
  // empty list or no value.
  config.friend_tokens = [weak = core.weak_from_this()]() -> std::vector<std::string> {
    auto c = weak.lock();
    return c ? friends::session_friend_advert_tokens(*c, false) : std::vector<std::string>{};
  };
  config.dark_advert = [weak = core.weak_from_this()](const crypto::ByteArray<32>& run_secret,
                                                      const std::string& lan_addr) -> std::optional<discovery::NearbyAdvert> {
    auto c = weak.lock();
    return c ? friends::build_dark_advert(*c, run_secret, lan_addr) : std::nullopt;
  };
  config.lan_sighting = [weak = core.weak_from_this()](discovery::UnifiedRegistry& registry,
                                                      const discovery::NearbyDevice& d)
      -> std::optional<discovery::NearbyDevice> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    return on_lan_sighting(*c, registry, d);
  };
  return config;
}

}  // namespace

// Returns null when there is no routing and never makes one. The caller's copy keeps the object
// alive even if the slot is emptied meanwhile, though the routing may then already be shut down.
std::shared_ptr<NearbyRouting> session_nearby_routing_if_made(session::CoreSession& core) {
  return core.nearby_routing_slot().with([](const std::shared_ptr<NearbyRouting>& r) { return r; });
}

// Two callers may both find the slot empty and each build a routing. The first to enter the slot
// stores its own; the second finds it filled, returns the first one's and leaves its own unused.
// Both therefore get the same object, and an error comes only from reading the identity.
Result<std::shared_ptr<NearbyRouting>> session_nearby_routing(session::CoreSession& core) {
  if (auto made = session_nearby_routing_if_made(core)) return made;
  // Built with no lock held (it reads the key store); a racing maker's copy is dropped unstarted.
  auto config = session_nearby_config(core);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string own_id = config->identity.device_id;
  auto cells = std::make_shared<SessionRegistryCells>(core);
  cells->registry.set_own_device_id(own_id);
  cells->registry.set_listener(core.unified_listener_slot().with([](const auto& l) { return l; }));
  // This shared pointer points at the registry but shares ownership of the whole block, so the
  // ports last as long as any copy of it.
  std::shared_ptr<discovery::UnifiedRegistry> registry(cells, &cells->registry);
  auto fresh = NearbyRouting::create(std::move(registry), std::move(*config));
  fresh->set_visibility_listener(core.visibility_listener_slot().with([](const auto& l) { return l; }));
  // A rescan restarts the BLE scan of whichever link the session holds then:
  // a link made, or remade, after this routing is reached all the same.
  fresh->set_ble_rescan([weak = core.weak_from_this()] {
    auto c = weak.lock();
    if (!c) return;
    if (auto link = ble::session_ble_link(*c)) (void)link->restart_scan_for_rescan();
  });
  // Visibility over BLE rides the beacon of the link the session holds then.
  NearbyRouting::BleVisibility visibility;
  // The pair says whether the beacon can carry visibility and whether it is on the air. With no
  // LAN address, {false, false} is refused as no radio available, {true, false} as a stuck
  // advertiser, and {true, true} lets the device become visible.
  visibility.can_carry_and_up = [weak = core.weak_from_this()]() -> std::pair<bool, bool> {
    auto c = weak.lock();
    auto l = c ? ble::session_ble_link(*c) : nullptr;
    if (!l || !l->radio() || !l->ble_control_running()) return {false, false};
    const bool can = l->visibility_mode() != ble::VisibilityMode::Off && l->ble_can_advertise();
    // The state is compared with 1 rather than read as true or false, so any other value counts as
    // not on the air.
    return {can, l->is_ble_advertising_up() == 1};
  };
  visibility.set_visible = [weak = core.weak_from_this()](bool visible) {
    auto c = weak.lock();
    if (auto l = c ? ble::session_ble_link(*c) : nullptr) l->set_nearby_visible(visible);
    // The access check is scheduled for switching on as well as off, and also when the session
    // holds no BLE link.
    if (c) enforce_device_acl_after_visibility_change(*c);
  };
  fresh->set_ble_visibility(std::move(visibility));
  bool won = false;
  auto routing = core.nearby_routing_slot().with([&](std::shared_ptr<NearbyRouting>& slot) {
    if (!slot) {
      slot = fresh;
      won = true;
    }
    return slot;
  });
  // Decided inside the slot but acted on after leaving it: listing the paired devices reads the
  // same slot, so it needs the routing already stored and must not run from within the slot's own
  // callback.
  if (won) {
    routing->start_background();
    list_paired_devices(core);
    // A friend's device heard later is listed as the friend's at once.
    friends::list_friend_devices(core);
  }
  return routing;
}

// Does nothing unless both the routing and the pairing exist, and makes neither. Only ids are
// passed on; the registry can ask the record port for names and types, which accepts these ids
// because they are derived from the same keys.
void list_paired_devices(session::CoreSession& core) {
  auto routing = session_nearby_routing_if_made(core);
  auto pairing = pairing::session_nearby_pairing_if_made(core);
  if (!routing || !pairing) return;
  for (const auto& r : pairing->state()->pairing_records_snapshot())
    routing->registry().upsert_paired(pairing::device_id_of(r.peer_device_pub));
}

void drop_session_nearby_routing(session::CoreSession& core) {
  // The lambda returns by value, so the move leaves the slot empty. New callers can no longer
  // fetch this routing when the shutdown begins, and a second drop finds null and does nothing.
  auto routing = core.nearby_routing_slot().with([](std::shared_ptr<NearbyRouting>& r) { return std::move(r); });
  if (routing) routing->shutdown();
}

void set_session_unified_listener(session::CoreSession& core, std::shared_ptr<discovery::UnifiedListener> listener) {
  // The slot gets a copy first, for routings made later; the original then moves on to the routing
  // that exists now, if there is one.
  core.unified_listener_slot().with([&](auto& slot) { slot = listener; });
  if (auto routing = session_nearby_routing_if_made(core)) routing->registry().set_listener(std::move(listener));
}

void set_session_visibility_listener(session::CoreSession& core, std::shared_ptr<VisibilityListener> listener) {
  core.visibility_listener_slot().with([&](auto& slot) { slot = listener; });
  if (auto routing = session_nearby_routing_if_made(core)) routing->set_visibility_listener(std::move(listener));
}

// The drop has to come first, or the getter would hand back the old routing with the old
// identity's ids. If the rebuild fails the slot stays empty, and the next call to the getter tries
// again.
void renew_session_nearby_routing(session::CoreSession& core) {
  drop_session_nearby_routing(core);
  auto routing = session_nearby_routing(core);
  if (!routing) {
    log::warn(session::kIdentityLogTarget, "sign-out: visibility not switched off",
              {{"err", format_qv_error(routing.error())}});
    return;
  }
  // The routing starts hidden; switching off once more tells the shell so and
  // clears what the registry held for the old identity.
  if (auto off = (*routing)->nearby_visibility_advert(false, 0); !off) {
    log::warn(session::kIdentityLogTarget, "sign-out: visibility not switched off",
              {{"err", format_qv_error(off.error())}});
  }
}

void join_nearby_session_hooks(session::SessionHooks& hooks) {
  // A failure to read the identity is returned from this step, whereas the two steps below report
  // success whatever happens.
  hooks.join({session::HookPoint::Open, kNearbyOpenStep, "nearby routing", [](session::CoreSession& core) -> Status {
                auto routing = session_nearby_routing(core);
                if (!routing) return std::unexpected(std::move(routing.error()));
                return {};
              }});
  hooks.join({session::HookPoint::SignOutTeardown, 0, "nearby routing",
              [](session::CoreSession& core) -> Status {
                drop_session_nearby_routing(core);
                return {};
              }});
  // The renewal logs its own failures and returns nothing, so there is no error to pass on here.
  hooks.join({session::HookPoint::NearbyRenewal, 0, "nearby routing", [](session::CoreSession& core) -> Status {
                renew_session_nearby_routing(core);
                return {};
              }});
}

}  // namespace qv::nearby
