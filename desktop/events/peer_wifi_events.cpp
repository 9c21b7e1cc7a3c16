/*
 * Forwards peer Wi-Fi link reports, capability changes and consent requests to the front end as
 * events. The link payload has its own function, so its text can be built without an app handle.
 */
#include "desktop/events/peer_wifi_events.h"

#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {

std::string peer_wifi_link_state_payload(const platform::AdapterLinkReport& report) {
  using Kind = platform::AdapterLinkReport::Kind;
  std::string out;
  JsonObjectWriter w(out);
  std::optional<std::string> local_ip;
  std::optional<std::string> reason;
  std::string_view state = "forming";
  // Only the field that belongs to the kind is copied. A Down report gives its reason and a null
  // local_ip, even if the report still holds an address; Forming keeps the initial state text and
  // leaves both null.
  switch (report.kind) {
    case Kind::Forming: break;
    case Kind::Up:
      state = "up";
      local_ip = report.local_ip;
      break;
    case Kind::Down:
      state = "down";
      reason = report.reason;
      break;
  }
  (void)w.string_member("state", state);
  (void)w.opt_string_member("local_ip", local_ip);
  (void)w.opt_string_member("reason", reason);
  (void)w.close_object();
  return out;
}

// The link number is left unnamed because the payload does not carry it.
void ShellPeerWifiLinkListener::on_link_state(std::uint64_t, const platform::AdapterLinkReport& report) {
  emit_event_json(*app_, event::onPeerWifiLinkState, peer_wifi_link_state_payload(report));
}

void ShellPeerWifiLinkListener::on_capabilities_changed() { emit_event(*app_, event::onPeerWifiCapabilitiesChanged); }

void ShellPeerWifiConsentListener::on_consent_request(std::string session_id, std::string peer_device_id) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("session_id", session_id);
  (void)w.string_member("peer_device_id", peer_device_id);
  (void)w.close_object();
  emit_event_json(*app_, event::onPeerWifiConsentRequest, out);
}

}  // namespace qv::desktop
