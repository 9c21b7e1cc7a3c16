#include "core/services/nearby/send/same_account_send.h"

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/send/direct_wifi_lane.h"
#include "core/services/nearby/webrtc/relay_hold_binding.h"
#include "core/services/nearby/webrtc/webrtc_send_lane.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/path_pick.h"
#include "core/services/sessions/guidance/service/session_probe_context.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/services/sessions/timeouts/session_timeouts.h"

namespace qv::nearby {

std::vector<wires::NearbyFileDesc> same_account_hello_build(const std::vector<sessions::SendFile>& files) {
  std::vector<wires::NearbyFileDesc> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    wires::NearbyFileDesc d;
    d.file_id = crypto::hex_lower(f.meta.file_id);
    d.file_name = f.meta.file_name;
    d.size = f.meta.size;
    d.sha256 = crypto::hex_lower(f.meta.sha256);
    d.merkle_root = crypto::hex_lower(f.meta.merkle_root);
    d.block_hashes.reserve(f.meta.block_hashes.size());
    for (const auto& h : f.meta.block_hashes) d.block_hashes.push_back(crypto::hex_lower(h));
    d.block_size = f.meta.block_size;
    out.push_back(std::move(d));
  }
  return out;
}

boost::asio::awaitable<Status> await_lan_accept_ack(std::shared_ptr<ports::ControlTransport> wire, wires::SessionHello hello,
                                                    const WaitClock& clock, std::chrono::milliseconds wait) {
  wires::ControlMessage line = std::move(hello);
  Status sent = co_await wire->send(std::move(line));
  if (!sent) co_return sent;
  for (;;) {
    const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(wait.count());
    auto got = co_await sessions::guidance::recv_before(*wire, clock, deadline);
    if (!got) co_return nearby_fail(NearbyErrorKind::TransportFailure, "no LAN accept-ack from receiver");
    if (!*got) co_return std::unexpected(std::move(got->error()));
    if (auto* ack = std::get_if<wires::SessionAck>(&**got)) {
      if (ack->accept) co_return Status{};
      co_return nearby_fail(NearbyErrorKind::Declined, "the transfer was declined: Peer");
    }
  }
}

