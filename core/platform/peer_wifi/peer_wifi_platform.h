// The platform side of direct Wi-Fi links: the adapters the shell installs in
// the process-wide registries (peer_wifi_registry.h), the sink the core hands
// to them, and the listener the front end installs.
//
// Adapters run their own queues and threads; everything the core exposes to
// them here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/platform/peer_wifi/adapter_link_report.h"
#include "core/platform/peer_wifi/peer_wifi_caps.h"

namespace qv::platform {

// Implemented by the core (core_adapter_sink.h); the shell passes it to the
// adapter's set_link_sink. Both operations may be called from any thread,
// return nothing and never fail.
class PeerWifiAdapterSink {
 public:
  virtual ~PeerWifiAdapterSink() = default;
  // The link the core numbered `link` when it asked for it is forming, up or down.
  virtual void on_adapter_link_state(std::uint64_t link, const AdapterLinkReport& report) = 0;
  // The system permission direct Wi-Fi needs was granted or withdrawn.
  virtual void on_adapter_grant_changed() = 0;
};

// The direct Wi-Fi platform adapter (Wi-Fi groups hosted or joined). Formation
// and lane operations are added by the peer Wi-Fi service that drives it.
class PeerWifiPlatform {
 public:
  virtual ~PeerWifiPlatform() = default;
  // Stores the sink the adapter reports link states and grant changes to,
  // replacing an earlier one. Called by the shell at start-up.
  virtual void set_link_sink(std::shared_ptr<PeerWifiAdapterSink> sink) = 0;
  // What the platform can do now. Must not block for long; called with no
  // core lock held.
  virtual PeerWifiCaps capabilities() const = 0;
};

// The AWDL platform adapter: forms the peer link of one pair of devices and
// hands it to the core as a PlatformStream in the platform stream slot.
// Called from core threads; each call returns at once.
class AwdlPlatform {
 public:
  virtual ~AwdlPlatform() = default;
  // The adoption tokens of this device's and the peer's capability adverts
  // (32 lower-case hex digits each; empty counts as absent).
  virtual void begin_formation(std::string local_token, std::string peer_token) = 0;
  // Starts the formation with the stored tokens (advertise and browse).
  virtual void arm() = 0;
  // Stops and forgets both tokens; the link, if any, is released.
  virtual void disarm() = 0;
};

// Installed by the front end to hear about links and capabilities. Called on
// the adapter's thread with no core lock held; an implementation hands the
// event to its own thread and returns.
class PeerWifiLinkListener {
 public:
  virtual ~PeerWifiLinkListener() = default;
  virtual void on_link_state(std::uint64_t link, const AdapterLinkReport& report) = 0;
  virtual void on_capabilities_changed() = 0;
};

}  // namespace qv::platform
