// The core's PeerWifiAdapterSink: applies the adapter's link reports to the
// `peer_wifi_link` table and passes them on to the front end's listener unless
// a newer link has superseded them; wakes the grant and capability waiters on
// a grant change.
//
// It keeps no state of its own: it works on the table and the registry it was
// built with (the process-wide ones for core_peer_wifi_adapter_sink()). The
// table lock and the registry lock are never held together, and the listener
// is called with no lock held, on the calling (adapter) thread.
#pragma once

#include <memory>

#include "core/platform/clocks.h"
#include "core/platform/peer_wifi/peer_wifi_platform.h"

namespace qv::sm {
class PeerWifiLinkTable;
}

namespace qv::platform {

class PeerWifiRegistry;

class CorePeerWifiAdapterSink final : public PeerWifiAdapterSink {
 public:
  // `table`, `registry` and `clock` must outlive the sink.
  CorePeerWifiAdapterSink(sm::PeerWifiLinkTable& table, PeerWifiRegistry& registry,
                          const Clock& clock = system_clock());

  void on_adapter_link_state(std::uint64_t link, const AdapterLinkReport& report) override;
  void on_adapter_grant_changed() override;

 private:
  sm::PeerWifiLinkTable& table_;
  PeerWifiRegistry& registry_;
  const Clock& clock_;
};

// The sink over the process-wide table and registry and the real clock; the
// same object on every call.
std::shared_ptr<PeerWifiAdapterSink> core_peer_wifi_adapter_sink();

}  // namespace qv::platform