namespace detail_same_account_send {

AnchorRung rung_of_class(AnchorClass c) {
  if (c == kAnchorClassBle) return AnchorRung::Ble;
  if (c == kAnchorClassLan) return AnchorRung::Lan;
  return AnchorRung::Server;
}

wires::SessionHello lan_hello(const sessions::SessionId& sid, const crypto::Ed25519PublicKey& own_key,
                              const std::vector<sessions::SendFile>& files) {
  wires::SessionHello h;
  h.session_id = crypto::hex_lower(sid);
  h.device_cert = "";
  h.eph_pub = crypto::base64_encode(own_key);
  h.tls_cert_fp = std::string(64, '0');
  h.eph_sig = crypto::base64_encode(crypto::ByteArray<64>{});
  h.files = same_account_hello_build(files);
  h.kex = false;
  h.compat = 2;
  return h;
}

struct Settled {
  crypto::SecretBytes key;
  crypto::Ed25519PublicKey peer_key{};
  std::string peer_name;
  std::string peer_tls_fp;
  crypto::X25519PublicKey own_eph{};
  bool cert_link = false;  // keyed from the link, no exchange ran
};

// Everything from the key to the receiver's accept, on the runtime.
struct Prepared {
  std::shared_ptr<ControlMirror> control;
  SealLine seal_line;
  ports::SocketEndpoint data_addr;
  std::vector<wires::Candidate> peer_candidates;
  ProbeContext probe;
  std::function<void()> group_release;  // set when data_addr is on a direct Wi-Fi group
  std::optional<wires::PeerWifiCapsAdv> peer_caps;  // the receiver's advert, on a LAN lane
  std::optional<WebrtcSendLane> server_lane;        // the data channel, on the server path
  bool server_p2p_beside = false;                   // on a LAN lane: the pick's
};

// The session's control from here on: the sealed anchor and, beside it, the
// probe's confirmed LAN line under the same seal, so the conversation goes
// on over either when the other is lost. The receiver's mirror lists the
// same two wires in the same order.
std::shared_ptr<ControlMirror> session_mirror(const std::shared_ptr<KexRung>& rung, AnchorClass anchor,
                                              std::shared_ptr<ports::ControlTransport> probe_line, WireKind probe_kind,
                                              const WaitClock& clock, const sessions::SessionTimeouts& timeouts) {
  auto mirror = std::make_shared<ControlMirror>(rung, wire_kind_of_class(anchor), clock, mirror_bounds(timeouts));
  if (probe_line) mirror->admit(probe_kind, new_kex_rung_over(*rung, std::move(probe_line)));
  return mirror;
}

boost::asio::awaitable<Result<Prepared>> pick_and_accept(SameAccountSendInputs& in, const KexCredentials& creds,
                                                         const Settled& settled) {
  auto rung = new_kex_rung(in.anchor, settled.key.key(), creds.device_public, settled.peer_key, in.session_id);
  if (!rung) co_return std::unexpected(std::move(rung.error()));
  if (settled.cert_link) (*rung)->send_first_candidates_in_clear();
  const sessions::SessionTimeouts timeouts = in.host->session_timeouts() ? *in.host->session_timeouts() : sessions::SessionTimeouts{};
  sessions::guidance::PathPickRequest pick;
  pick.session_id = in.session_id;
  pick.transfer_id = in.transfer_id;
  pick.local_candidates = in.host->local_lan_candidates();
  if (auto t = in.host->webrtc_transports()) {
    pick.webrtc = std::make_shared<sessions::guidance::TransportWebrtcPickHandle>(std::move(t));
  }
  pick.anchor = rung_of_class(in.anchor_class);
  pick.control = *rung;
  pick.control_wire = *rung;
  pick.carry = sessions::guidance::new_pick_carry();
  pick.probe_context = sessions::guidance::session_probe_context(in.session_id, settled.key, timeouts, in.host->clock());
  pick.probe_context.data_port = in.host->peer_data_port(in.peer);
  const ProbeContext watch_probe = pick.probe_context;
  if (auto* reg = in.host->guidance_registry()) pick.registry = reg;
  pick.clock = &in.host->clock();
  pick.timeouts = timeouts;
  pick.wifi_pair = direct_wifi_pair(*in.host, creds, in.peer, **rung);
  auto picked = co_await sessions::guidance::guidance_pick_path(std::move(pick));
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  if (std::holds_alternative<sessions::guidance::UnknownPeerOutcome>(*picked)) {
    co_return nearby_fail(NearbyErrorKind::ProtocolViolation,
                          "same-account/friend peer replied unknown-peer (no stranger pairing here)");
  }
  Prepared prepared;
  std::shared_ptr<ports::ControlTransport> line;
  WireKind line_kind = WireKind::Lan;
  if (auto* lan = std::get_if<sessions::guidance::LanDirectOutcome>(&*picked)) {
    line = lan->confirmed.connection;
    prepared.data_addr = lan->confirmed.data_addr;
    prepared.peer_candidates = std::move(lan->peer_candidates);
    prepared.peer_caps = std::move(lan->peer_caps);
    prepared.server_p2p_beside = lan->server_p2p_beside;
  } else if (auto* wifi = std::get_if<sessions::guidance::PeerWifiOutcome>(&*picked)) {
    // The blocks go to the receiver's data plane at its address on the
    // group; the line the probe proved over the group stands by for control.
    line = wifi->link.control;
    line_kind = WireKind::PeerWifi;
    prepared.data_addr = group_data_addr(wifi->link, watch_probe.data_port);
    prepared.group_release = group_release_of(std::move(wifi->link.hold));
  } else {
    // The server path: the data channel is negotiated on the sealed line the
    // receiver reads its offer from; no file-list hello, no accept wait (the
    // receiver answers the channel's prepare instead).
    auto& server = std::get<sessions::guidance::ServerP2pOutcome>(*picked);
    if (in.started) in.started();
    auto lane = co_await hold_webrtc_send_lane(in.host->webrtc_transports(), *rung, in.session_id);
    if (!lane) co_return std::unexpected(std::move(lane.error()));
    prepared.server_lane = std::move(*lane);
    prepared.peer_candidates = std::move(server.peer_candidates);
    prepared.control = session_mirror(*rung, in.anchor_class, nullptr, line_kind, in.host->clock(), timeouts);
    prepared.seal_line = kex_rung_seal(*rung);
    prepared.probe = watch_probe;
    co_return prepared;
  }
  if (in.started) in.started();
  auto accepted = co_await await_lan_accept_ack(*rung, lan_hello(in.session_id, creds.device_public, in.files),
                                                in.host->clock(), in.accept_wait);
  if (!accepted) {
    // A declined or unanswered send lets its group go before it says why.
    if (prepared.group_release) prepared.group_release();
    co_return std::unexpected(std::move(accepted.error()));
  }
  prepared.control = session_mirror(*rung, in.anchor_class, std::move(line), line_kind, in.host->clock(), timeouts);
  prepared.seal_line = kex_rung_seal(*rung);
  prepared.probe = watch_probe;
  co_return prepared;
}

}  // namespace detail_same_account_send
using namespace detail_same_account_send;

