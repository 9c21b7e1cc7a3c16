#include "core/platform/peer_wifi/core_adapter_sink.h"

#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/domain/sm/transition.h"
#include "core/obs/log.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"

namespace qv::platform {

CorePeerWifiAdapterSink::CorePeerWifiAdapterSink(sm::PeerWifiLinkTable& table, PeerWifiRegistry& registry,
                                                 const Clock& clock)
    : table_(table), registry_(registry), clock_(clock) {}

void CorePeerWifiAdapterSink::on_adapter_link_state(std::uint64_t link, const AdapterLinkReport& report) {
  const std::int64_t now = sm::to_row_ms(clock_.mono_ms());
  // Takes and releases the table lock, then writes the transition or stale lines.
  const bool superseded = table_.adapter_report(link, report, now);
  log::debug(kPeerWifiLogTarget, kAdapterReportedMessage,
             {{"report", debug_form(report)}, {"link", link}, {"superseded", superseded}});
  // A newer link that is not draining owns the front end's view; the older
  // link's news would only confuse it.
  if (superseded) return;
  if (const auto listener = registry_.listener()) listener->on_link_state(link, report);
}

void CorePeerWifiAdapterSink::on_adapter_grant_changed() {
  const auto listener = registry_.with([](PeerWifiRegistryState& r) {
    r.changes.wake_all();
    return r.listener;
  });
  if (listener) listener->on_capabilities_changed();
}

std::shared_ptr<PeerWifiAdapterSink> core_peer_wifi_adapter_sink() {
  static const auto sink =
      std::make_shared<CorePeerWifiAdapterSink>(sm::peer_wifi_link_table(), peer_wifi_registry(), system_clock());
  return sink;
}

}  // namespace qv::platform
