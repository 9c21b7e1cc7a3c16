/*
 * Answers what the nearby send and receive code needs to know about this device, its account and
 * its peers, mostly by asking the core session. The session is held weakly: methods that need it
 * take a strong reference through `core()` for one call, and a closed session becomes an empty,
 * false, default or error answer. The largest path is `nearby_send_resume`, which starts the send
 * and then hangs its fallbacks on the returned handle: a server peer-to-peer rung, the BLE standby
 * lane, the LAN watcher and, from the watcher's setup, a direct Wi-Fi rung. `pairing_peers_` is
 * shared state: lookups, evictions and running LAN watchers use the same object.
 */
#include "core/session/nearby_host/core_nearby_host.h"

#include "core/session/friends/proven_devices.h"
#include "core/session/friends/friend_offer_gate_session.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/offers/offer_lan.h"

#include <algorithm>

#include <ifaddrs.h>
#include <netinet/in.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/platform/net_cost/net_cost.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/send/group_at_cut_rung.h"
#include "core/services/nearby/watcher/arm_lan_watcher.h"
#include "core/services/nearby/webrtc/webrtc_beside_lan_rung.h"
#include "core/services/nearby/webrtc/webrtc_send_lane.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/data_supervisor.h"
#include "core/services/sessions/sender/lan_upgrade_hook.h"
#include "core/services/sessions/sender/nearby_send_resume.h"
#include "core/services/sessions/sender/sender_handshake.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/removed_devices.h"
#include "core/session/nearby_host/lan_address_book.h"
#include "core/session/nearby_host/seed_epoch_exchange.h"
#include "core/session/nearby_host/seed_epoch_heal.h"
#include "core/session/read_receipt.h"
#include "core/session/server_signal/relay_lanes.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/session_facade.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/transports/transport_provider.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "core/transports/lan/control_net.h"
#include "core/wires/lan_discovery/local_ipv4.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/server_signal/same_account_presence.h"

namespace qv::nearby {

// Members initialize in the order the class declares them, so `options_` must be declared ahead of
// `pairing_peers_`, which reads the clock out of it. The clock is dereferenced here and so must
// not be null.
CoreNearbyHost::CoreNearbyHost(std::weak_ptr<session::CoreSession> core, CoreNearbyHostOptions options)
    : core_(std::move(core)),
      options_(options),
      pairing_peers_(std::make_shared<PairingPeers>(*options_.clock)) {}

// The strong reference ends on return, so the raw pointer does not keep the table's owner alive;
// the caller has to hold the session for as long as it uses it. `runtime`, `guidance_registry` and
// `session_timeouts` hand out pointers on the same terms.
sm::PeerTransferTable* CoreNearbyHost::peer_transfer() {
  auto c = core();
  return c ? sessions::session_services(*c)->peer_transfer().get() : nullptr;
}

// Also false once the session is gone, so false alone does not show that the account was
// consulted.
bool CoreNearbyHost::is_revoked(std::string_view peer) {
  auto c = core();
  return c && session::revoked_on_account(*c, peer);
}

// Has no error path of its own: a closed session counts the peer as another's device, which in
// turn gives it no tier in `peer_tier`.
Result<std::uint8_t> CoreNearbyHost::classify_device(std::string_view peer) {
  auto c = core();
  if (!c) return kDeviceClassOther;
  return friends::is_sibling_device(*c, peer) ? kDeviceClassOwn : kDeviceClassOther;
}

std::uint8_t CoreNearbyHost::network_cost() { return static_cast<std::uint8_t>(platform::current_network_cost()); }

std::optional<PairingPeerSighting> CoreNearbyHost::lookup_pairing_peer(std::string_view peer) {
  return pairing_peers_->lookup_pairing_peer(peer);
}

void CoreNearbyHost::note_peer_offline(std::string_view peer) {
  if (auto c = core()) session::note_signal_peer_offline(*c, peer);
}

std::optional<ports::SocketEndpoint> CoreNearbyHost::lan_address_for_dial(std::string_view peer) {
  auto c = core();
  if (!c) return std::nullopt;
  // The `nearby::` qualifier is needed: inside this member an unqualified name would find the
  // member itself, not the free function.
  auto addr = nearby::lan_address_for_dial(*c, peer);
  if (addr) addr->port(options_.book_control_port);
  return addr;
}

std::optional<ports::SocketEndpoint> CoreNearbyHost::friend_lan_sighting(std::string_view peer) {
  auto c = core();
  if (!c) return std::nullopt;
  // The sighting is looked up inside `with` and used afterwards as a value of its own, so the
  // parsing below runs outside that access. Unlike `lan_address_for_dial`, the port is not
  // replaced by the configured one, and an address that does not parse counts as no sighting.
  auto seen = c->friends().lan_sightings.with(
      [&](const friends::FriendLanSightings& s) { return s.find(std::string(peer)); });
  if (!seen) return std::nullopt;
  auto addr = pairing::parse_socket_addr(seen->sighting.control_addr, pairing::kLanControlPort);
  if (!addr) return std::nullopt;
  return ports::socket_endpoint_of(*addr);
}

bool CoreNearbyHost::lan_reachable(const ports::SocketEndpoint& addr) {
  if (!addr.address().is_v4()) return false;
  const std::uint32_t want = addr.address().to_v4().to_uint();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface may be listed without an address, so the null tests have to come before the
    // family is read; the casts below hold for AF_INET entries only.
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    // The system stores addresses in network byte order while `to_uint()` gives host order, so
    // both the address and the mask are converted before comparing.
    const auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    // A zero mask would turn both sides into 0 and match every address, so it is ruled out first.
    found = mask != 0 && (ip & mask) == (want & mask);
  }
  // The loop stops through `found` rather than by returning, so the list is freed on a match as
  // well as on a miss.
  freeifaddrs(list);
  return found;
}

