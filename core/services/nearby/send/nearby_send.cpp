#include "core/services/nearby/send/nearby_send.h"

#include <deque>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/ports/transports/primed_control_transport.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/ladder/send_ladder.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/send/direct_wifi_lane.h"
#include "core/services/nearby/webrtc/relay_hold_binding.h"
#include "core/services/nearby/webrtc/webrtc_send_lane.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/path_pick.h"
#include "core/services/sessions/guidance/service/session_probe_context.h"
#include "core/services/sessions/timeouts/session_timeouts.h"

namespace qv::nearby {

namespace detail_nearby_send {

AnchorRung rung_of(AnchorClass c) {
  if (c == kAnchorClassBle) return AnchorRung::Ble;
  if (c == kAnchorClassLan) return AnchorRung::Lan;
  return AnchorRung::Server;
}

}  // namespace detail_nearby_send

Result<sessions::SendSessionHandle> run_nearby_send(NearbySendInputs in) {
  using namespace detail_nearby_send;
  if (in.files.empty()) return nearby_fail(NearbyErrorKind::NoFiles);
  NearbyHost& host = *in.host;
  auto creds = host.local_nearby_credentials();
  if (!creds) return std::unexpected(std::move(creds.error()));
  auto record = host.nearby_peer_record(in.peer);
  if (!record) return nearby_fail(NearbyErrorKind::UnknownDevice, in.peer);
  SafeRuntime* runtime = host.runtime();
  if (!runtime) return fail(ErrorKind::Internal, "no runtime for the send");

  const sessions::SessionId sid = crypto::random_array<16>();
  const std::string sid_text = crypto::hex_lower(sid);
  sessions::GuidanceRegistry& registry =
      host.guidance_registry() ? *host.guidance_registry() : sessions::GuidanceRegistry::global();
  // The relay hold is bound before the pick (whose early request needs it)
  // and ended by the session's end, or here when no session starts.
  auto relay_transports = host.webrtc_transports();
  bind_send_relay_hold(relay_transports.get(), sid, in.peer, in.files);
  const auto ended = [&](QvError e) -> Result<sessions::SendSessionHandle> {
    registry.guidance_negotiation_ended(sid_text, false);
    if (relay_transports) relay_transports->relay_hold_end(sid);
    return std::unexpected(std::move(e));
  };
  // The key the probe proves and the blocks are sealed under: the pairing
  // key, bound to this session and to the pairing's transcript.
  const crypto::SecretBytes transfer_key =
      derive_nearby_transfer_key(record->pairing_key.key(), sid, record->transcript_hash);

  // Over a BLE anchor the exchange runs on the paired link as it runs on a
  // LAN line: candidates and the certless hello in the clear, the
  // receiver's seal-salt first in its answer, every later line sealed.
  const sessions::SessionTimeouts timeouts =
      host.session_timeouts() ? *host.session_timeouts() : sessions::SessionTimeouts{};
  sessions::guidance::PathPickRequest pick;
  pick.session_id = sid;
  pick.local_candidates = host.local_lan_candidates();
  if (auto t = host.webrtc_transports()) {
    pick.webrtc = std::make_shared<sessions::guidance::TransportWebrtcPickHandle>(std::move(t));
  }
  pick.anchor = rung_of(in.anchor_class);
  pick.control = in.anchor;
  pick.control_wire = in.anchor;
  pick.carry = sessions::guidance::new_pick_carry();
  pick.probe_context = sessions::guidance::session_probe_context(sid, transfer_key, timeouts, host.clock());
  pick.probe_context.data_port = host.peer_data_port(in.peer);
  const ProbeContext watch_probe = pick.probe_context;
  pick.registry = &registry;
  pick.clock = &host.clock();
  pick.timeouts = timeouts;
  pick.wifi_pair = direct_wifi_pair(host, *creds, in.peer, *in.anchor);
  auto picked = runtime->block_on(sessions::guidance::guidance_pick_path(std::move(pick)));
  if (!picked) {
    if (host.is_paired_peer(in.peer)) return ended(unroutable_peer_error(host, in.peer));
    return ended(std::move(picked.error()));
  }
  if (std::holds_alternative<sessions::guidance::UnknownPeerOutcome>(*picked)) {
    return ended(nearby_error_to_core_error(nearby_error(NearbyErrorKind::UnauthenticatedUnknownPeer, in.peer)));
  }
  NearbyPairedOpen open;
  if (auto* lan = std::get_if<sessions::guidance::LanDirectOutcome>(&*picked)) {
    if (lan->peer_seal_salt) {
      wires::SealSaltAdv adv;
      adv.salt = crypto::hex_lower(lan->peer_seal_salt->salt);
      if (lan->peer_seal_salt->auth) {
        adv.mac = crypto::hex_lower(lan->peer_seal_salt->auth->mac);
        adv.fresh = lan->peer_seal_salt->auth->fresh;
      }
      (void)host.peer_seal_context(in.peer, &adv, *record);
    }
    log::debug(kNearbyLog, "paired send: LAN lane confirmed — saying hello",
               {{"device", short_device(in.peer)}, {"session", short_session(sid_text)}});
    open.probe_line = lan->confirmed.connection;
    open.peer_candidates = std::move(lan->peer_candidates);
    open.data_addr = lan->confirmed.data_addr;
    open.peer_wifi_caps = std::move(lan->peer_caps);
    open.server_p2p_beside = lan->server_p2p_beside;
  } else if (auto* wifi = std::get_if<sessions::guidance::PeerWifiOutcome>(&*picked)) {
    // The blocks go to the peer's data plane at its address on the group;
    // the line the probe proved over the group stands by for control.
    log::debug(kNearbyLog, "paired send: direct Wi-Fi group formed — saying hello",
               {{"device", short_device(in.peer)}, {"session", short_session(sid_text)}});
    open.probe_line = wifi->link.control;
    open.probe_kind = WireKind::PeerWifi;
    open.data_addr = group_data_addr(wifi->link, watch_probe.data_port);
    // A quick-share session keeps its group for the files that may follow,
    // and its end gives the group back: the send itself lets nothing go.
    std::shared_ptr<peer_wifi::GroupHold> hold = std::move(wifi->link.hold);
    if (hold && record->quick_share && host.hold_quick_share_group(in.peer, hold)) {
      open.group_release = [] {};
    } else {
      open.group_release = group_release_of(std::move(hold));
    }
  } else {
    // The server path: the data channel is negotiated on the anchor, where
    // the receiver's driver reads the offer, and the blocks are sealed under
    // the pairing's transfer key. No hello: the receiver answers the
    // channel's prepare, asking its user there.
    log::debug(kNearbyLog, "paired send: server path picked — opening the data channel",
               {{"device", short_device(in.peer)}, {"session", short_session(sid_text)}});
    auto lane = runtime->block_on(hold_webrtc_send_lane(host.webrtc_transports(), in.anchor, sid));
    if (!lane) return ended(std::move(lane.error()));
    NearbySendResume resume;
    resume.session_id = sid;
    resume.control = in.anchor;
    resume.transfer_key = crypto::SecretBytes::copy_of(transfer_key.key());
    resume.listener = std::move(in.listener);
    resume.peer_device_id = record->peer_device_id;
    resume.peer_name = record->peer_name;
    resume.own_eph_pub = record->own_eph_pub;
    resume.data = std::move(lane->data);
    resume.rung = std::move(lane->rung);
    auto handle = host.nearby_send_resume(std::move(resume));
    if (!handle) return ended(std::move(handle.error()));
    return handle;
  }

  // A send that never starts its session lets the group go at once.
  std::function<void()> release_on_failure = open.group_release;
  open.session_id = sid;
  open.control = in.anchor;
  // On BLE the receiver's leading advert is the one its link carried: the
  // link keeps seal-salt lines, so the answer's own never arrives.
  if (in.anchor_class == kAnchorClassBle) {
    if (auto advert = host.ble_link_seal_salt(in.peer)) {
      std::deque<wires::ControlMessage> lead;
      lead.emplace_back(wires::SealSalt{std::move(*advert)});
      open.control = std::make_shared<ports::PrimedControlTransport>(in.anchor, std::move(lead));
    }
  }
  open.anchor_class = in.anchor_class;
  open.probe = watch_probe;
  open.record = std::move(*record);
  open.credentials = std::move(*creds);
  open.files = std::move(in.files);
  open.listener = std::move(in.listener);
  auto handle = host.nearby_send_open(std::move(open));
  if (!handle) {
    if (release_on_failure) release_on_failure();
    return ended(std::move(handle.error()));
  }
  return handle;
}

}  // namespace qv::nearby
