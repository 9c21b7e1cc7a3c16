// The platform side of direct Wi-Fi links: the adapters the shell installs in
// the process-wide registries (peer_wifi_registry.h), the sink the core hands
// to them, and the listener the front end installs.
//
// Adapters run their own queues and threads; everything the core exposes to
// them here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/domain/error.h"
#include "core/platform/peer_wifi/adapter_link_report.h"
#include "core/platform/peer_wifi/peer_wifi_caps.h"
#include "core/platform/peer_wifi/peer_wifi_group.h"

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

// The direct Wi-Fi platform adapter: what the device can do, its three direct
// lanes, and hosting, joining and leaving a Wi-Fi group. Every call may block
// the calling thread (scans, association): the core makes them inside
// run_blocking, with no core lock held. `link` is the formation's number; the
// adapter's reports about that formation carry it.
class PeerWifiPlatform {
 public:
  virtual ~PeerWifiPlatform() = default;
  // Stores the sink the adapter reports link states and grant changes to,
  // replacing an earlier one.
  virtual void set_link_sink(std::shared_ptr<PeerWifiAdapterSink> sink) = 0;
  // What the platform can do now; none counts as all ten flags false.
  virtual std::optional<PeerWifiCaps> caps() const = 0;
  // The host AP, join AP and AWDL lanes. All unavailable unless overridden.
  virtual PlatformLaneStates lane_states() const {
    return {PlatformLaneState::unavailable(), PlatformLaneState::unavailable(), PlatformLaneState::unavailable()};
  }
  // Brings up the system prompt that enables a disabled lane, where the
  // platform can; success where it has none.
  virtual Status request_enable() { return {}; }
  // Brings a group up for formation `link` and returns its credentials once
  // it is up. An adapter that cannot host fails.
  virtual Result<HostedGroup> host_group(std::uint64_t link) {
    (void)link;
    return std::unexpected(QvError{ErrorKind::Transport, "this device cannot host a Wi-Fi group"});
  }
  // Starts associating with the group and returns; the adapter then reports
  // Forming, and Up (an address on the group) or Down, for `link`.
  virtual Status join_group(GroupJoinRequest request, std::uint64_t link) {
    (void)request;
    (void)link;
    return std::unexpected(QvError{ErrorKind::Transport, "this device cannot join a Wi-Fi group"});
  }
  // Tears the current group down and restores the previous network.
  virtual Status leave_group() { return {}; }
};

// The AWDL platform adapter: forms the peer link of one pair of devices and
// hands it to the core as a PlatformStream in the platform stream slot.
// Called from core threads; each call returns at once. An adapter that forms
// nothing (the stand-in) keeps the defaults.
class AwdlPlatform {
 public:
  virtual ~AwdlPlatform() = default;
  // The adoption tokens of this device's and the peer's capability adverts
  // (32 lower-case hex digits each; empty counts as absent).
  virtual void begin_formation(std::string local_token, std::string peer_token) {
    (void)local_token;
    (void)peer_token;
  }
  // Starts the formation with the stored tokens (advertise and browse).
  virtual void arm() {}
  // Stops and forgets both tokens; the link, if any, is released.
  virtual void disarm() {}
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

// Installed by the front end to ask the user whether a direct link may cost
// this device its Wi-Fi connection. Called once per question with no core
// lock held; the answer comes back through respond_peer_wifi_consent.
class PeerWifiConsentListener {
 public:
  virtual ~PeerWifiConsentListener() = default;
  virtual void on_consent_request(std::string session_id, std::string peer_device_id) = 0;
};

}  // namespace qv::platform