// The address is taken by value and the dialer is a local, so both live in the coroutine frame
// while the dial is suspended.
boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> CoreNearbyHost::dial_lan_control(
    ports::SocketEndpoint addr) {
  const lan::LanControlDialer dialer(options_.dial);
  auto line = co_await dialer.dial_control_transport(addr);
  if (!line) co_return std::unexpected(std::move(line.error()));
  co_return std::shared_ptr<ports::ControlTransport>(std::move(*line));
}

// Tells whether a URL is set, not whether a connection to it exists.
bool CoreNearbyHost::has_signal_url() {
  auto c = core();
  return c && c->signal_url_slot().with([](const std::optional<std::string>& u) { return u.has_value(); });
}

// The outer optional and the inner result mean different things: nullopt says there was no session
// or no client to try with, while an error inside says that opening the anchor was tried and
// failed.
std::optional<Result<std::shared_ptr<ports::ControlTransport>>> CoreNearbyHost::open_server_anchor(std::string_view peer,
                                                                                                  bool /*any_peer*/) {
  auto c = core();
  if (!c) return std::nullopt;
  auto client = session::open_anchor_ws_on_demand(c);
  if (!client) return std::nullopt;
  return session::open_server_anchor(*c, client, std::string(peer));
}

std::optional<wires::ControlMessage> CoreNearbyHost::seal_salt_advert_for_peer(std::string_view peer) {
  // A paired peer gets this run's half with its MAC, so that it can tell the
  // line is ours and seal the session under both halves.
  if (auto paired = paired_seal_salt_advert(peer)) return wires::ControlMessage{std::move(*paired)};
  // Without the peer's trust record there is no key to authenticate the
  // advert: the salt goes alone. It is this run's half all the same: a half
  // drawn per dial would leave the peer sealing each line under a salt the
  // next advert replaces.
  auto c = core();
  // Reached only for a peer without a paired advert, so nullopt here means that the session has
  // closed, not that the peer is unknown.
  if (!c) return std::nullopt;
  return wires::ControlMessage{
      wires::SealSalt{wires::SealSaltAdv{crypto::hex_lower(c->boot_seal_salt()), std::nullopt, std::nullopt}}};
}

// Drops only the pairing sighting; the friend sightings kept by the session stay. LAN watchers
// already armed read the same object, so they too find no sighting for this peer until one is
// noted again.
void CoreNearbyHost::evict_lan_dial_address(std::string_view peer) { pairing_peers_->forget_pairing_peer(peer); }

// Yields at most one candidate, and an empty list when no local IPv4 address is found. The port is
// the configured `own_control_port`, not one read from a listening socket.
std::vector<wires::Candidate> CoreNearbyHost::local_lan_candidates() {
  std::vector<wires::Candidate> out;
  if (auto ip = lan::probe_local_ipv4()) {
    out.push_back(wires::Candidate{
        "lan-host", candidate_addr_text(ports::SocketEndpoint(boost::asio::ip::address_v4(*ip), options_.own_control_port))});
  }
  return out;
}

