/*
 * Keeps what one core session knows about nearby devices, with each table read and changed inside
 * its own with() call so that threads don't meet in it. Link queries go through a weak reference
 * to the core and give none, or the caller's fallback, once the core is gone. Friend queries go
 * through optional ports, where an unset port means no answer or a refusal. The host sits in a
 * slot of the core and is made by the first session_nearby_host call that finds the slot empty.
 */
#include "core/session/nearby_host/nearby_host.h"

#include "core/services/nearby/control_mirror.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/transports/ble/ble_link.h"

namespace qv::nearby {

// Mirrors are held weakly, so registering one does not keep it alive. Dead entries of this device
// are swept here, which keeps them from piling up in its list; a session registered twice is
// listed twice.
void NearbyHost::register_peer_mirror(std::string_view device_id, const SessionKey16& session_id,
                                      const std::shared_ptr<ControlMirror>& mirror) {
  mirrors_.with([&](auto& m) {
    auto& list = m[std::string(device_id)];
    std::erase_if(list, [](const auto& e) { return e.second.expired(); });
    list.emplace_back(session_id, mirror);
  });
}

// Each weak entry is turned into a shared pointer under the lock, so the caller can use the
// mirrors after it is released. Dead entries are skipped here but stay until the device's next
// registration.
std::vector<std::pair<SessionKey16, std::shared_ptr<ControlMirror>>> NearbyHost::peer_mirrors(
    std::string_view device_id) const {
  std::vector<std::pair<SessionKey16, std::shared_ptr<ControlMirror>>> out;
  mirrors_.with([&](const auto& m) {
    auto it = m.find(std::string(device_id));
    if (it == m.end()) return;
    for (const auto& [id, weak] : it->second)
      if (auto live = weak.lock()) out.emplace_back(id, std::move(live));
  });
  return out;
}

void NearbyHost::set_cert_link_key(std::string_view device_id, crypto::SecretBytes key) {
  cert_link_keys_.with([&](auto& m) { m.insert_or_assign(std::string(device_id), std::move(key)); });
}

bool NearbyHost::has_cert_link_key(std::string_view device_id) const {
  return cert_link_keys_.with([&](const auto& m) { return m.contains(std::string(device_id)); });
}

void NearbyHost::forget_cert_link_keys(std::string_view device_id) {
  cert_link_keys_.with([&](auto& m) { m.erase(std::string(device_id)); });
}

void NearbyHost::set_mirror_notify_hook(MirrorNotifyHook hook) {
  // The hook it replaces is released once the lock is no longer held.
  std::optional<MirrorNotifyHook> old = notify_hook_.with([&](auto& slot) { return std::exchange(slot, std::move(hook)); });
}

std::optional<std::string> NearbyHost::mirror_notify_key() const {
  return notify_hook_.with([](const auto& slot) -> std::optional<std::string> {
    return slot ? std::optional<std::string>(slot->key) : std::nullopt;
  });
}

void NearbyHost::note_unverified_peer(std::string_view device_id, std::string address) {
  unverified_.with([&](auto& m) { m.insert(std::string(device_id), std::move(address)); });
}

// find() gives a pointer into the table, so the address is copied out before the lock is dropped.
std::optional<std::string> NearbyHost::unverified_peer(std::string_view device_id) const {
  return unverified_.with([&](const auto& m) -> std::optional<std::string> {
    const auto* v = m.find(device_id);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  });
}

std::optional<std::string> NearbyHost::forget_unverified_peer(std::string_view device_id) {
  return unverified_.with([&](auto& m) { return m.take(device_id); });
}

void NearbyHost::note_send_rung(std::string_view send_key, std::uint8_t rung) {
  send_rungs_.with([&](auto& m) { m.insert(std::string(send_key), rung); });
}

std::optional<std::uint8_t> NearbyHost::take_send_rung(std::string_view send_key) {
  return send_rungs_.with([&](auto& m) { return m.take(send_key); });
}

std::shared_ptr<ble::BleLink> NearbyHost::link() const {
  auto core = core_.lock();
  return core ? ble::session_ble_link(*core) : nullptr;
}

std::optional<std::string> NearbyHost::ble_handle_of(std::string_view device_id) const {
  auto l = link();
  return l ? l->lookup_ble_handle(device_id) : std::nullopt;
}

std::uint8_t NearbyHost::peer_transfer_state(std::string_view device_id, std::uint8_t fallback) const {
  auto l = link();
  return l ? l->peer_transfer_state(device_id, fallback) : fallback;
}

void NearbyHost::check_reconnect_auth(std::string_view device_id, std::string_view conn_id) const {
  if (ports_.check_reconnect_auth) ports_.check_reconnect_auth(device_id, conn_id);
}

std::optional<std::string> NearbyHost::friend_account_of_device(std::string_view device_id) const {
  return ports_.friend_account_of_device ? ports_.friend_account_of_device(device_id) : std::nullopt;
}

// A missing account id passes, while a given one must be let through by contact_gate: nullopt
// gives true, and an id with no port set gives false.
bool NearbyHost::contact_gate_optional(const std::optional<std::string>& account_id) const {
  return !account_id || contact_gate(*account_id);
}

bool NearbyHost::contact_gate(std::string_view account_id) const {
  return ports_.contact_gate && ports_.contact_gate(account_id);
}

std::optional<std::string> NearbyHost::friend_label_name(std::string_view account_id) const {
  return ports_.friend_label_name ? ports_.friend_label_name(account_id) : std::nullopt;
}

// The slot's lock covers both the check and the creation, so two first callers get the same host.
// The host takes a weak reference because the core owns it through the slot, and a shared one
// would keep both alive for good.
std::shared_ptr<NearbyHost> session_nearby_host(session::CoreSession& core) {
  return core.nearby_host_slot().with([&](auto& slot) {
    if (!slot) slot = std::make_shared<NearbyHost>(core.weak_from_this());
    return slot;
  });
}

}  // namespace qv::nearby
