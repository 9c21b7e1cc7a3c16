// What the registered direct Wi-Fi adapter says this device can do.
#pragma once

namespace qv::platform {

class PeerWifiRegistry;

// The adapter's ten capability flags, in the adapter's order. All false when
// no adapter is registered or it gives no record: without one the device can
// do none of it.
struct PeerWifiCaps {
  bool can_host_ap = false;
  bool can_join_ap = false;
  bool join_needs_prompt = false;
  bool host_keeps_sta = false;  // hosting a group keeps the infrastructure Wi-Fi link
  bool join_keeps_sta = false;  // joining a group keeps the infrastructure Wi-Fi link
  bool awdl = false;
  bool hosts_dhcp = false;                  // a group it hosts serves DHCP
  bool can_join_static_addressing = false;  // it can take a given address in a group without DHCP
  bool link_local = false;                  // it can work with IPv6 link-local addresses only
  bool native_group = false;                // it can use the system's own paired-group mechanism

  friend bool operator==(const PeerWifiCaps&, const PeerWifiCaps&) = default;
};

// Asks the adapter registered in `registry` for its capabilities. The
// registry lock is held only to take a reference to the adapter; the adapter
// is asked with no lock held. Thread-safe; does not block beyond the adapter's
// own answer.
PeerWifiCaps peer_wifi_caps(PeerWifiRegistry& registry);
// The same for the process-wide registry.
PeerWifiCaps peer_wifi_caps();

}  // namespace qv::platform