// Empty stands for both a closed session and no current account, so callers must not compare it as
// if it were an id.
std::string CoreNearbyHost::own_account_id() {
  auto c = core();
  if (!c) return {};
  auto id = c->identity().current_account_id();
  return id ? id->text() : std::string();
}

// Success means that the check ran; what the verdict says is not passed on.
Status CoreNearbyHost::run_key_chain_check() {
  auto c = core();
  if (!c) return fail(ErrorKind::Internal, "core is closed");
  auto verdict = accounts::run_key_chain_check(*c);
  if (!verdict) return fail(std::move(verdict.error()));
  return {};
}

// An own device gets tier 0; any other device, and any peer once the session is closed, gets no
// tier rather than a lower one.
std::optional<std::uint8_t> CoreNearbyHost::peer_tier(std::string_view peer) {
  auto cls = classify_device(peer);
  if (cls && *cls == kDeviceClassOwn) return 0;
  return std::nullopt;
}

SafeRuntime* CoreNearbyHost::runtime() {
  auto c = core();
  return c ? c->runtime().get() : nullptr;
}

sessions::GuidanceRegistry* CoreNearbyHost::guidance_registry() {
  auto c = core();
  return c ? &sessions::session_services(*c)->guidance() : nullptr;
}

const sessions::SessionTimeouts* CoreNearbyHost::session_timeouts() {
  auto c = core();
  return c ? &sessions::session_services(*c)->send_core().timeouts : nullptr;
}

// Members needed only to start the send are moved out of `r`; those that the later steps read,
// such as the peer id, fingerprint, mirror and seal line, stay in it. `c` is held to the end
// because `send_core` is a reference into the session's services.
Result<sessions::SendSessionHandle> CoreNearbyHost::nearby_send_resume(NearbySendResume r) {
  auto c = core();
  if (!c) return fail(ErrorKind::Internal, "core is closed");
  sessions::NearbySendContext ctx;
  ctx.session_id = r.session_id;
  ctx.control = std::move(r.control);
  ctx.peer_data_addr = r.data_addr;
  ctx.own_eph_pub = r.own_eph_pub;
  ctx.transfer_key = std::move(r.transfer_key);
  ctx.listener = std::move(r.listener);
  // Copied: the LAN watcher armed below looks the peer's sightings up by it.
  ctx.peer_device_id = r.peer_device_id;
  ctx.peer_display_name = std::move(r.peer_name);
  ctx.peer_tls_fingerprint = r.peer_tls_fingerprint;
  ctx.group_release = std::move(r.group_release);
  ctx.data = std::move(r.data);
  ctx.rung = std::move(r.rung);
  auto& send_core = sessions::session_services(*c)->send_core();
  sessions::SendSessionHandle handle = sessions::nearby_send_resume_blocking(send_core, std::move(ctx));
  // The fallbacks are added after the blocking resume because they attach to the session in
  // `handle`. If one cannot be added, the handle is still returned and the send goes on without
  // it.
  if (r.server_p2p_beside) add_server_p2p_rung(*c, handle);
  // The peer's proven BLE link gives the session its standby control lane.
  if (r.mirror) control_peer_mirror_open(r.peer_device_id, r.session_id, r.mirror, r.seal_line);
  // Has to come last, since it consumes `r`, and the standby lane above still reads the mirror and
  // seal line from it. Without a mirror the send gets no watcher, and no direct Wi-Fi rung either,
  // as that is added inside this call.
  if (r.mirror) arm_send_lan_watcher(*c, handle, std::move(r));
  return handle;
}

