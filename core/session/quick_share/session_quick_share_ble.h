// Quick share over the session's BLE link: the showing device's token on the
// advert and its answers to a typed code or a scanned card that dialed it,
// and the seeking device's rendezvous — a sighting of the armed token dials
// the peripheral, the code is resolved over the link, and the handshake runs
// over it. Refused dials back off and re-arm the slot.
//
// Holds only a weak session handle (the state is the quick-share service's);
// its calls come from the radio's queue or a runtime task and return at once,
// long work goes onto tasks of the session.
#pragma once

#include <memory>

#include "core/services/quick_share/quick_share_service.h"
#include "core/transports/ble/ble_link_ports.h"

namespace qv::session {
class CoreSession;
}
namespace qv::ble {
struct SessionBleLinkOptions;
}
namespace qv::pairing {
class BlePairingReceiver;
}

namespace qv::quick_share {

class SessionQuickShareBle final : public QuickShareBle, public ble::QuickCodeLinkReceiver {
 public:
  explicit SessionQuickShareBle(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  // --- the showing device's advert ---
  bool can_carry_code() override;
  bool advertising_up() override;
  Status advertise_token(const nearby::RendezvousToken& token) override;
  void withdraw_token() override;
  bool scan_refused() override;
  void end_session_lanes(const std::vector<std::string>& peers, bool tell) override;
  void rendezvous_armed(const nearby::RendezvousToken& token) override;

  // --- the link's hand-offs ---
  // A typed code's request reached this device over an inbound link.
  void take_quick_code_link(ble::LinkHandoff link) override;
  // A scanned card's hello reached this device over an inbound link.
  void take_quick_send_link(ble::LinkHandoff link);
  bool take_dialed_quick_code_link(const ble::DialedLink& link) override;
  void fail_link_wait(std::string_view peer_key, const QvError& error) override;
  void on_quick_share_end(std::string_view device_id) override;
  bool on_rendezvous_sighting(std::string_view peer_key, const std::array<std::uint8_t, 8>& token,
                              std::int32_t rssi) override;

 private:
  std::weak_ptr<session::CoreSession> core_;
};

// Puts quick share into the options the session's BLE link is made with:
// the receiver of quick-code links and sightings, and the hand-off of
// "quick-send" hellos from the pairing receiver.
void attach_quick_share_to_ble_link(session::CoreSession& core, ble::SessionBleLinkOptions& options,
                                    pairing::BlePairingReceiver& pairing_receiver);

}  // namespace qv::quick_share
