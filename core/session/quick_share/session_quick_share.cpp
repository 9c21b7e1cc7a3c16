/*
 * Builds the session's quick-share service and keeps it in the core's quick-share slot, so that
 * later calls get the same instance. The identity, LAN address and dial come from the nearby
 * pairing, the other ports from the session, and the service is then hooked into the session's
 * pairing service, which hands over quick-pairing streams, sealed end lines and code lines. Events
 * travel the other way, through a forwarding listener to the one held in the core. The callbacks
 * hold the core and the service weakly and look them up at each call; once the one they need is
 * gone they do nothing or answer with false, none or an error.
 */
#include "core/session/quick_share/session_quick_share.h"

#include "core/domain/crypto/base64.h"
#include "core/domain/lan_ports.h"
#include "core/obs/log.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/quick_share/quick_share_service.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/receiver/pairing_service.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_control_seal.h"
#include "core/session/quick_share/session_quick_share_ble.h"
#include "core/wires/control/carrier_messages.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/lan_discovery/discovery_socket.h"

namespace qv::quick_share {
namespace detail_session_quick_share {

// Forwards to whatever listener the shell put in the session's slot.
class SlotListener final : public pairing::QuickShareListener {
 public:
  explicit SlotListener(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}
  void on_armed(const pairing::QuickShareCard& c) override { call([&](auto& l) { l.on_armed(c); }); }
  void on_disarmed(pairing::QuickShareDisarmReason r) override { call([&](auto& l) { l.on_disarmed(r); }); }
  void on_lane_down(pairing::QuickShareLane lane) override { call([&](auto& l) { l.on_lane_down(lane); }); }
  void on_established(const std::string& p) override { call([&](auto& l) { l.on_established(p); }); }
  void on_sas_ready(const std::vector<std::string>& w) override { call([&](auto& l) { l.on_sas_ready(w); }); }
  void on_failed(const std::string& id, pairing::QuickShareFailure f, const QvError& e) override {
    call([&](auto& l) { l.on_failed(id, f, e); });
  }
  void on_done(const std::string& p, std::uint32_t n) override { call([&](auto& l) { l.on_done(p, n); }); }
  void on_session_ended(const std::string& p, const std::string& name, pairing::QuickShareEndReason r) override {
    call([&](auto& l) { l.on_session_ended(p, name, r); });
  }