// While the send's control runs on anything but a LAN line, its watcher
// probes the peer's LAN candidates; a line that answers joins the mirror
// under the session's seal and its address becomes the send's LAN data rung,
// waking a file held for a lost path.
void CoreNearbyHost::arm_send_lan_watcher(session::CoreSession& c, const sessions::SendSessionHandle& handle,
                                          NearbySendResume r) {
  const auto& session = handle.session();
  if (!session || !c.runtime()) return;
  // The supervisor pointer is copied out under the state's access, so the shared reference stays
  // usable after `with` returns. It may be null, which `add_group_at_cut_rung` checks.
  auto supervisor = session->state.with([](sessions::SenderSessionState& st) { return st.data_supervisor; });
  LanWatcherArming arming;
  arming.mirror = std::move(r.mirror);
  arming.seal_line = std::move(r.seal_line);
  arming.tick.peer_device_id = r.peer_device_id;
  arming.tick.session_id_text = session->session_id_text;
  arming.tick.setup = std::move(r.peer_candidates);
  // Captures the shared sightings and a copy of the peer id instead of `this`, so the watcher may
  // outlive the host. Each call looks again, so an address noted after arming is still found.
  arming.tick.sighted = [peers = pairing_peers_, peer = r.peer_device_id]() -> std::optional<ports::SocketEndpoint> {
    auto seen = peers->lookup_pairing_peer(peer);
    if (!seen) return std::nullopt;
    return seen->addr;
  };
  arming.tick.probe = std::move(r.probe);
  arming.clock = options_.clock;
  // A notifier given in the options takes precedence over the one from
  // `lan::net_change_notifier()`.
  arming.net_changes = options_.net_changes ? options_.net_changes : lan::net_change_notifier();
  if (auto* t = session_timeouts()) arming.timeouts = *t;
  sessions::GuidanceRegistry& guidance = guidance_registry() ? *guidance_registry() : sessions::GuidanceRegistry::global();
  // The address is known only when a LAN line has answered, so the hook receives a function that
  // builds the rung for it. That function owns its copies of the transport provider and
  // fingerprint, as it runs after this method has returned.
  arming.upgrade_hook = sessions::supervisor_lan_upgrade_hook(
      supervisor, arming.tick.confirmed,
      [transports = c.transport_provider(), fp = r.peer_tls_fingerprint](const ports::SocketEndpoint& at) {
        // Without a transport provider the result is a null rung.
        return transports ? transports->lan_direct_rung(fp, sessions::https_base_url(at))
                          : std::shared_ptr<ports::DataRung>();
      },
      [wake = guidance.negotiation_wake(session->session_id_text)] { wake->notify(); });
  // Must precede the move of `arming` below. The mirror, seal line and probe were already moved
  // from `r` into `arming`, so they are passed from there, while `r` still supplies the device
  // ids, fingerprint and Wi-Fi capabilities.
  add_group_at_cut_rung(c, *session, supervisor, r, arming.mirror, arming.seal_line, arming.tick.probe);
  (void)arm_lan_upgrade_watcher(c.runtime()->executor(), std::move(arming));
}

// A send on a local path whose two devices both offered the server's
// peer-to-peer path keeps a WebRTC rung over its control line: when the local
// data path dies mid-file while the control line lives, the heal negotiates a
// data channel on that line, and the receiver answers it with the session it
// already runs (its consent, files and committed blocks). A cut that took the
// LAN's control line with its data leaves the rung shut (the send waits for
// the LAN), and the heal walk's internet consent still decides whether it may
// open.
void CoreNearbyHost::add_server_p2p_rung(session::CoreSession& c, const sessions::SendSessionHandle& handle) {
  const auto& session = handle.session();
  auto transports = c.transport_provider();
  if (!session || !session->control || !transports) return;
  auto supervisor = session->state.with([](sessions::SenderSessionState& st) { return st.data_supervisor; });
  // At most one rung of this class is added here: if the supervisor already has one, the send
  // keeps it.
  if (!supervisor || supervisor->rung_of_class(sessions::kDataClassServerP2p)) return;
  supervisor->add_rung(webrtc_rung_beside_lan(
      transports->webrtc_rung(session->control, session->session_id, kWebrtcSendAnswerLimit), session->control));
}

