/*
 * Builds the session's BLE link from the core's parts and adapts it to the port that other
 * services use. make_session_ble_link gathers identity, clock, discovery and the caller's
 * callbacks, creates the link, gives it a radio if the core can make one, and puts it in the
 * core's slot, from where session_ble_link hands it out. Sightings flow from the link through
 * SessionBleDiscovery to the device list and the caller's own callback. SessionBleLinkPort turns
 * the link's text connection ids into numbers and back.
 */
#include "core/session/ble/session_ble_link.h"

#include "core/domain/crypto/hex.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/discovery/ble_identity_token.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_connection.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative value, which a plain char above 127
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// BLE handles as the pairing records hold them: a number per conn id, fixed
// for the life of the port.
class SessionBleLinkPort final : public ports::BleLinkPort {
 public:
  explicit SessionBleLinkPort(std::shared_ptr<BleLink> link) : link_(std::move(link)) {}

  std::optional<ports::BleHandle> lookup_ble_handle(std::string_view device_id) override {
    auto conn = link_->lookup_ble_handle(device_id);
    if (!conn) return std::nullopt;
    return handle_of(*conn);
  }
  std::string resolve_ble_peer_id(std::string_view device_id) override { return link_->resolve_ble_peer_id(device_id); }
  std::optional<std::uint8_t> ble_role_state(std::string_view peer_key) override {
    const std::uint8_t s = link_->role_state_of(peer_key);
    // The link answers 255 when it has no role state for the peer; the port turns that into an
    // empty optional so that callers never see the marker.
    if (s == 255) return std::nullopt;
    return s;
  }
  void teardown_ble_control_wire(ports::BleHandle handle) override {
    // A handle this port never gave out is ignored.
    if (auto conn = conn_of(handle)) link_->teardown_ble_control_wire(*conn, false);
  }
  std::shared_ptr<ports::BleRawConnection> ble_raw_conn_for(std::string_view peer_key) override {
    return link_->ble_raw_conn_for(peer_key);
  }
  // The peer key is not used: the wire is found by the raw connection's own id. It has to be
  // looked up before `raw` is moved into the result.
  std::shared_ptr<ports::BleConnection> ble_conn_from_raw(std::string_view,
                                                          std::shared_ptr<ports::BleRawConnection> raw) override {
    auto wire = link_->ble_conn_for_handle(raw->conn_id());
    return std::make_shared<ports::BleConnection>(std::move(raw), std::move(wire));
  }
  // Goes from handle to connection id to raw connection, and gives null if either step finds
  // nothing. A known handle can still give null, since its number outlives the connection.
  std::shared_ptr<ports::BleConnection> ble_conn_for_handle(ports::BleHandle handle) override {
    auto conn = conn_of(handle);
    if (!conn) return nullptr;
    auto raw = link_->ble_raw_conn_for(*conn);
    if (!raw) return nullptr;
    return ble_conn_from_raw(*conn, std::move(raw));
  }
  boost::asio::awaitable<Result<std::string>> ble_transfer_reconnect(std::string device_id) override {
    const auto wait = std::chrono::milliseconds(link_->core_timings().link_opener_reconnect_wait_ms());
    co_return co_await link_->ble_transfer_reconnect(wait, std::move(device_id));
  }
  boost::asio::awaitable<Status> send_link_opener(std::string peer_key) override {
    // The opener's proof belongs to the link-opener service; until it is
    // wired in, a fresh link goes on unproven.
    log::debug(kLinkLog, "no link opener is wired in; the new link stays unproven", {{"peer", cut(peer_key, 16)}});
    co_return Status{};
  }