Result<sessions::SendSessionHandle> run_same_account_send(SameAccountSendInputs in) {
  const std::string sid_text = crypto::hex_lower(in.session_id);
  if (in.files.empty()) return nearby_fail(NearbyErrorKind::NoFiles);
  SafeRuntime* runtime = in.host->runtime();
  sessions::GuidanceRegistry& registry = in.host->guidance_registry() ? *in.host->guidance_registry()
                                                                      : sessions::GuidanceRegistry::global();
  // The relay hold is bound before the pick (whose early request needs it)
  // and ended by the session's end, or here when no session starts.
  auto relay_transports = in.host->webrtc_transports();
  bind_send_relay_hold(relay_transports.get(), in.session_id, in.peer, in.files);
  const auto ended = [&](QvError e) -> Result<sessions::SendSessionHandle> {
    registry.guidance_negotiation_ended(sid_text, false);
    if (relay_transports) relay_transports->relay_hold_end(in.session_id);
    return std::unexpected(std::move(e));
  };
  auto creds_r = in.host->local_kex_credentials();
  if (!creds_r) return ended(std::move(creds_r.error()));
  auto creds = std::make_shared<const KexCredentials>(std::move(*creds_r));

  Settled settled;
  if (auto link = in.host->cert_link_keys(in.peer, in.anchor_class)) {
    settled.key = cert_link_transfer_key(link->link_secret.key(), in.session_id, creds->device_public,
                                         link->peer_device_key);
    settled.cert_link = true;
    settled.peer_key = link->peer_device_key;
    settled.peer_name = link->peer_name;
    settled.peer_tls_fp = link->peer_tls_fingerprint;
  } else if (in.anchor_class == kAnchorClassBle) {
    return ended(nearby_error_to_core_error(nearby_error(NearbyErrorKind::NoKexResponder)));
  } else if (!runtime) {
    return ended(QvError(ErrorKind::Internal, "no runtime for the send"));
  } else {
    KexInitiatorRequest kex;
    kex.wire = in.anchor;
    kex.credentials = creds;
    kex.session_id = in.session_id;
    kex.trust = in.trust;
    kex.transfer_id = in.transfer_id;
    kex.clock = &in.host->clock();
    kex.bounds = in.kex;
    kex.bend_hello = in.bend_kex_hello;
    Result<KexOutcome> outcome = runtime->block_on(run_same_account_kex_initiator(std::move(kex)));
    if (!outcome) return ended(std::move(outcome.error()));
    settled.key = std::move(outcome->session_key);
    settled.peer_key = outcome->peer_device_key;
    settled.peer_name = outcome->peer_name;
    settled.peer_tls_fp = outcome->peer_tls_fingerprint;
    settled.own_eph = outcome->own_eph_pub;
  }
  const std::string account = std::holds_alternative<FriendTrust>(in.trust) ? std::get<FriendTrust>(in.trust).account : in.host->own_account_id();
  in.host->record_proven_device(account, settled.peer_key);

  if (!runtime) return ended(QvError(ErrorKind::Internal, "no runtime for the send"));
  auto prepared = runtime->block_on(pick_and_accept(in, *creds, settled));
  if (!prepared) return ended(std::move(prepared.error()));
  NearbySendResume resume;
  resume.session_id = in.session_id;
  resume.control = prepared->control;
  resume.mirror = std::move(prepared->control);
  resume.seal_line = std::move(prepared->seal_line);
  resume.peer_candidates = std::move(prepared->peer_candidates);
  resume.probe = std::move(prepared->probe);
  resume.data_addr = prepared->data_addr;
  resume.own_eph_pub = settled.own_eph;
  resume.transfer_key = std::move(settled.key);
  resume.group_release = std::move(prepared->group_release);
  if (prepared->server_lane) {
    resume.data = std::move(prepared->server_lane->data);
    resume.rung = std::move(prepared->server_lane->rung);
  }
  resume.own_device_id = creds->device_id;
  resume.peer_wifi_caps = std::move(prepared->peer_caps);
  resume.server_p2p_beside = prepared->server_p2p_beside;
  resume.listener = in.listener;
  resume.peer_device_id = identity::key_id_hex(settled.peer_key);
  resume.peer_name = settled.peer_name;
  resume.peer_tls_fingerprint = settled.peer_tls_fp;
  auto handle = in.host->nearby_send_resume(std::move(resume));
  if (!handle) return ended(std::move(handle.error()));
  return handle;
}

}  // namespace qv::nearby