// A send that started off any group gets a direct Wi-Fi rung beside its LAN
// one when both devices advertise a lane: the heal walk forms the group only
// once the LAN path has died.
void CoreNearbyHost::add_group_at_cut_rung(session::CoreSession& c, const sessions::SenderSession& session,
                                           const std::shared_ptr<sessions::DataSupervisor>& supervisor,
                                           const NearbySendResume& r, const std::shared_ptr<ControlMirror>& mirror,
                                           const SealLine& seal_line, const ProbeContext& probe) {
  auto transports = c.transport_provider();
  // A send that already has a peer Wi-Fi rung keeps that one and gets no second.
  if (!supervisor || !transports || supervisor->rung_of_class(static_cast<std::uint8_t>(ports::RungClass::PeerWifi))) return;
  GroupAtCutInputs in;
  in.session_id = session.session_id;
  in.own_device_id = r.own_device_id;
  in.peer_device_id = r.peer_device_id;
  in.env = peer_wifi_env();
  in.control = mirror;
  in.seal_line = seal_line;
  in.probe = probe;
  in.registry = guidance_registry();
  // Called with a URL that does not exist yet, because the group is formed only after the cut;
  // hence the copies of the provider and fingerprint.
  in.rung_at = [transports, fp = r.peer_tls_fingerprint](std::string url) {
    return transports->peer_wifi_rung(fp, std::move(url));
  };
  // The supervisor owns the rung, so a strong capture here could make it keep itself alive. If the
  // supervisor is already gone, nobody is left to hold the release for later, so it runs at once.
  in.keep_release = [weak = std::weak_ptr<sessions::DataSupervisor>(supervisor)](std::function<void()> release) {
    if (auto s = weak.lock()) {
      s->data_bridge_release(std::move(release));
    } else {
      release();
    }
  };
  // A null rung means that none could be made from these inputs and capabilities; the send then
  // keeps the rungs it has.
  if (auto rung = group_at_cut_rung(std::move(in), r.peer_wifi_caps)) supervisor->add_rung(std::move(rung));
}

// Joins two sources: the keystore gives the device's keys and TLS certificate, the identity state
// gives the account's certificate and public key. Both must be present. A closed session and a
// missing identity both report `NoAccount`, while a keystore error is passed on unchanged.
Result<KexCredentials> CoreNearbyHost::local_kex_credentials() {
  auto c = core();
  if (!c) return fail(ErrorKind::NoAccount);
  auto material = identity::keystore_identity_material(c->keystore());
  if (!material) return std::unexpected(std::move(material.error()));
  auto state = c->identity().get();
  if (!state) return fail(ErrorKind::NoAccount);
  KexCredentials k;
  k.self_cert = state->self_cert;
  // SHA-256 over the DER bytes of the certificate, as 64 lowercase hex digits.
  k.tls_fingerprint_hex = crypto::hex_lower(crypto::sha256_digest(material->tls_cert_der));
  k.account_public = state->account_public;
  // The secret is moved, not copied, out of `material`; the public key read below is a separate
  // member and stays intact.
  k.device_seed = std::move(material->device_secret);
  k.device_public = material->device_public;
  k.device_id = identity::key_id_hex(material->device_public);
  return k;
}

void CoreNearbyHost::record_proven_device(std::string_view account, const crypto::Ed25519PublicKey& device_key) {
  auto c = core();
  if (!c) return;
  // The id is derived from the proven key rather than taken as an argument, so the recorded id and
  // key always belong together.
  friends::record_proven_device(*c, identity::key_id_hex(device_key), account, device_key);
}

// Nullopt covers a closed session, no account on this device, a certificate that does not decode
// and a sender who is neither a sibling nor a resolvable friend.
std::optional<HelloSender> CoreNearbyHost::resolve_hello_sender(const wires::SessionHello& hello) {
  auto c = core();
  if (!c) return std::nullopt;
  auto state = c->identity().get();
  if (!state) return std::nullopt;
  auto envelope = identity::decode_cert_envelope(hello.device_cert);
  if (!envelope) return std::nullopt;
  // The own account is tried first, and a certificate that verifies under its key ends the search.
  // Such a sender carries an empty account and key, so callers must read the kind before those
  // fields; only a friend's are filled in.
  if (identity::verify_device_cert(*envelope, state->account_public)) return HelloSender{HelloSender::Kind::SameAccount, {}, {}};
  auto contact = resolve_friend_dial_contact(*c, hello);
  if (!contact) return std::nullopt;
  return HelloSender{HelloSender::Kind::Friend, contact->account_id, contact->pubkey};
}

bool CoreNearbyHost::friend_device_allowed(std::string_view friend_account, std::string_view peer) {
  auto c = core();
  return c && session_friend_device_allowed(*c, friend_account, peer);
}

std::optional<std::string> CoreNearbyHost::friend_account_of_device(std::string_view peer) {
  auto c = core();
  return c ? friends::friend_account_of_device(*c, peer) : std::nullopt;
}

