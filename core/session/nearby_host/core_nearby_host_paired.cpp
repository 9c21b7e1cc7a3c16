// The core host's side of paired and quick-share peers: the pairing records
// in the nearby service's form, the LAN dialer told apart by its advert's
// MAC, the control-seal contexts of the control service, the paired send's
// hand-over to the sender session and the consent cards.
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/peer_record_of.h"

#include <algorithm>

#include "core/control_seal/sealed_control_transport.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/control/control_keys.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/sender/nearby_send_open.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_pair_state.h"

namespace qv::nearby {
namespace detail_core_nearby_host_paired {

NearbyPeerRecord record_of(const pairing::VerifiedPairing& v) { return nearby_peer_record_of(v); }

// Looks up the session's pairing without creating it, so null means no pairing was made yet.
// Callers then carry on with no pairing records instead of reporting an error.
std::shared_ptr<pairing::LivePairingState> pairing_state(session::CoreSession& core) {
  auto made = pairing::session_nearby_pairing_if_made(core);
  return made ? made->state() : nullptr;
}

// Null both when the pair state cannot be had and when it holds no control service; callers do not
// tell the two apart.
std::shared_ptr<control::ControlService> control_service(session::CoreSession& core) {
  auto services = pair_state::session_pair_state(core);
  return services ? (*services)->control : nullptr;
}

// A MAC counts only together with the fresh value it was made with, so an advert carrying one
// without the other gives none, as does a MAC that is not hex. identify_lan_dialer refuses such an
// advert, while peer_seal_context still hands its salt on, without proof.
std::optional<control::AdvertMac> advert_mac(const wires::SealSaltAdv& adv) {
  if (!adv.mac || !adv.fresh) return std::nullopt;
  auto mac = crypto::hex_decode(*adv.mac);
  if (!mac) return std::nullopt;
  return control::AdvertMac{std::move(*mac), *adv.fresh};
}

// The quick-share session with `peer` was made from the host `source` names
// (its recorded address, ports aside).
bool quick_share_made_from(QuickShareRecordSource& quick, std::string_view peer, const ports::SocketAddr& source) {
  auto text = quick.quick_share_lan_address(peer);
  if (!text) return false;
  // Text that does not parse as an address counts as no match. Ports are left out of the
  // comparison because a dialer's source port is normally picked afresh for each connection.
  auto recorded = pairing::parse_socket_addr(*text, pairing::kLanControlPort);
  return recorded && ports::same_ip_host(*recorded, source);
}

}  // namespace detail_core_nearby_host_paired
using namespace detail_core_nearby_host_paired;

// The pointer is swapped under the lock and readers copy it out under the same lock, so a lookup
// already running keeps the old source alive until it ends.
void CoreNearbyHost::set_quick_share_records(std::shared_ptr<QuickShareRecordSource> source) {
  quick_share_.with([&](auto& held) { held = std::move(source); });
}

bool CoreNearbyHost::has_pairing_record(std::string_view peer) {
  auto c = core();
  if (!c) return false;
  auto state = pairing_state(*c);
  return state && state->has_pairing_record(peer);
}

// Wider than has_pairing_record: a peer known only through a live quick-share record answers true
// here and false there.
bool CoreNearbyHost::has_ble_peer_binding(std::string_view peer) { return nearby_peer_record(peer).has_value(); }

bool CoreNearbyHost::is_paired_peer(std::string_view peer) {
  auto c = core();
  if (!c) return false;
  auto state = pairing_state(*c);
  return state && state->is_unpaired_peer(peer);
}

Result<KexCredentials> CoreNearbyHost::local_nearby_credentials() {
  auto c = core();
  if (!c) return fail(ErrorKind::Keystore, "Nearby device identity unprovisioned (no device key / TLS cert)");
  auto nearby = identity::keystore_nearby_identity(c->keystore());
  if (!nearby) return std::unexpected(std::move(nearby.error()));
  KexCredentials k;
  // The fingerprint is SHA-256 over the DER certificate in lowercase hex: 32 bytes become 64
  // characters.
  k.tls_fingerprint_hex = crypto::hex_lower(crypto::sha256_digest(nearby->tls_cert_der));
  k.device_seed = std::move(nearby->device_secret);
  k.device_public = nearby->device_public;
  // Derived from the public key just read, so the id and the key in these credentials cannot
  // disagree.
  k.device_id = identity::key_id_hex(nearby->device_public);
  return k;
}

// Pairing records win over quick-share ones. A peer whose pairing is marked unpaired is not
// refused outright: it falls through and can still be found as a quick-share peer.
std::optional<NearbyPeerRecord> CoreNearbyHost::nearby_peer_record(std::string_view peer) {
  auto c = core();
  if (!c) return std::nullopt;
  if (auto state = pairing_state(*c)) {
    if (auto v = state->lookup_pairing_record(peer); v && !state->is_unpaired_peer(peer)) return record_of(*v);
  }
  // Only the pointer is copied under the lock; the lookup itself runs after the lock is released.
  auto quick = quick_share_.with([](const auto& q) { return q; });
  if (!quick) return std::nullopt;
  auto r = quick->quick_share_record(peer);
  // Set here whatever the source filled in, so a caller can tell this record from one that came
  // from a pairing.
  if (r) r->quick_share = true;
  return r;
}

// Finds the peer by its ephemeral public key alone, for a hello whose sender is not yet known by
// device id. Pairing records are searched before the live quick-share ones, and the first equal
// key wins.
std::optional<NearbyPeerRecord> CoreNearbyHost::match_hello_record(const crypto::X25519PublicKey& eph_pub) {
  auto c = core();
  if (!c) return std::nullopt;
  if (auto state = pairing_state(*c)) {
    for (const auto& v : state->pairing_records_snapshot()) {
      if (v.peer_eph_pub == eph_pub) return record_of(v);
    }
  }
  auto quick = quick_share_.with([](const auto& q) { return q; });
  if (!quick) return std::nullopt;
  for (auto& r : quick->live_quick_share_records()) {
    if (r.peer_eph_pub == eph_pub) {
      r.quick_share = true;
      return std::move(r);
    }
  }
  return std::nullopt;
}

// Learns who is dialing by testing the advert's MAC against the key of each known record; the
// first that verifies names the peer. A match also delivers the salt to the control service, so a
// later peer_seal_context call without an advert can build on it.
std::optional<std::string> CoreNearbyHost::identify_lan_dialer(const wires::SealSaltAdv& advert,
                                                               const std::optional<ports::SocketAddr>& source) {
  auto c = core();
  if (!c) return std::nullopt;
  auto mac = advert_mac(advert);
  auto half = crypto::hex_decode(advert.salt);
  // The MAC is the only proof of identity here, so an advert without one, or with a salt half of
  // the wrong size, cannot be attributed to a peer.
  if (!mac || !half || half->size() != control::kSealSaltHalfSize) return std::nullopt;
  auto state = pairing_state(*c);
  if (!state) return std::nullopt;
  // The paired peer last seen at the line's host is tried first. The others
  // follow: the pairing key proves its peer from any address, and this
  // device has seen only some of its peers' addresses (a peer that moved, or
  // dials before it was ever seen, is still the paired device).
  auto records = state->pairing_records_snapshot();
  if (source) {
    if (auto host = ports::socket_endpoint_of(*source)) {
      const auto seen_there = pairing_peers_->peers_seen_at(host->address());
      // The rank is the position in seen_there, or its size when the device was not seen at this
      // host. With seen_there = [B, A] and records [A, C, B], the ranks are 1, 2 and 0, and the
      // trial order becomes B, A, C.
      const auto rank = [&](const pairing::VerifiedPairing& v) {
        const auto at = std::find(seen_there.begin(), seen_there.end(), pairing::device_id_of(v.peer_device_pub));
        return static_cast<std::size_t>(at - seen_there.begin());
      };
      // Stable, so the unseen peers, which all share the last rank, keep their snapshot order. The
      // sort changes only the order of trial and drops no record.
      std::stable_sort(records.begin(), records.end(),
                       [&](const auto& x, const auto& y) { return rank(x) < rank(y); });
    }
  }
  for (const auto& v : records) {
    // A failed check is no error, it only means the advert was not made with this record's key.
    if (!control::verify_mac32(v.pairing_key.key(), v.peer_device_pub, *half, mac->fresh, mac->mac)) continue;
    const std::string peer = pairing::device_id_of(v.peer_device_pub);
    // Moving the MAC out inside the loop is fine only because the function returns right after.
    // Without a control service the dialer is still identified, but its salt is not kept.
    if (auto control = control_service(*c)) control->handle_seal_salt_advert(peer, *half, std::move(mac));
    return peer;
  }
  // A quick-share peer proves its session's key the same way, from the host
  // its session was made from.
  auto quick = quick_share_source();
  if (!quick || !source) return std::nullopt;
  for (const auto& r : quick->live_quick_share_records()) {
    // For quick-share peers the address is a condition, not a hint: a valid MAC from another host
    // does not match, and with no known source this loop is not reached.
    if (!quick_share_made_from(*quick, r.peer_device_id, *source)) continue;
    if (!control::verify_mac32(r.pairing_key.key(), r.peer_device_pub, *half, mac->fresh, mac->mac)) continue;
    if (auto control = control_service(*c)) control->handle_seal_salt_advert(r.peer_device_id, *half, std::move(mac));
    return r.peer_device_id;
  }
  return std::nullopt;
}

// Builds the seal state shared with one peer from the record's pairing key and both device keys.
// With an advert, its salt is delivered first; with null, the call relies on a salt that came
// earlier.
Result<std::shared_ptr<control_seal::ControlSealState>> CoreNearbyHost::peer_seal_context(
    std::string_view peer, const wires::SealSaltAdv* advert, const NearbyPeerRecord& record) {
  auto c = core();
  if (!c) return fail(ErrorKind::Internal, "core is closed");
  auto control = control_service(*c);
  if (!control) return fail(ErrorKind::Internal, "no control service");
  auto own = local_nearby_credentials();
  if (!own) return std::unexpected(std::move(own.error()));
  const std::string id(peer);
  if (advert) {
    auto half = crypto::hex_decode(advert->salt);
    if (!half || half->size() != control::kSealSaltHalfSize) return fail(ErrorKind::Protocol, "bad seal-salt advert");
    control->handle_seal_salt_advert(id, *half, advert_mac(*advert));
  }
  auto context = control->control_seal_context(id, record.pairing_key.key(), own->device_public, record.peer_device_pub);
  // An empty context means the peer's salt is still missing, which is reported as a transport
  // error.
  if (!context)
    return fail(ErrorKind::Transport, "the peer's seal-salt advert has not come: no control line is sealed before it");
  return std::move(*context);
}

// The record is checked first, so a peer without one gets no advert. Failing credentials also end
// as none, and their error is dropped.
std::optional<wires::SealSalt> CoreNearbyHost::paired_seal_salt_advert(std::string_view peer) {
  auto c = core();
  if (!c || !nearby_peer_record(peer)) return std::nullopt;
  auto control = control_service(*c);
  auto own = local_nearby_credentials();
  if (!control || !own) return std::nullopt;
  return control->own_seal_salt_advert(peer, own->device_public);
}

// Runs the send in order: fill the context, do the blocking open, start the session, then add the
// extra lanes. Failures up to the session start are returned; the lane setup after it does not
// change the result.
Result<sessions::SendSessionHandle> CoreNearbyHost::nearby_send_open(NearbyPairedOpen open) {
  auto c = core();
  if (!c) return fail(ErrorKind::Internal, "core is closed");
  sessions::SendCore& send_core = sessions::session_services(*c)->send_core();
  sessions::NearbySendContext ctx;
  ctx.session_id = open.session_id;
  ctx.control = std::move(open.control);
  ctx.peer_data_addr = open.data_addr;
  ctx.own_eph_pub = open.record.own_eph_pub;
  ctx.listener = std::move(open.listener);
  ctx.peer_device_id = open.record.peer_device_id;
  ctx.peer_display_name = open.record.peer_name;
  // Cloned, because the record keeps its own key for the seal contexts built further down.
  ctx.shared_secret = open.record.pairing_key.clone();
  ctx.binding = open.record.transcript_hash;
  ctx.signing_key = std::move(open.credentials.device_seed);
  const std::string own_device_id = open.credentials.device_id;
  ctx.own_tls_fingerprint = open.credentials.tls_fingerprint_hex;
  ctx.files = std::move(open.files);
  ctx.peer_device_key = open.record.peer_device_pub;
  ctx.group_release = std::move(open.group_release);
  auto sent = sessions::nearby_send_blocking(send_core, ctx);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Moved only now, after the context has taken its copies. Sharing it lets the seal step and the
  // code after the session opens read the same record.
  auto record = std::make_shared<const NearbyPeerRecord>(std::move(open.record));
  // The step runs inside open_nearby_send_session below, while this host
  // is still in the call.
  sessions::NearbySealStep seal = [this, record](const sessions::guidance::PeerSealSalt& adv)
      -> Result<std::shared_ptr<control_seal::ControlSealState>> {
    // peer_seal_context takes the wire form, so the raw salt and MAC go back to hex here and are
    // decoded again there.
    wires::SealSaltAdv text;
    text.salt = crypto::hex_lower(adv.salt);
    if (adv.auth) {
      text.mac = crypto::hex_lower(adv.auth->mac);
      text.fresh = adv.auth->fresh;
    }
    return peer_seal_context(record->peer_device_id, &text, *record);
  };
  sessions::NearbyStandby standby;
  standby.probe_line = std::move(open.probe_line);
  standby.anchor_kind = wire_kind_of_class(open.anchor_class);
  standby.probe_kind = open.probe_kind;
  standby.clock = &clock();
  auto handle = sessions::open_nearby_send_session(send_core, ctx, std::move(*sent), std::move(seal), std::move(standby));
  if (!handle) return handle;
  if (open.server_p2p_beside) add_server_p2p_rung(*c, *handle);
  // While the session's control runs on anything but a LAN line, its watcher
  // probes the peer's LAN candidates; a line that answers joins the mirror
  // under the pair's seal, as the probe line did.
  auto mirror = std::dynamic_pointer_cast<ControlMirror>(handle->session() ? handle->session()->control : nullptr);
  // No advert is passed: the salt must have arrived while the session opened. If it did not, the
  // mirror registration and the watcher are skipped and the send goes on without them.
  auto context = mirror ? peer_seal_context(record->peer_device_id, nullptr, *record)
                        : Result<std::shared_ptr<control_seal::ControlSealState>>(nullptr);
  if (mirror && context && *context) {
    NearbySendResume watch;
    watch.mirror = std::move(mirror);
    // The state and the tag, the first 8 characters of the device id, are captured by value
    // because the function is used after this call returns. Lines it wraps share one seal state.
    watch.seal_line = [state = *context, tag = record->peer_device_id.substr(0, 8)](
                          std::shared_ptr<ports::ControlTransport> line) {
      return std::shared_ptr<ports::ControlTransport>(
          control_seal::SealedControlTransport::over_context(std::move(line), state, tag));
    };
    // Comes before the watcher is armed, since that call moves watch away; the mirror and the seal
    // function are copied here.
    control_peer_mirror_open(record->peer_device_id, ctx.session_id, watch.mirror, watch.seal_line);
    watch.peer_device_id = record->peer_device_id;
    watch.peer_candidates = std::move(open.peer_candidates);
    watch.probe = std::move(open.probe);
    watch.peer_tls_fingerprint = crypto::hex_lower(record->peer_tls_fp);
    watch.own_device_id = own_device_id;
    watch.peer_wifi_caps = std::move(open.peer_wifi_caps);
    arm_send_lan_watcher(*c, *handle, std::move(watch));
  }
  return handle;
}

std::optional<NearbyConsentPort> CoreNearbyHost::consent_port() {
  auto c = core();
  if (!c) return std::nullopt;
  auto services = sessions::session_services(*c);
  NearbyConsentPort port;
  // A plain pointer into the session services, which the port does not keep alive.
  port.registry = &services->consents();
  port.listener = services->incoming_nearby_listener().with([](const auto& l) { return l; });
  port.peer_transfer = services->send_core().peer_transfer;
  port.ttl = services->send_core().timeouts.consent_ttl;
  return port;
}

std::shared_ptr<transports::TransportProvider> CoreNearbyHost::webrtc_transports() {
  auto c = core();
  return c ? c->transport_provider() : nullptr;
}

}  // namespace qv::nearby