 private:
  // Gives a connection id its number on first sight and the same number ever after. The first id
  // gets 1 and the second 2; asking for the first again returns 1, because `next` moves on only
  // when an entry was created.
  ports::BleHandle handle_of(const std::string& conn) {
    return handles_.with([&](auto& h) {
      auto [it, created] = h.by_conn.try_emplace(conn, h.next);
      if (created) h.by_handle[h.next++] = conn;
      return it->second;
    });
  }
  // Returns a copy of the id, so the caller can go on to call the link with the handle lock
  // released.
  std::optional<std::string> conn_of(ports::BleHandle handle) {
    return handles_.with([&](const auto& h) -> std::optional<std::string> {
      auto it = h.by_handle.find(handle);
      return it == h.by_handle.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  }

  // The two maps mirror each other and must change together under the lock. Nothing is removed
  // from them, so a number is not reused for another connection.
  struct Handles {
    ports::BleHandle next = 1;
    std::map<std::string, ports::BleHandle, std::less<>> by_conn;
    std::map<ports::BleHandle, std::string> by_handle;
  };
  std::shared_ptr<BleLink> link_;
  NamedMutex<Handles> handles_{"ble handles lock"};
};

}  // namespace

// Remembers the latest token for a peer key, but only from identity-form sightings; the others are
// passed on without touching the map. The key is lower-cased here and in visible_key_of, so the
// two match whatever the case.
void SessionBleDiscovery::on_ble_sighting(const BleSighting& sighting) {
  if (sighting.identity_form)
    keys_.with([&](auto& m) { m.insert_or_assign(lower_ascii(sighting.peer_key), sighting.token_hex); });
  // Called after the key lock is released, so the callback may ask visible_key_of about the peer
  // it was just told of.
  if (on_sighting_) on_sighting_(sighting);
}

std::optional<std::string> SessionBleDiscovery::visible_key_of(std::string_view ble_key) {
  const std::string key = lower_ascii(ble_key);
  return keys_.with([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

// Timings and identity are checked before anything is built, so a failure leaves the link already
// in the slot untouched.
Result<std::shared_ptr<BleLink>> make_session_ble_link(session::CoreSession& core, SessionBleLinkOptions o) {
  if (Status ok = check_ble_timings(o.timings); !ok) return std::unexpected(ok.error());
  auto id = identity::keystore_nearby_identity(core.keystore());
  if (!id) return std::unexpected(id.error());
  // The link has to sleep on its clock as well as read it. A core clock that can do both is used,
  // which lets a stepped clock drive the waits; otherwise the system one steps in.
  const auto* wait_clock = dynamic_cast<const WaitClock*>(&core.clock());
  BleLinkDeps deps;
  deps.runtime = core.runtime();
  deps.tasks = &core.tasks();
  deps.context = std::make_shared<BleContext>(o.timings, wait_clock ? wait_clock : &system_wait_clock());
  // Both names come from the same public key: the token is what sightings show, the key id is what
  // names the device in the account.
  deps.identity.visible_key_hex = discovery::ble_identity_token_hex(id->device_public);
  deps.identity.device_id = identity::key_id_hex(id->device_public);
  deps.identity.seal_salt_hex =
      crypto::hex_lower(crypto::ByteView(core.boot_seal_salt().data(), core.boot_seal_salt().size()));
  deps.trust = std::move(o.trust);
  // Sightings go to the unified device list (when the session's routing is
  // made) and then to whoever else asked for them.
  std::weak_ptr<session::CoreSession> weak_core = core.weak_from_this();
  // The callback holds the core weakly because the core's slot owns the link and the link owns
  // this object; a strong handle would close that circle and none of them would be freed.
  deps.discovery = std::make_shared<SessionBleDiscovery>(
      [weak_core, also = std::move(o.on_sighting)](const BleSighting& s) {
        if (auto c = weak_core.lock()) {
          if (auto routing = nearby::session_nearby_routing_if_made(*c)) {
            discovery::BleSighting row;
            // Only a token that decodes to exactly 8 bytes is copied; with anything else the row
            // keeps its initial token and is still reported.
            if (auto token = crypto::hex_decode_array<8>(s.token_hex)) std::copy(token->begin(), token->end(), row.token.begin());
            row.addr = s.peer_key;
            row.rssi = s.rssi;
            row.identity_form = s.identity_form;
            row.hidden = s.hidden;
            routing->registry().unified_ble_sighting(row);
          }
        }
        // Stands outside the core check, so the caller's callback hears every sighting, even with
        // no routing made or the core gone.
        if (also) also(s);
      });
  deps.receivers = std::move(o.receivers);
  deps.seal = std::move(o.seal);
  deps.auth = std::move(o.auth);
  deps.session_hello = std::move(o.session_hello);
  deps.on_unknown_peer = std::move(o.on_unknown_peer);
  deps.on_dial_timed_out = std::move(o.on_dial_timed_out);
  deps.on_pair_state = std::move(o.on_pair_state);
  deps.on_candidates = std::move(o.on_candidates);
  deps.on_cert_hello = std::move(o.on_cert_hello);
  deps.on_friend_dial = std::move(o.on_friend_dial);
  deps.on_friend_ask = std::move(o.on_friend_ask);
  deps.session_lanes = std::move(o.session_lanes);
  deps.on_mesh_notice = std::move(o.on_mesh_notice);
  deps.on_offer_line = std::move(o.on_offer_line);
  auto link = BleLink::create(std::move(deps));
  // The first advert already tells what the session's visibility is.
  if (auto routing = nearby::session_nearby_routing_if_made(core)) link->set_nearby_visible(routing->nearby_visible());
  // The program's radio reports to this link; a replaced link takes its
  // radio with it.
  if (const auto& make_radio = core.ble_radio_maker()) {
    // The link is given the radio to keep, so the radio gets only a weak handle back; two strong
    // ones would keep each other alive.
    link->set_ble_radio(make_radio(core.runtime()->executor(), wait_clock ? *wait_clock : system_wait_clock(),
                                   std::weak_ptr<ports::BleRadioReports>(link)));
  }
  // The old link is swapped out under the lock but released after it, so tearing it down cannot
  // hold up or deadlock other users of the slot.
  auto old = core.ble_link_slot().with([&](auto& slot) { return std::exchange(slot, link); });
  old.reset();
  return link;
}

// Copies the shared pointer out, so the caller's link stays alive even if the slot is given a new
// one; null until a link has been made.
std::shared_ptr<BleLink> session_ble_link(session::CoreSession& core) {
  return core.ble_link_slot().with([](const auto& slot) { return slot; });
}

// The port shares ownership, so it goes on using this link after the core's slot has been given
// another. Handle numbers belong to one port and mean nothing to a second one.
std::shared_ptr<ports::BleLinkPort> make_ble_link_port(std::shared_ptr<BleLink> link) {
  return std::make_shared<SessionBleLinkPort>(std::move(link));
}

}  // namespace qv::ble
