// The shell's peer Wi-Fi listeners: "onPeerWifiLinkState" {"state","local_ip",
// "reason"}, "onPeerWifiCapabilitiesChanged" (no payload) and the attention
// event "onPeerWifiConsentRequest" {"session_id","peer_device_id"}.
#pragma once

#include <memory>
#include <string>

#include "core/platform/peer_wifi/peer_wifi_platform.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

// {"state":"forming"|"up"|"down","local_ip":text|null,"reason":text|null}
std::string peer_wifi_link_state_payload(const platform::AdapterLinkReport& report);

class ShellPeerWifiLinkListener final : public platform::PeerWifiLinkListener {
 public:
  explicit ShellPeerWifiLinkListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  // The link's number is not the front end's business.
  void on_link_state(std::uint64_t link, const platform::AdapterLinkReport& report) override;
  void on_capabilities_changed() override;

 private:
  std::shared_ptr<AppHandle> app_;
};

class ShellPeerWifiConsentListener final : public platform::PeerWifiConsentListener {
 public:
  explicit ShellPeerWifiConsentListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_consent_request(std::string session_id, std::string peer_device_id) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace qv::desktop
