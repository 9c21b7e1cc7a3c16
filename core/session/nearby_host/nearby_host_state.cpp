/*
 * Holds a core session's nearby state per device in separately locked tables, and decides what an
 * unknown-peer NACK may do to a pairing. A NACK on an authenticated conn goes to the transfer gate
 * port; on any other conn it can at most add a strike, and the strike that fires downgrades the
 * pairing and then informs the listener, the link and the routing list. Link, friend and contact
 * lookups reach the core through weak references, so they give none, false or a fallback once it
 * is gone. session_nearby_host builds the state on first use, with the friend lookups already
 * wired in.
 */
#include "core/session/nearby_host/nearby_host_state.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/identity/roster/roster_store.h"
#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/transports/ble/ble_link.h"

namespace qv::nearby {
namespace detail_nearby_host {

constexpr std::string_view kStrikesFired = "pair_state.strikes_fired";

// The line is built whole and written with one fputs call, so that output from several threads
// does not mix in the middle of a line.
void console_line(const std::string& text) {
  const std::string line = "[quorvane/ble] " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace detail_nearby_host

using namespace detail_nearby_host;

// The seal is kept beside its weak mirror, so both are found by the same session id. Registering a
// session again adds an entry rather than replacing the old one, which remains usable while its
// mirror lives.
void NearbyHostState::register_peer_mirror(std::string_view device_id, const SessionKey16& session_id,
                                           const std::shared_ptr<ControlMirror>& mirror, StandbySeal seal) {
  mirrors_.with([&](auto& m) {
    auto& list = m[std::string(device_id)];
    std::erase_if(list, [](const auto& e) { return e.mirror.expired(); });
    list.push_back(PeerMirror{session_id, mirror, std::move(seal)});
  });
}

// Returns a shared mirror and a copy of its seal, both usable after the lock is released. None
// means an unknown device, no such session, or only dead mirrors for it.
std::optional<std::pair<std::shared_ptr<ControlMirror>, StandbySeal>> NearbyHostState::peer_mirror(
    std::string_view device_id, const SessionKey16& session_id) const {
  return mirrors_.with([&](const auto& m) -> std::optional<std::pair<std::shared_ptr<ControlMirror>, StandbySeal>> {
    auto it = m.find(std::string(device_id));
    if (it == m.end()) return std::nullopt;
    // The newest registration of the session wins.
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
      if (e->sid != session_id) continue;
      // A dead entry does not end the search: if the newest registration of a session has expired
      // and an older one is still alive, the older one is returned.
      if (auto live = e->mirror.lock()) return std::pair{std::move(live), e->seal};
    }
    return std::nullopt;
  });
}

// Lists live mirrors in order of registration, oldest first, so a session registered twice can
// appear twice; peer_mirror is the one that picks the newest.
std::vector<std::pair<SessionKey16, std::shared_ptr<ControlMirror>>> NearbyHostState::peer_mirrors(
    std::string_view device_id) const {
  std::vector<std::pair<SessionKey16, std::shared_ptr<ControlMirror>>> out;
  mirrors_.with([&](const auto& m) {
    auto it = m.find(std::string(device_id));
    if (it == m.end()) return;
    for (const auto& e : it->second)
      if (auto live = e.mirror.lock()) out.emplace_back(e.sid, std::move(live));
  });
  return out;
}

void NearbyHostState::set_cert_link_key(std::string_view device_id, crypto::SecretBytes key) {
  cert_link_keys_.with([&](auto& m) { m.insert_or_assign(std::string(device_id), std::move(key)); });
}

bool NearbyHostState::has_cert_link_key(std::string_view device_id) const {
  return cert_link_keys_.with([&](const auto& m) { return m.contains(std::string(device_id)); });
}

void NearbyHostState::forget_cert_link_keys(std::string_view device_id) {
  cert_link_keys_.with([&](auto& m) { m.erase(std::string(device_id)); });
}

void NearbyHostState::set_mirror_notify_hook(MirrorNotifyHook hook) {
  // The hook it replaces is released once the lock is no longer held.
  std::optional<MirrorNotifyHook> old = notify_hook_.with([&](auto& slot) { return std::exchange(slot, std::move(hook)); });
}

std::optional<std::string> NearbyHostState::mirror_notify_key() const {
  return notify_hook_.with([](const auto& slot) -> std::optional<std::string> {
    return slot ? std::optional<std::string>(slot->key) : std::nullopt;
  });
}

void NearbyHostState::note_unverified_peer(std::string_view device_id, std::string address) {
  unverified_.with([&](auto& m) { m.insert(std::string(device_id), std::move(address)); });
}

std::optional<std::string> NearbyHostState::unverified_peer(std::string_view device_id) const {
  return unverified_.with([&](const auto& m) -> std::optional<std::string> {
    const auto* v = m.find(device_id);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  });
}

// Taking the address in one locked step, rather than by a find and a later erase, leaves no gap in
// which another thread could act on the same entry.
std::optional<std::string> NearbyHostState::forget_unverified_peer(std::string_view device_id) {
  return unverified_.with([&](auto& m) { return m.take(device_id); });
}

void NearbyHostState::note_send_rung(std::string_view send_key, std::uint8_t rung) {
  send_rungs_.with([&](auto& m) { m.insert(std::string(send_key), rung); });
}

std::optional<std::uint8_t> NearbyHostState::take_send_rung(std::string_view send_key) {
  return send_rungs_.with([&](auto& m) { return m.take(send_key); });
}

// The core is held only during the call. Callers must expect null and test the result, as the
// lookups below do.
std::shared_ptr<ble::BleLink> NearbyHostState::link() const {
  auto core = core_.lock();
  return core ? ble::session_ble_link(*core) : nullptr;
}

std::optional<std::string> NearbyHostState::ble_handle_of(std::string_view device_id) const {
  auto l = link();
  return l ? l->lookup_ble_handle(device_id) : std::nullopt;
}

std::uint8_t NearbyHostState::peer_transfer_state(std::string_view device_id, std::uint8_t fallback) const {
  auto l = link();
  return l ? l->peer_transfer_state(device_id, fallback) : fallback;
}

void NearbyHostState::check_reconnect_auth(std::string_view device_id, std::string_view conn_id) const {
  if (ports_.check_reconnect_auth) ports_.check_reconnect_auth(device_id, conn_id);
}

std::optional<std::string> NearbyHostState::friend_account_of_device(std::string_view device_id) const {
  return ports_.friend_account_of_device ? ports_.friend_account_of_device(device_id) : std::nullopt;
}

bool NearbyHostState::contact_gate_optional(const std::optional<std::string>& account_id) const {
  return !account_id || contact_gate(*account_id);
}

// An unset port refuses, so contact_gate_optional can pass without a port only when there is no
// account id.
bool NearbyHostState::contact_gate(std::string_view account_id) const {
  return ports_.contact_gate && ports_.contact_gate(account_id);
}

std::optional<std::string> NearbyHostState::friend_label_name(std::string_view account_id) const {
  return ports_.friend_label_name ? ports_.friend_label_name(account_id) : std::nullopt;
}

// The checks run from strongest proof to weakest, and the pairing is touched only after all of
// them. Every path returns success except the transfer gate's, whose status is passed on, so a
// caller can't tell from the result whether a NACK was ignored, counted or led to a downgrade.
Status NearbyHostState::handle_unknown_peer_nack(std::string_view device_id, std::optional<std::string_view> conn_id,
                                            bool sender) {
  // Shortened for log output only; lookups use the full device id. An id under 16 characters is
  // kept whole.
  const std::string peer(device_id.substr(0, 16));
  if (!conn_id) {
    console_line(fmt::format("refusing unknown-peer NACK for {} with NO resolvable BLE conn (AR-6 fail-closed: peer has "
                             "not proven the pairing key on a resolvable authenticated connection — NOT downgrading)",
                             peer));
    return {};
  }
  auto l = link();
  // With no link the conn counts as unproven and falls through to the strike path. On a proven
  // conn the gate alone decides and no strike is counted.
  if (l && l->authenticated_conn_matches(*conn_id, device_id)) {
    return ports_.peer_transfer_gate ? ports_.peer_transfer_gate(device_id, sender) : Status{};
  }
  console_line(fmt::format("ignoring unknown-peer NACK on conn {} (AR-6: peer has not proven the PAIRING key on this "
                           "connection — NOT downgrading)",
                           *conn_id));
  auto core = core_.lock();
  if (!core) return {};
  // Looks up pairing without creating it. With no pairing service or no record there is nothing to
  // downgrade, so the NACK is not counted as a strike either.
  auto pairing = pairing::session_nearby_pairing_if_made(*core);
  if (!pairing || !pairing->state()->has_pairing_record(device_id)) return {};
  // This account's own devices prove themselves by certificate, not by strikes.
  if (auto roster = core->roster(); roster && roster->snapshot().entries.contains(std::string(device_id))) return {};
  auto services = pair_state::session_pair_state(*core);
  if (!services) return {};
  // The strike is recorded against both the device and the conn. Until strike() returns true, the
  // record, the listener and the routing list are left alone.
  if (!(*services)->engine->strikes().strike(device_id, *conn_id)) return {};
  const auto& state = pairing->state();
  // The record's epoch is read right at the call and handed over with the downgrade. had_record
  // only feeds the log: the steps below run even if the result is not Removed, for example when
  // the record is already gone.
  const bool had_record =
      state->downgrade_pairing(device_id, state->record_epoch(device_id)) == pairing::DowngradeResult::Removed;
  if (auto listener = state->pairing_listener()) (*listener)->on_state_changed(std::string(device_id), "pair-lost");
  if (l) l->reconnect_peer_remove(device_id);
  // The list shows what the records hold: a row left "paired" would offer a
  // pairing neither side can use, and hide that the two must pair again.
  if (auto routing = nearby::session_nearby_routing_if_made(*core)) routing->registry().unpair(device_id);
  obs::bump(kStrikesFired);
  log::warn("qv::svc::pair_state", "N-strikes crash-loss: LOCAL PairLost downgrade",
            {{"peer", peer}, {"threshold", pair_state::kStrikeThreshold}, {"had_record", had_record}});
  return {};
}

namespace detail_nearby_host_state {

// The friend lookups, for as long as the core lives.
NearbyHostPorts friend_ports(std::weak_ptr<session::CoreSession> weak) {
  // The lambdas capture the core weakly because the core's slot owns the state that holds these
  // ports; a shared capture would form a cycle and neither would be freed. Each call locks the
  // core for its own duration, and a core that is gone gives none or a refused contact.
  NearbyHostPorts p;
  p.friend_account_of_device = [weak](std::string_view device_id) -> std::optional<std::string> {
    auto c = weak.lock();
    return c ? friends::friend_account_of_device(*c, device_id) : std::nullopt;
  };
  p.contact_gate = [weak](std::string_view account) {
    auto c = weak.lock();
    return c && session_contact_gate(*c, account);
  };
  p.friend_label_name = [weak](std::string_view account) -> std::optional<std::string> {
    auto c = weak.lock();
    return c ? friend_label_of(*c, account) : std::nullopt;
  };
  return p;
}

}  // namespace detail_nearby_host_state

// The namespace on the inner call is needed: inside this member, the bare name would find the
// member itself and hide the free function.
std::optional<friends::SyncedContact> NearbyHostState::resolve_friend_dial_contact(const wires::SessionHello& hello) const {
  auto c = core_.lock();
  return c ? nearby::resolve_friend_dial_contact(*c, hello) : std::nullopt;
}

std::optional<std::string> NearbyHostState::contact_handle(std::string_view account_id) const {
  auto c = core_.lock();
  return c ? contact_handle_of(*c, account_id) : std::nullopt;
}

// Creation happens under the slot's lock, so concurrent first calls share one state. The core must
// already be owned by a shared_ptr, or weak_from_this() gives an empty reference and the lookups
// act as if the core were gone.
std::shared_ptr<NearbyHostState> session_nearby_host(session::CoreSession& core) {
  return core.nearby_host_state_slot().with([&](auto& slot) {
    if (!slot) slot = std::make_shared<NearbyHostState>(core.weak_from_this(),
                                                    detail_nearby_host_state::friend_ports(core.weak_from_this()));
    return slot;
  });
}

}  // namespace qv::nearby
