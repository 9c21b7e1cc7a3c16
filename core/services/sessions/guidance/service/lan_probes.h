// The two LAN probes of the path pick: the setup probe right after the
// candidate exchange, and the re-probe the pick runs before it falls back to a
// direct Wi-Fi group or the internet (the network came back after a skipped
// setup probe, or the peer was sighted on the LAN at a new address since).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/nearby/pairing_peers.h"
#include "core/services/nearby/path_probe.h"

namespace qv::sessions::guidance {

struct SetupProbe {
  Result<nearby::ConfirmedPath> probe;  // confirmed, or why not
  bool skipped_no_network = false;      // the platform said there is no network
};

// Skips the probe under QV_FORCE_WEBRTC ("LAN probe skipped (QV_FORCE_WEBRTC)")
// and when the platform's network cost is Offline on any anchor but the
// server relay toward any peer; otherwise probes `peer_candidates`.
boost::asio::awaitable<SetupProbe> run_setup_probe(std::string session_id, nearby::AnchorRung anchor,
                                                   bool force_webrtc, std::vector<wires::Candidate> peer_candidates,
                                                   const nearby::ProbeContext& probe);

struct LanReprobe {
  std::string session_id;
  bool probe_skipped_no_network = false;
  std::vector<wires::Candidate> peer_candidates;
  std::string peer_device_id;
  const nearby::PairingPeers* pairing_peers = nullptr;  // none: no sighting to look up
  std::uint64_t exchange_end_mono_ms = 0;              // on the pairing peers table's clock
};

// A confirmed path, or none. Dials the setup candidates again when the network
// came back after a skipped setup probe; then a sighting of the peer newer
// than the exchange at an address not among its "lan-host" candidates.
boost::asio::awaitable<std::optional<nearby::ConfirmedPath>> lan_reprobe(LanReprobe in,
                                                                         const nearby::ProbeContext& probe);

}  // namespace qv::sessions::guidance
