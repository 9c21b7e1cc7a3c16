/*
 * Makes the session's nearby-pairing service and wires it into the LAN control listener and the
 * BLE link. make_pairing loads the records and sets the hooks, session_nearby_pairing keeps one
 * service in a slot on the core, and attach_pairing_to_ble_link fills the options the link is then
 * made with. The service, the link's trust, its authentication and its hello service share one
 * LivePairingState, so a record added through it is seen by them all. Callbacks that need the core
 * hold it weakly and lock it per call. The attachment must be bound once the link exists.
 */
#include "core/session/nearby_pairing/session_pairing.h"

#include <set>

#include <fmt/format.h>

#include "core/identity/views/device_views.h"
#include "core/obs/log.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/removed_devices.h"
#include "core/session/enroll/session_enroll_ble.h"
#include "core/session/enroll/session_invite.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/session_hooks.h"
#include "core/transports/lan/control_net.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/nearby_pairing/ble_pairing_receiver.h"
#include "core/session/nearby_pairing/pairing_lan_address_internal.h"
#include "core/session/quick_share/session_quick_share_ble.h"
#include "core/session/nearby_pairing/pairing_link_auth.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/transports/ble/ble_session_hello.h"
#include "core/identity/roster/roster_store.h"
#include "core/session/nearby_pairing/session_pairing_ble_dial_internal.h"
#include "core/session/pair_state/session_control_seal.h"
#include "core/session/nearby_host/ble_candidates_route.h"
#include "core/session/nearby_host/ble_standby_lanes.h"
#include "core/session/nearby_host/friend_dial_responder.h"
#include "core/session/nearby_host/mesh_notice.h"
#include "core/session/nearby_host/sibling_auth.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/session/friends/session_friend_ask.h"
#include "core/session/offers/offer_ble.h"

