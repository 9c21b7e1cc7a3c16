#include "core/services/sessions/core_road/retry_send.h"

#include "core/obs/log.h"
#include "core/platform/clocks.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/nearby/ladder/rung_error_class.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/nearby/send/same_account_send.h"
#include "core/wires/ble/ble_frame_format.h"
#include "core/wires/control/control_codec.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/sender/send_declined.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/log_targets.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transfer/download_dir_probe.h"
#include "core/transfer/session_error.h"

namespace qv::sessions {
namespace detail_retry_send {

std::optional<std::string> lan_control_addr_of(session::CoreSession& core, const std::string& peer) {
  const auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return std::nullopt;
  for (const auto& row : routing->registry().snapshot()) {
    if ((row.device_id == peer || row.key == peer) && row.lan_control_addr) return *row.lan_control_addr;
  }
  return std::nullopt;
}

}  // namespace detail_retry_send

// The own-device ladder announces the files on its BLE anchor, in one sealed
// line (base64 of the encoded list, in an envelope), and a BLE line holds at
// most kBleMaxMessage bytes: a longer list (some 700 block hashes) goes the
// LAN road instead, where it fits.
bool own_device_file_list_fits_a_ble_line(const std::vector<transfer::FileMeta>& files) {
  std::vector<SendFile> send;
  send.reserve(files.size());
  for (const auto& m : files) send.push_back(SendFile{m, {}});
  wires::SessionHello hello;
  hello.files = nearby::same_account_hello_build(send);
  auto line = wires::encode_control_line(wires::ControlMessage(std::move(hello)));
  constexpr std::size_t kEnvelopeAndHelloFields = 1024;
  return line && (line->size() + 2) / 3 * 4 + kEnvelopeAndHelloFields <= wires::kBleMaxMessage;
}

namespace detail_retry_send {

// A peer that is not of this account goes over the nearby ladder: a paired or
// quick-share peer through its anchors, the certless hello and the sealed
// answer; any other is refused there before anything is dialled. For a bound
// peer the address the LAN advert showed is the LAN rung's first.
Result<SendSessionHandle> nearby_ladder_send(session::CoreSession& core, const std::string& peer,
                                             const std::vector<transfer::FileMeta>& files,
                                             std::shared_ptr<SendListener> listener, bool retry, bool bound,
                                             std::optional<std::vector<std::uint8_t>> rungs = std::nullopt) {
  auto self = core.weak_from_this().lock();
  if (!self) return fail(ErrorKind::Internal, "core is closed");
  auto host = nearby::core_nearby_host(self);
  auto* core_host = bound ? dynamic_cast<nearby::CoreNearbyHost*>(host.get()) : nullptr;
  if (core_host) {
    if (auto addr = lan_control_addr_of(core, peer)) {
      if (auto target = lan_send_target_of(*addr, std::nullopt)) {
        core_host->pairing_peers().note_pairing_peer_address(peer, target->control_addr);
      }
    }
  }
  nearby::OwnDeviceSend send;
  send.peer = peer;
  send.files.reserve(files.size());
  for (const auto& m : files) send.files.push_back(SendFile{m, {}});
  send.listener = std::move(listener);
  send.retry = retry;
  if (rungs) send.rungs = std::move(*rungs);
  return nearby::run_nearby_send_ladder(host, std::move(send));
}

// The own device's LAN road: the control line its nearby advert showed.
Result<SendSessionHandle> own_device_lan_send(session::CoreSession& core, const std::string& peer,
                                              std::shared_ptr<SendListener> listener) {
  auto addr = lan_control_addr_of(core, peer);
  if (!addr) return fail(ErrorKind::PeerNotReachable, "device " + peer + " not seen on the LAN");
  auto target = lan_send_target_of(*addr, std::nullopt);
  if (!target) return std::unexpected(std::move(target.error()));
  return open_lan_send_session(core, *target, std::move(listener));
}

// Whether the LAN road leaves the send to the next rung: it reached nobody
// (no address on record, a dial nobody answered) or its line went quiet in
// the candidate exchange, as a stranded anchor does on the ladder. A refusal,
// or any other failure once the line was up, is the send's own answer.
bool lan_road_falls_through(const QvError& e) {
  return e.kind == ErrorKind::PeerNotReachable || lan_control_line_never_opened(e) ||
         nearby::classify_rung_error(e) == nearby::kRungErrorNextRung;
}

}  // namespace detail_retry_send

Result<SendSessionHandle> run_nearby_send_ladder(session::CoreSession& core, const std::string& peer,
                                                 const std::vector<transfer::FileMeta>& files,
                                                 std::shared_ptr<SendListener> listener, bool retry) {
  if (files.size() > kMaxSendFiles) return fail(ErrorKind::InvalidArgument, "too many files in send session");
  bool server_rung = false;
  if (auto self = core.weak_from_this().lock()) {
    auto host = nearby::core_nearby_host(self);
    auto cls = host->classify_device(peer);
    const bool own = cls && *cls == nearby::kDeviceClassOwn;
    const bool bound = host->has_ble_peer_binding(peer);
    // A device outside the roster without a pairing or a quick share is never
    // dialled over the own-account LAN rung: the ladder answers for it
    // (unknown device, a pairing no longer valid, a quick share that ended).
    if (!own && (bound || cls)) {
      return detail_retry_send::nearby_ladder_send(core, peer, files, std::move(listener), retry, bound);
    }
    // An own device with a proven BLE link takes the own-device ladder, whose
    // first rung is that link: the session keeps it as a control wire beside
    // the LAN path, so losing the LAN line does not end the send.
    if (own && host->has_live_ble_link(peer) && own_device_file_list_fits_a_ble_line(files)) {
      return detail_retry_send::nearby_ladder_send(core, peer, files, std::move(listener), retry, false);
    }
    server_rung = own && host->has_signal_url();
  }
  // Without one, the own device's LAN road stands for the ladder's LAN rung.
  auto lan = detail_retry_send::own_device_lan_send(core, peer, listener);
  if (lan || !server_rung || !detail_retry_send::lan_road_falls_through(lan.error())) return lan;
  // It reached nobody (the device is on another network, say): the ladder's
  // server rung, the signalling relay, is the one left.
  log::info(session::kSessionsLogTarget, "own device not reached on the LAN — trying the server rung",
            {{"device", peer.substr(0, 16)}, {"lan", lan.error().text}});
  auto relayed = detail_retry_send::nearby_ladder_send(core, peer, files, std::move(listener), retry, false,
                                                       std::vector{static_cast<std::uint8_t>(nearby::AnchorRung::Server)});
  // A server rung that did not apply (the signalling connection never came
  // up) tried nothing: the LAN's answer is the one to give.
  if (!relayed && relayed.error().kind == ErrorKind::PeerNoApplicableRung) return lan;
  return relayed;
}

Result<RetriedSend> retry_send_parked_body(session::ParkedSends& parked, const std::string& session_id,
                                           std::int64_t now_ms, std::chrono::milliseconds window,
                                           const SendLadder& ladder) {
  auto entry = parked.take_retryable(session_id, now_ms, window.count());
  if (!entry) return std::unexpected(session_error_into_core(SessionError(SessionErrorKind::NotKeptForRetry)));
  std::vector<transfer::FileMeta> metas;
  metas.reserve(entry->files.size());
  for (const auto& f : entry->files) metas.push_back(f.meta);
  auto opened = ladder(entry->peer_device_id, metas, entry->listener);
  if (opened) return RetriedSend{std::move(*opened), std::move(entry->files), std::move(entry->listener)};
  const QvError& e = opened.error();
  const bool declined = send_was_declined(e);
  // A failed retry keeps the first parking time, so retries never extend the hour.
  if (!declined) parked.park_offer_session(std::move(*entry));
  return std::unexpected(e);
}

Result<RetriedSend> retry_send_parked(session::CoreSession& core, const std::string& session_id) {
  auto services = session_services(core);
  auto& parked = *services->send_core().parked;
  return retry_send_parked_body(parked, session_id, static_cast<std::int64_t>(core.clock().unix_ms()),
                                core.session_timeouts().parked_retry_window,
                                [&core](const std::string& peer, const std::vector<transfer::FileMeta>& files,
                                        std::shared_ptr<SendListener> listener) {
                                  return run_nearby_send_ladder(core, peer, files, std::move(listener), true);
                                });
}

Result<std::filesystem::path> receive_dir_for_offer(session::CoreSession& core) {
  auto folder = session::download_dir(core);
  if (!folder) return fail(ErrorKind::Io, "no download folder set");
  if (auto probed = transfer::probe_download_dir(*folder); !probed) {
    return std::unexpected(session_error_into_core(SessionError(SessionErrorKind::DownloadDirNotWritable, probed.error().text)));
  }
  return *folder;
}

}  // namespace qv::sessions
