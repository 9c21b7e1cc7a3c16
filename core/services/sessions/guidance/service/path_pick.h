// The path pick: which lane carries the data of an outgoing send. Over the open
// control anchor it exchanges candidates with the peer, probes the peer's LAN
// candidates, ranks the lanes this pair can use now, asks for internet consent
// where the internet is involved, asks the peer on a sealed anchor, and answers
// the winning lane with what the send ladder needs to open it, or an error.
//
// One asynchronous run per attempt of a send; a re-dial runs it again with the
// same carry record. Dropping the awaitable cancels it: every step holds only
// what it owns, and a dropped pick sends nothing more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/pairing_peers.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/peer_wifi/state/group_hold.h"
#include "core/services/peer_wifi/state/peer_wifi_env.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/candidate_exchange.h"
#include "core/services/sessions/guidance/service/lane_ranking.h"
#include "core/services/sessions/guidance/service/pick_webrtc.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::sessions::guidance {

// The answers one send keeps across its re-dials.
struct PickCarry {
  LaneList dropped_lanes;              // lanes that failed in an earlier attempt
  bool consent_internet = false;       // the user allowed the internet earlier
  bool offered_beyond_internet = false;  // some attempt offered more than server-p2p; never cleared
  std::optional<GuidedLane> kept_lane;   // the lane chosen earlier
};
using SharedPickCarry = std::shared_ptr<NamedMutex<PickCarry>>;
// A fresh carry record for a new send.
SharedPickCarry new_pick_carry();

// Present when a direct Wi-Fi lane with the peer is conceivable.
struct WifiPairContext {
  std::string this_device_id;
  std::string peer_device_id;
  std::shared_ptr<const nearby::PairingPeers> pairing_peers;  // may be null: no sighting to look up
  std::uint8_t kind = 0;  // 0 nearby send; 1 a same-account send that asked for it
  // Where the formation records and waits; the process's by default.
  peer_wifi::PeerWifiEnv env{};
};

struct PathPickRequest {
  SessionId session_id{};                          // its hex text is the guidance transfer id
  std::optional<std::string> transfer_id;          // sent in "candidates" as transferId
  std::vector<wires::Candidate> local_candidates;  // "lan-host", "server-p2p"
  std::optional<wires::Candidate> server_candidate;  // this device's, appended to what is sent
  nearby::AnchorRung anchor = nearby::AnchorRung::Ble;
  std::shared_ptr<ports::ControlTransport> control;       // the anchor's control line: every line of the pick
  std::shared_ptr<ports::ControlTransport> control_wire;  // the send's control wire, first wire of a mirror
  std::shared_ptr<WebrtcPickHandle> webrtc;               // null: the environment's switches only
  std::optional<WifiPairContext> wifi_pair;
  SharedPickCarry carry;  // null: a carry of this run alone
  nearby::ProbeContext probe_context;  // dial and prove a LAN candidate (session_probe_context)

  // Where the pick records and waits; the defaults are the process's.
  GuidanceRegistry* registry = &GuidanceRegistry::global();
  const WaitClock* clock = &system_wait_clock();
  SessionTimeouts timeouts{};
};

// The LAN probe confirmed a candidate: the data plane is at `confirmed.data_addr`
// (the candidate's IP, port 53317 or the probe context's data port) and `confirmed.connection` passed the
// session's probe handshake. The mirror holds the control wire and that
// connection.
struct LanDirectOutcome {
  std::vector<wires::Candidate> peer_candidates;
  std::optional<PeerSealSalt> peer_seal_salt;
  nearby::ConfirmedPath confirmed;
  std::shared_ptr<nearby::ControlMirror> mirror;
  // The peer's direct Wi-Fi advert, when it sent one: a group the send may
  // form later (its LAN path lost mid-file) is elected from it.
  std::optional<wires::PeerWifiCapsAdv> peer_caps;
  // Both devices offered the server's peer-to-peer path and neither ruled it
  // out: a send whose LAN path dies mid-file may heal onto a data channel
  // negotiated on the session's control line.
  bool server_p2p_beside = false;
};

// A formed direct Wi-Fi link and the mirror that carries the control line
// over it as well.
struct PeerWifiLink {
  std::shared_ptr<ports::ControlTransport> control;
  ports::SocketEndpoint peer_addr;  // confirmed by the probe answer over the link
  std::shared_ptr<peer_wifi::GroupHold> hold;  // the group, released when the last holder lets go
};
struct PeerWifiOutcome {
  PeerWifiLink link;
  std::shared_ptr<nearby::ControlMirror> mirror;
};

// The server's peer-to-peer path: the ladder opens the WebRTC rung itself.
struct ServerP2pOutcome {
  std::vector<wires::Candidate> peer_candidates;
  std::optional<PeerSealSalt> peer_seal_salt;
  std::shared_ptr<ports::ControlTransport> control_wire;
};

// The peer answered "unknown-peer" to the candidates.
struct UnknownPeerOutcome {};

using PathPickOutcome = std::variant<LanDirectOutcome, PeerWifiOutcome, ServerP2pOutcome, UnknownPeerOutcome>;

// Runs the pick. Failures are QvErrors with the system's texts: the candidate
// exchange's, the forced modes', PathDecisionTimedOut "the peer never answered
// which path to take within 120s", "no consent to send over the internet for
// this transfer", "the transfer was declined: Local" / "...: Peer", "no local
// data path: <cause>" and "direct wi-fi link not formed: <cause>".
// The request is taken by value: the pick owns it for its run.
boost::asio::awaitable<Result<PathPickOutcome>> guidance_pick_path(PathPickRequest request);

}  // namespace qv::sessions::guidance