namespace qv::pairing {
namespace detail_session_pairing {

// Reads the identity anew on each call and moves the device secret out of the local result, so the
// caller owns it. The open step and session_ble_link_with_pairing take an error from here as "no
// nearby identity yet" and carry on without pairing.
Result<PairingIdentity> identity_of(session::CoreSession& core) {
  auto id = identity::local_device_identity(core.identity_context());
  if (!id) return std::unexpected(id.error());
  return PairingIdentity{std::move(id->device_secret), id->device_public, id->tls_fingerprint, id->name,
                         id->device_type};
}

// paired_peers owns a share of the pairing state and takes a fresh snapshot per call, so a pairing
// made after the link was built is known to the next hello. The ports that need the core hold it
// weakly instead.
ble::SessionHelloPorts session_hello_ports(session::CoreSession& core, std::shared_ptr<LivePairingState> state) {
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  ble::SessionHelloPorts p;
  p.paired_peers = [state] {
    std::vector<ble::HelloPeer> out;
    for (const auto& r : state->pairing_records_snapshot()) out.push_back({r.peer_device_pub, r.peer_eph_pub, r.peer_tls_fp});
    return out;
  };
  p.own_device = [weak](std::string_view device_id) {
    auto c = weak.lock();
    if (!c) return false;
    // A failed classification counts as "not our own device", the same answer as for a gone core.
    auto cls = nearby::core_nearby_host(c)->classify_device(device_id);
    return cls && *cls == nearby::kDeviceClassOwn;
  };
  // The identity is read when a signature is wanted, so the closure itself carries no device
  // secret for as long as the link lives.
  p.signer = [weak]() -> Result<std::pair<crypto::SecretBytes, crypto::ByteArray<32>>> {
    auto c = weak.lock();
    if (!c) return fail(ErrorKind::Internal, "core session dropped");
    auto id = identity_of(*c);
    if (!id) return std::unexpected(id.error());
    return std::pair{std::move(id->device_secret), id->tls_fingerprint};
  };
  p.note_peer_compat = [weak](std::string_view device_id, std::optional<std::uint32_t> compat) {
    if (auto c = weak.lock()) c->peer_compat().note_peer_compat(device_id, compat);
  };
  // The consent card is the receiver's; until it is wired in nobody answers.
  return p;
}

// A field of the device's row in the unified device list, when it has one.
std::optional<std::string> row_field(const std::weak_ptr<session::CoreSession>& weak, const std::string& device_id,
                                     std::optional<std::string> discovery::UnifiedDeviceRow::*field) {
  auto core = weak.lock();
  if (!core) return std::nullopt;
  auto routing = nearby::session_nearby_routing_if_made(*core);
  if (!routing) return std::nullopt;
  // A row that matches the id but lacks the field is passed over rather than ending the search, so
  // a second row with the same id can still answer. The value is returned as a copy, independent
  // of the snapshot.
  for (const auto& row : routing->registry().snapshot()) {
    if (row.device_id == device_id && row.*field) return row.*field;
  }
  return std::nullopt;
}

// The service made with these ports sits in the core's slot, so a strong pointer to the core in
// one of them would close a cycle and neither would ever be freed.
NearbyPairingPorts ports_for(const std::weak_ptr<session::CoreSession>& weak) {
  NearbyPairingPorts p;
  p.identity = [weak]() -> Result<PairingIdentity> {
    auto core = weak.lock();
    if (!core) return fail(ErrorKind::Internal, "core session dropped");
    return identity_of(*core);
  };
  p.lan_address = [] { return pairing_lan_address(); };
  // This lambda is a coroutine, so it captures nothing and takes the address by value: the
  // parameter lives in the coroutine frame across the dial, whereas a capture would live in the
  // closure, which may be gone by the time the coroutine resumes.
  p.dial = [](ports::SocketAddr a) -> boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>> {
    auto ep = ports::socket_endpoint_of(a);
    if (!ep) co_return fail(ErrorKind::InvalidArgument, "not an IP address: " + a.ip);
    auto s = co_await lan::control_dial(*ep);
    if (!s) co_return std::unexpected(s.error());
    co_return std::unique_ptr<ports::RawStream>(std::move(*s));
  };
  p.peer_address = [weak](const std::string& device_id) {
    return row_field(weak, device_id, &discovery::UnifiedDeviceRow::lan_control_addr);
  };
  p.ble = session_pairing_ble_dial(weak);
  p.peer_ble_token = [weak](const std::string& device_id) {
    return row_field(weak, device_id, &discovery::UnifiedDeviceRow::ble_token);
  };
  return p;
}

// The parameters are taken by value because the coroutine may start after its caller has returned.
// Once locked, the strong pointer keeps the service alive until the connection has been served; if
// the service is already gone, the stream is dropped unserved.
boost::asio::awaitable<void> serve_lan_pairing(std::weak_ptr<NearbyPairing> weak, std::unique_ptr<ports::RawStream> stream,
                                               std::string first) {
  auto p = weak.lock();
  if (!p) co_return;
  auto wire = stream_pairing_wire(std::move(stream), std::move(first));
  (void)co_await p->serve_pairing_connection(std::move(wire), "tcp");
}

// The records are loaded, with the device secret as key, before a hook is set, so loading them
// reports nothing through the hooks. The hooks look the routing and the host up at the time of the
// call, since either may be made later than this service.
std::shared_ptr<NearbyPairing> make_pairing(session::CoreSession& core, const PairingIdentity& id) {
  auto state = std::make_shared<LivePairingState>();
  state->load_pairing_records(core.data_dir(), id.device_secret.key());
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  // Without a core or a routing made so far, the device counts as not visible.
  state->set_visibility_hook([weak] {
    auto c = weak.lock();
    if (!c) return false;
    auto routing = nearby::session_nearby_routing_if_made(*c);
    return routing && routing->nearby_visible();
  });
  state->set_unified_hook([weak](const std::string& device_id) {
    auto c = weak.lock();
    if (!c) return;
    auto routing = nearby::session_nearby_routing_if_made(*c);
    if (!routing) return;
    routing->registry().upsert_paired(device_id);
    routing->registry().note_sighted(device_id);
  });
  // The pairing address book belongs to CoreNearbyHost and not to the interface core_nearby_host
  // returns, hence the cast; with another kind of host the address is simply not noted.
  state->set_peer_address_hook([weak](const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) {
    auto c = weak.lock();
    if (!c) return;
    if (auto* host = dynamic_cast<nearby::CoreNearbyHost*>(nearby::core_nearby_host(c).get())) {
      host->pairing_peers().note_pairing_peer_address(device_id, control);
    }
  });
  auto pairing = std::make_shared<NearbyPairing>(state, ports_for(weak), core.runtime(), &core.tasks());
  std::weak_ptr<NearbyPairing> weak_pairing = pairing;
  // The handler holds the service weakly, so being registered with the listener does not keep it
  // alive.
  sessions::session_services(core)->pairing()->set_lan_pairing_handler(
      [weak_pairing](std::unique_ptr<ports::RawStream> stream, std::string first) {
        return serve_lan_pairing(weak_pairing, std::move(stream), std::move(first));
      });
  return pairing;
}

// An authenticated reconnect's pair-state steps, on the session's pair-state
// services; each does nothing once the core is gone or has no services.
PairStateHooks pair_state_hooks(session::CoreSession& core) {
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  PairStateHooks h;
  h.check_seal_salt = [weak](const std::string& peer, const std::string& conn) {
    if (auto c = weak.lock()) pair_state::take_seal_salt_from_conn(*c, peer, conn);
  };
  h.kick_outbox = [weak](const std::string& peer, const std::string& conn) {
    if (auto c = weak.lock()) pair_state::kick_pair_state_outbox(*c, peer, conn);
  };
  h.pair_check = [weak](const std::string& peer, const std::string& conn) {
    // The hook is given the peer first, but start_pair_check takes the conn first. Both are
    // strings, so a mix-up would still compile.
    if (auto c = weak.lock()) pair_state::start_pair_check(*c, conn, peer);
  };
  return h;
}

}  // namespace detail_session_pairing

using namespace detail_session_pairing;

// Returns the service in the slot if there is one. Otherwise it builds one outside the slot's
// lock, because that reads the identity and the records from disk, and then offers it to the slot.
// An identity error leaves the slot empty, so a later call tries again.
Result<std::shared_ptr<NearbyPairing>> session_nearby_pairing(session::CoreSession& core) {
  if (auto made = session_nearby_pairing_if_made(core)) return made;
  auto id = identity_of(core);
  if (!id) return std::unexpected(id.error());
  auto fresh = make_pairing(core, *id);
  bool won = false;
  // Two callers may both get here with a service of their own. The first to take the lock fills
  // the slot; the second finds it filled, leaves won false and returns the first one's service, so
  // both end up with the same object.
  auto pairing = core.nearby_pairing_slot().with([&](auto& slot) {
    if (!slot) {
      slot = fresh;
      won = true;
    }
    return slot;
  });
  // Runs after the slot's lock is released, and only for the caller whose service was kept, so the
  // paired devices are listed once per service.
  if (won) nearby::list_paired_devices(core);
  return pairing;
}

std::shared_ptr<NearbyPairing> session_nearby_pairing_if_made(session::CoreSession& core) {
  return core.nearby_pairing_slot().with([](const auto& slot) { return slot; });
}

// The link is made with options that already hold the receiver and the auth, so the auth keeps
// only a weak pointer back; a strong one would keep link and auth alive through each other.
void BlePairingAttachment::bind(const std::shared_ptr<ble::BleLink>& link) {
  receiver->bind(link);
  auth->bind(link);
}

namespace detail_session_pairing {

// The account's word on a device for the link's trust: a sibling is a
// device the roster lists (the core's own classification), a revoked one the
// server named, a rotated-out one a record of the rotation store names.
PairingPeerTrust::AccountChecks account_checks(session::CoreSession& core) {
  PairingPeerTrust::AccountChecks checks;
  checks.on_own_roster = [weak = core.weak_from_this()](std::string_view device_id) -> Result<bool> {
    auto c = weak.lock();
    if (!c) return false;
    auto cls = nearby::core_nearby_host(c)->classify_device(device_id);
    // The error is passed on instead of being turned into false, so the trust can tell "not on the
    // roster" from "could not find out". A gone core, by contrast, answers a plain false.
    if (!cls) return std::unexpected(std::move(cls.error()));
    return *cls == nearby::kDeviceClassOwn;
  };
  checks.revoked = [weak = core.weak_from_this()](std::string_view device_id) {
    auto c = weak.lock();
    return c && session::revoked_on_account(*c, device_id);
  };
  checks.rotated_out = [weak = core.weak_from_this()](std::string_view device_id) {
    auto c = weak.lock();
    // run_blocking hands back the result before this lambda returns, so capturing c and device_id
    // by reference holds, and c keeps the core alive meanwhile.
    return c && run_blocking([&] { return session::removed_by_rotation_chain(*c, device_id); });
  };
  return checks;
}

}  // namespace detail_session_pairing

// The two steps that can fail, the identity and the service, come before the first write to
// options, so an error leaves them as the caller passed them. The receiver, trust, auth and hello
// service are all built on the state of the same pairing service.
Result<BlePairingAttachment> attach_pairing_to_ble_link(session::CoreSession& core, ble::SessionBleLinkOptions& options) {
  auto id = identity_of(core);
  if (!id) return std::unexpected(id.error());
  auto pairing = session_nearby_pairing(core);
  if (!pairing) return std::unexpected(pairing.error());
  BlePairingAttachment out;
  out.receiver = std::make_shared<BlePairingReceiver>(*pairing, core.runtime(), &core.tasks());
  out.auth = std::make_shared<PairingLinkAuth>(
      (*pairing)->state(), [own = device_id_of(id->device_pub)]() -> std::optional<std::string> { return own; },
      pair_state_hooks(core));
  // A pairing leaves both halves of the seal salt unsaid: each end announces
  // its own once it serves the link as the peer's, and takes the peer's that
  // the link already carried (a later one comes through the link auth).
  out.receiver->set_paired_link_hook([weak = core.weak_from_this()](const std::string& conn, const std::string& peer) {
    auto c = weak.lock();
    if (!c) return;
    // Taken first: the peer may seal to this end the moment it hears ours.
    pair_state::take_seal_salt_from_conn(*c, peer, conn);
    // The link is looked up when the hook fires because it does not exist yet when the hook is
    // set.
    if (auto link = ble::session_ble_link(*c)) link->send_seal_salt_advert(conn, peer);
  });
  options.trust = std::make_shared<PairingPeerTrust>((*pairing)->state(), account_checks(core));
  // The link and the returned attachment share the same receiver and auth objects. That is why
  // binding the attachment later reaches the ones the link uses.
  options.receivers.pairing = out.receiver;
  options.auth = out.auth;
  options.session_hello = std::make_shared<ble::SessionHelloService>(session_hello_ports(core, (*pairing)->state()), core.clock());
  // With the core gone there is nobody to tell, and the nack counts as handled: an empty Status is
  // success.
  options.on_unknown_peer = [weak = core.weak_from_this()](std::string_view device_id, std::string_view conn) -> Status {
    auto c = weak.lock();
    if (!c) return {};
    return nearby::session_nearby_host(*c)->handle_unknown_peer_nack(device_id, conn, false);
  };
  options.seal = pair_state::make_session_control_seal(core);
  // Needs the receiver made above, so it cannot move ahead of it.
  quick_share::attach_quick_share_to_ble_link(core, options, *out.receiver);
  options.receivers.enroll = session::make_enroll_link_receiver(core);
  options.receivers.invite = session::make_invite_link_receiver(core);
  options.on_pair_state = [weak = core.weak_from_this()](std::string_view conn, std::string_view peer,
                                                         std::string_view payload) {
    if (auto c = weak.lock()) pair_state::on_pair_state_line(*c, std::string(conn), std::string(peer), payload);
  };
  options.on_friend_ask = [weak = core.weak_from_this()](std::string_view, std::string_view peer,
                                                         wires::FriendAsk ask) {
    if (auto c = weak.lock()) friends::on_friend_ask_line(*c, peer, std::move(ask));
  };
  // Unlike the hooks that lock the core first, this one hands the weak pointer on, and the line,
  // peer and message are moved along with it. The called function owns them and decides for itself
  // what a gone core means. The cert hello and friend dial hooks below work the same way.
  options.on_candidates = [weak = core.weak_from_this()](ble::LinkHandoff line, std::string peer,
                                                         wires::Candidates candidates) {
    return nearby::serve_ble_candidates(weak, std::move(line), std::move(peer), std::move(candidates));
  };
  options.receivers.dialed = nearby::make_sibling_auth_arm(core.weak_from_this());
  options.session_lanes = nearby::make_session_lane_port(core.weak_from_this());
  options.on_cert_hello = [weak = core.weak_from_this()](ble::LinkHandoff line, std::string peer,
                                                         wires::SessionHello hello) {
    return nearby::answer_ble_link_auth(weak, std::move(line), std::move(peer), std::move(hello));
  };
  options.on_friend_dial = [weak = core.weak_from_this()](ble::LinkHandoff line, std::string peer,
                                                          wires::FriendDial dial) {
    return nearby::answer_friend_dial(weak, std::move(line), std::move(peer), std::move(dial));
  };
  options.on_mesh_notice = [weak = core.weak_from_this()](std::string_view conn, std::string_view peer, bool cert_link,
                                                          wires::ControlMessage notice) {
    session::serve_mesh_notice(weak, conn, peer, cert_link, std::move(notice));
  };
  options.on_offer_line = [weak = core.weak_from_this()](std::string_view, std::string_view peer, bool cert_link,
                                                         std::optional<std::string> friend_account,
                                                         wires::ControlMessage line) {
    session::on_ble_offer_line(weak, peer, cert_link, std::move(friend_account), std::move(line));
  };
  return out;
}

// A link that exists already is returned as it is: pairing is wired in only while the link is
// being made, so an identity that appears afterwards does not change it. Without an identity the
// link is made from default options; with one, a failed attachment stops the call before a link is
// made.
Result<std::shared_ptr<ble::BleLink>> session_ble_link_with_pairing(session::CoreSession& core) {
  if (auto link = ble::session_ble_link(core)) return link;
  ble::SessionBleLinkOptions options;
  std::optional<BlePairingAttachment> attachment;
  if (identity_of(core)) {
    auto attached = attach_pairing_to_ble_link(core, options);
    if (!attached) return std::unexpected(attached.error());
    attachment = std::move(*attached);
  }
  auto link = ble::make_session_ble_link(core, std::move(options));
  if (!link) return std::unexpected(link.error());
  // The options were moved into the link, so the attachment is what still reaches the receiver and
  // the auth. Until this call the auth has no link to send on.
  if (attachment) attachment->bind(*link);
  return link;
}

void join_pairing_session_hooks(session::SessionHooks& hooks) {
  hooks.join({session::HookPoint::Open, kPairingOpenStep, "pairing records", [](session::CoreSession& core) -> Status {
                // No nearby identity yet: the first pairing command makes the service.
                if (!identity_of(core)) return {};
                // The returned pointer can be dropped because the slot keeps the service. Once an
                // identity exists, a failure to make the service is returned as the open step's
                // error.
                auto made = session_nearby_pairing(core);
                if (!made) return std::unexpected(made.error());
                return {};
              }});
  // Sign-out ends every pairing with a notice the peer can check.
  pair_state::join_pair_state_session_hooks(hooks);
}

}  // namespace qv::pairing