std::optional<AccountKeysTrust> CoreNearbyHost::heal_sibling_cert(const wires::SessionHello& hello) {
  auto envelope = identity::decode_cert_envelope(hello.device_cert);
  std::optional<identity::CertBody> body;
  if (envelope) {
    if (auto decoded = identity::decode_cert_body(envelope->body)) body = std::move(*decoded);
  }
  // An undecodable certificate takes the same exit as a closed session, so past the next line
  // `body` always holds a value.
  auto c = body ? core() : nullptr;
  if (!c) return std::nullopt;
  auto state = c->identity().get();
  if (!state) return std::nullopt;
  // Only a device this account's roster holds is healed, and not one the
  // account revoked: the roster keeps a revoked device's entry.
  auto roster = session::session_current_roster(*c);
  if (!roster) return std::nullopt;
  const auto contents = (*roster)->snapshot();
  // Entries are matched by the device public key in the certificate body, not by the key they are
  // filed under. The method's result is the account keys held here, not a verdict on the
  // certificate.
  const bool known = std::any_of(contents.entries.begin(), contents.entries.end(),
                                 [&](const auto& e) { return e.second.device_pub == body->did; });
  if (!known || session::revoked_on_account(*c, identity::key_id_hex(body->did))) return std::nullopt;
  auto trust = session::held_account_keys(*c, state->account_public);
  if (!trust) return std::nullopt;
  return std::move(*trust);
}

Status CoreNearbyHost::transfer_seen_line(std::string_view peer, const wires::TransferSeen& seen) {
  auto c = core();
  // An error means only that the session is gone. Success says that the line was handed to the
  // session, not what the session made of it; the two offer lines below follow the same rule.
  if (!c) return fail(ErrorKind::Transport, "core session is gone");
  session::apply_read_receipt(*c, seen.transfer_id, peer);
  return {};
}

Status CoreNearbyHost::transfer_offer_line(std::string_view peer, std::string_view account,
                                           const wires::TransferOffer& offer) {
  auto c = core();
  if (!c) return fail(ErrorKind::Transport, "core session is gone");
  session::handle_offer_line(*c, offer, peer, std::string(account));
  return {};
}

Status CoreNearbyHost::transfer_offer_respond_line(std::string_view peer, const wires::TransferOfferRespond& answer) {
  auto c = core();
  if (!c) return fail(ErrorKind::Transport, "core session is gone");
  session::handle_offer_respond_line(*c, answer, peer);
  return {};
}

NearbyHost::FriendGateFlags CoreNearbyHost::friend_gate(std::string_view friend_account, std::string_view transfer_id) {
  auto c = core();
  if (!c) return {};
  // The acceptance lookup borrows `c` by reference, so it is valid only while this call runs and
  // must not be stored.
  const auto gate = friends::friend_offer_gate(*c, friend_account, true, transfer_id, [&](std::string_view key) {
    return session::offer_transfer_accepted_at(*c, key);
  });
  return FriendGateFlags{gate.friend_auto_accept, gate.graph_fresh, gate.transfer_accepted};
}

boost::asio::awaitable<Status> CoreNearbyHost::seed_epoch_heal(std::shared_ptr<ports::ControlTransport> lane,
                                                               std::string peer, wires::SeedEpoch theirs,
                                                               std::optional<identity::SignedCertBody> pending_cert) {
  // Passes the weak `core_` on, so a heal that waits on the peer does not by itself hold the
  // session open. The lane, peer and certificate are moved into the returned awaitable, whose work
  // starts only when it is awaited.
  return session::serve_seed_epoch_heal(core_, std::move(lane), std::move(peer), std::move(theirs),
                                        std::move(pending_cert), clock());
}

Result<wires::ProfileSync> CoreNearbyHost::answer_profile_sync(std::string_view peer, const wires::ProfileSync& rows) {
  auto c = core();
  if (!c) return fail(ErrorKind::Transport, "core session is gone");
  return session::answer_profile_gossip(*c, peer, rows);
}

void CoreNearbyHost::note_inbound_sibling(std::string_view peer, const ports::SocketAddr& from) {
  // Once the session has closed the sighting is dropped silently, as the caller gets no status
  // back.
  if (auto c = core()) c->bridge_inbound().deliver(std::string(peer), from);
}

}  // namespace qv::nearby