 private:
  template <class F>
  void call(F f) {
    auto core = core_.lock();
    if (!core) return;
    // The slot is read for each event, so a listener set later gets the later events, and with an
    // empty slot the event is dropped. The pointer is copied out first and called after `with` has
    // returned, so listener code does not run inside the slot's access.
    auto l = core->quick_listener_slot().with([](const auto& slot) { return slot; });
    if (l) f(*l);
  }
  std::weak_ptr<session::CoreSession> core_;
};

// A sealed first line on a LAN control connection, tried under each live
// quick-share peer's seal: the one it opens under ended its session.
bool accept_quick_share_lan_end(session::CoreSession& core, QuickShareService& quick, std::string_view line) {
  auto decoded = wires::decode_control_line(line);
  const auto* carrier = decoded ? std::get_if<wires::Sealed>(&*decoded) : nullptr;
  // False means the line was not taken here: it does not decode, is not a sealed carrier, or its
  // frame is not base64url. True is returned once a live peer's seal opens it, whatever is inside.
  if (!carrier) return false;
  auto frame = crypto::base64url_decode(carrier->payload.frame);
  if (!frame) return false;
  auto seal = pair_state::make_session_control_seal(core);
  for (const auto& [peer, record] : quick.live_quick_share_records()) {
    auto opened = seal->open_from_peer(peer, crypto::ByteView(*frame));
    // The line does not say which peer sent it, so the peer is found by trial. With live peers A
    // and B and a line sealed by B, A's seal fails to open it, the loop goes on, and B's opens it.
    if (!opened) continue;
    const std::string_view text(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
    auto inner = wires::decode_control_line(text);
    // Both checks are needed: the frame must have been sealed under the quick-share kind of key,
    // and its plaintext must decode to an End. An End sealed under another kind of key ends
    // nothing.
    if (opened->kind == ble::ControlSealPort::KeyKind::QuickShare && inner &&
        std::holds_alternative<wires::QuickShareEnd>(*inner)) {
      quick.on_peer_end(peer);
    } else {
      log::debug("qv::svc::quick_share",
                 "a sealed LAN first line opened under a quick peer's key but is not its End (replay, or another kind) "
                 "— dropping",
                 {{"peer", peer.substr(0, 16)}});
    }
    // Also reached for the dropped line: it was opened under this peer's key, so no other peer is
    // tried and the caller sees it as handled.
    return true;
  }
  return false;
}

std::shared_ptr<QuickShareService> make_quick_share(session::CoreSession& core,
                                                    std::shared_ptr<pairing::NearbyPairing> pairing,
                                                    const std::function<void(QuickSharePorts&)>& adjust) {
  // The core's slot ends up owning the service, and the service owns these ports. A strong core
  // pointer captured in them would close that ring and keep the session alive for good.
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  QuickSharePorts p;
  // The same identity, LAN address and dial as the pairing it rides.
  p.identity = pairing->ports().identity;
  p.lan_address = pairing->ports().lan_address;
  p.dial = pairing->ports().dial;
  p.open_beacon = [weak]() -> Result<std::shared_ptr<QuickBeaconSocket>> {
    auto c = weak.lock();
    if (!c) return fail(ErrorKind::Internal, "core session dropped");
    auto s = lan::lan_discovery_socket(lan::kQuickShareDiscoveryPort, c->multicast_interface_source(), false);
    if (!s) return std::unexpected(s.error());
    return std::make_shared<lan::DiscoveryBeaconSocket>(std::move(*s));
  };
  p.control_port = pairing::kLanControlPort;
  p.ble = std::make_shared<SessionQuickShareBle>(weak);
  // An accepted transfer with the peer still runs: its session is spared.
  p.transfer_running = [weak](std::string_view peer) {
    auto c = weak.lock();
    if (!c) return false;
    for (const auto& [key, row] : sessions::session_services(*c)->peer_transfer()->snapshot())
      if (key.peer == peer && row.state == sm::PeerTransferState::Active) return true;
    return false;
  };
  // None covers both a dropped core and a peer no seal could be made for, so the caller has to
  // cope with having no end line to send.
  p.seal_end = [weak](std::string_view peer) -> std::optional<std::string> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    auto sealed = pair_state::make_session_control_seal(*c)->seal_for_peer(peer, "", wires::QuickShareEnd{});
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  };
  // Runs after the session has filled in its ports, so whatever `adjust` sets wins, and before the
  // ports are moved into the service, after which changes to `p` would have no effect.
  if (adjust) adjust(p);
  // The service needs a clock it can sleep on. The core's clock is used when it offers that, so
  // that both share one time; otherwise the system wait clock steps in.
  const auto* wait_clock = dynamic_cast<const WaitClock*>(&core.clock());
  auto quick = std::make_shared<QuickShareService>(std::move(pairing), std::move(p), core.runtime(), &core.tasks(),
                                                   wait_clock ? *wait_clock : system_wait_clock());
  quick->install();
  quick->set_listener(std::make_shared<SlotListener>(weak));
  // The handlers below are kept by the pairing service, so they refer to the quick share weakly
  // and do not prolong its life.
  std::weak_ptr<QuickShareService> weak_quick = quick;
  auto service = sessions::session_services(core)->pairing();
  service->set_quick_pairing_handler(
      [weak_quick](std::unique_ptr<ports::RawStream> stream, std::string first) -> boost::asio::awaitable<void> {
        auto q = weak_quick.lock();
        if (!q) co_return;
        co_await q->serve_quick_pairing(std::move(stream), std::move(first));
      });
  // Needs both objects: the core to make the seal and the service to list its live peers. If
  // either is gone the line is reported as not taken.
  service->set_quick_share_end_acceptor([weak, weak_quick](std::string_view line) {
    auto c = weak.lock();
    auto q = weak_quick.lock();
    return c && q && accept_quick_share_lan_end(*c, *q, line);
  });
  service->set_quick_code_answerer(
      [weak_quick](std::string_view line, std::string_view asker) -> std::optional<std::string> {
        auto q = weak_quick.lock();
        if (!q) return std::nullopt;
        return q->answer_code_line(line, asker);
      });
  return quick;
}

}  // namespace detail_session_quick_share

Result<std::shared_ptr<QuickShareService>> session_quick_share(session::CoreSession& core) {
  return session_quick_share(core, nullptr);
}

Result<std::shared_ptr<QuickShareService>> session_quick_share(session::CoreSession& core,
                                                              const std::function<void(QuickSharePorts&)>& adjust) {
  if (auto made = session_quick_share_if_made(core)) return made;
  auto pairing = pairing::session_nearby_pairing(core);
  if (!pairing) return std::unexpected(pairing.error());
  auto fresh = detail_session_quick_share::make_quick_share(core, std::move(*pairing), adjust);
  // The slot is looked at again because another call may have filled it since the check above. An
  // instance already there is kept, and the caller gets what the slot holds, not necessarily
  // `fresh`.
  return core.quick_share_slot().with([&](auto& slot) {
    if (!slot) slot = fresh;
    return slot;
  });
}

std::shared_ptr<QuickShareService> session_quick_share_if_made(session::CoreSession& core) {
  return core.quick_share_slot().with([](const auto& slot) { return slot; });
}

std::optional<QuickShareRecord> session_quick_share_record(session::CoreSession& core, std::string_view peer_id) {
  // Asking for a record does not create the service: without one there can be no live record
  // either.
  auto q = session_quick_share_if_made(core);
  if (!q) return std::nullopt;
  return q->touch_quick_share_record(peer_id);
}

}  // namespace qv::quick_share
