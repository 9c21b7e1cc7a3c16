// What one core's BLE link is built from: its dependencies (runtime, context,
// identity, the ports and hand-offs it serves through), the caps of its tables
// and the visibility modes its control plane stores.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/transports/ble/ble_link_ports.h"
#include "core/transports/ble/session_lane_port.h"
#include "core/transports/ble_context/ble_context.h"
#include "core/wires/control/path_messages.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv {
class SafeRuntime;
class TaskList;
}  // namespace qv

namespace qv::ble {

// BLE visibility modes as the control plane stores them.
enum class VisibilityMode : std::uint8_t { Everyone = 0, ContactsOnly = 1, Off = 2 };
// "everyone", "contacts-only", "off"; none for any other text.
std::optional<VisibilityMode> visibility_mode_from_text(std::string_view text);

// Caps of the router's tables.
inline constexpr std::size_t kMaxConns = 8;
inline constexpr std::size_t kMaxConnIdBytes = 128;
inline constexpr std::size_t kMaxAuthenticatedConns = 100;
// How long a rendezvous token heard on an advert stays a sighting of it, and
// how many adverts' tokens are kept.
inline constexpr std::uint64_t kRecentTokenSightingMs = 2'000;
inline constexpr std::size_t kRecentTokenSightings = 16;
inline constexpr std::size_t kMaxFriendDialsServed = 100;
inline constexpr std::size_t kMaxReconnectChallenges = 100;
inline constexpr std::size_t kPairingMapCap = 256;
inline constexpr std::size_t kReconnectDialedCap = 512;
inline constexpr std::size_t kMaxPendingBlePairings = 8;
inline constexpr std::uint32_t kLinkCompat = 2;
inline constexpr std::uint64_t kLinkOpenerWindowMs = 2'000;
inline constexpr std::uint64_t kLinkOpenerPollMs = 20;
inline constexpr std::chrono::milliseconds kLinkOpenerReconnectWait{30'000};

class SessionHelloService;

struct BleLinkDeps {
  std::shared_ptr<SafeRuntime> runtime;  // not null
  TaskList* tasks = nullptr;             // the core's task list; not null, outlives the link
  std::shared_ptr<BleContext> context;   // not null: timings, clock, radio, write-turn counter
  LocalBleIdentity identity;
  std::shared_ptr<PeerTrustPort> trust;      // null: nobody is known
  std::shared_ptr<DiscoverySink> discovery;  // may be null
  std::shared_ptr<ControlSealPort> seal;     // null: no peer has seal material
  LinkReceivers receivers;
  // Link authentication with paired peers; null: no nonce is offered, no
  // challenge sent, and the exchange's lines are skipped.
  std::shared_ptr<LinkAuthPort> auth;
  // Answers the certless session hellos of paired peers; null: skipped.
  std::shared_ptr<SessionHelloService> session_hello;
  // Honours a paired peer's "unknown-peer" on a conn that proved the pairing
  // key (the stale pairing is downgraded); null: nothing happens.
  std::function<Status(std::string_view device_id, std::string_view conn_id)> on_unknown_peer;
  // Told when a dial's watch gave up on it, after the flows that waited for
  // the dial were failed through their receivers; may be null.
  std::function<void(std::string_view peer_key, const QvError& error)> on_dial_timed_out;
  // Tells the peer this device's link state over its link; may be null.
  std::function<void(std::string_view device_id)> push_link_state;
  // Serves a "pair-state" line from a proven conn (its reply goes back on
  // the conn, sealed when the peer has a context); null: dropped.
  std::function<void(std::string_view conn_id, std::string_view device_id, std::string_view payload)> on_pair_state;
  // Takes a "friend-ask" line from a paired peer on a conn that proved the
  // pairing key; must not block. Null: dropped.
  std::function<void(std::string_view conn_id, std::string_view device_id, wires::FriendAsk ask)> on_friend_ask;
  // Serves a "candidates" line (a sender's first line of a session) for the
  // peer id the conn resolves to; it owns the conn's line until it returns.
  // Null: skipped.
  std::function<boost::asio::awaitable<Status>(LinkHandoff line, std::string peer, wires::Candidates candidates)>
      on_candidates;
  // Answers a certificate session hello on a conn not proven yet (sibling
  // authentication); success leaves the conn authenticated. Null: skipped.
  std::function<boost::asio::awaitable<Status>(LinkHandoff line, std::string peer, wires::SessionHello hello)>
      on_cert_hello;
  // Answers a friend's "friend-dial" on a conn not proven yet (the first of
  // the conn); success leaves the conn authenticated. Null: skipped.
  std::function<boost::asio::awaitable<Status>(LinkHandoff line, std::string peer, wires::FriendDial dial)>
      on_friend_dial;
  // The live session mirrors that take lanes on post-pairing links; null:
  // no line leaves the listener's own reading.
  std::shared_ptr<SessionLanePort> session_lanes;
  // Takes a same-account notice ("seed-epoch", "account-rotate",
  // "roster-sync", "profile-sync") the loop read sealed on a conn;
  // `cert_link`: a certificate key exchange proved the conn. Must not block.
  // Null: dropped.
  std::function<void(std::string_view conn_id, std::string_view device_id, bool cert_link,
                     wires::ControlMessage notice)>
      on_mesh_notice;
  // Takes a "transfer-offer" or "transfer-offer-respond" line the loop read
  // sealed on a conn authenticated as the device: `cert_link` when a
  // certificate exchange proved it, `friend_account` when a friend's dial
  // did. Must not block. Null: dropped.
  std::function<void(std::string_view conn_id, std::string_view device_id, bool cert_link,
                     std::optional<std::string> friend_account, wires::ControlMessage line)>
      on_offer_line;
};

}  // namespace qv::ble
