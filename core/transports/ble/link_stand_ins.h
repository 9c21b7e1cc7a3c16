// What serves a link's hand-off while the service it belongs to is not wired
// in: it logs the hand-off at debug level and releases the link, so no link
// is held open for a conversation nobody runs.
#pragma once

#include <memory>

#include "core/transports/ble/ble_link_ports.h"

namespace qv::ble {

class BleLink;

class ReleasingStandIn final : public PairingLinkReceiver,
                               public QuickCodeLinkReceiver,
                               public EnrollLinkReceiver,
                               public InviteLinkReceiver,
                               public ControlLineReceiver,
                               public DialedLinkReceiver {
 public:
  void bind(std::weak_ptr<BleLink> link) { link_ = std::move(link); }
  void take_pairing_link(LinkHandoff link) override { release("pairing", link); }
  void take_quick_code_link(LinkHandoff link) override { release("quick code", link); }
  void take_enroll_link(LinkHandoff link) override { release("enrollment", link); }
  void take_control_link(LinkHandoff link) override { release("control line dispatcher", link); }
  // A dialed link stays as it is: nothing proves it, and the link's own
  // rules (liveness, time to live) end it.
  bool take_dialed_link(std::string_view, std::string_view, std::shared_ptr<BleRawConn>) override { return false; }

 private:
  void release(std::string_view receiver, const LinkHandoff& link);
  std::weak_ptr<BleLink> link_;
};

}  // namespace qv::ble
