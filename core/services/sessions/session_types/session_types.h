// The vocabulary every send and receive session shares with the desktop
// shell: the state a session reports, one progress report, and the guided
// step (to use lane X, do action A by mechanism M, because of R) that asks the
// user to act before a lane works. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/sm/guided_step_table.h"

namespace qv::sessions {

// The order is the numeric value the front end and the peers see.
enum class SessionState : std::uint8_t {
  Pending = 0,
  Active = 1,
  Paused = 2,  // the pause origin (the local user) is not written
  Resuming = 3,
  Completed = 4,
  Failed = 5,
  Cancelled = 6,
  PinFailed = 7,
};

// "Pending", "Active", ... "PinFailed".
std::string_view session_state_text(SessionState s);

// One progress report of one file. The shell shows the session, file,
// committed offset, total size and rate; the sealed offset and block count
// travel with every report for the sessions' own use.
struct TransferProgress {
  std::string session_id;  // 32 lowercase hex
  std::string file_id;     // 32 lowercase hex
  std::uint64_t total_size = 0;
  std::uint64_t committed_offset = 0;
  std::uint64_t committed_sealed_offset = 0;
  std::uint64_t committed_block_index = 0;
  std::uint64_t bytes_per_sec = 0;

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

using GuidedLane = sm::GuidedLane;
using GuidedAction = sm::GuidedAction;

enum class GuidedMechanism : std::uint8_t { Auto = 0, SystemPrompt = 1, DeepLink = 2, Unassisted = 3 };
// "auto", "system-prompt", "deep-link", "unassisted".
std::string_view mechanism_text(GuidedMechanism m);

// Why the internet lane is being proposed.
enum class InternetWhy : std::uint8_t { WifiOff = 0, NoNetwork = 1, NotReachable = 2, PeerWifiOff = 3, PeerNoNetwork = 4 };
// "wifi-off", "no-network", "not-reachable", "peer-wifi-off", "peer-no-network".
std::string_view internet_why_text(InternetWhy w);

// The peer's answer to a guided step, one byte: 0..2 accepted on that lane
// (its guidance code), 3 declined the path, 4 declined the transfer.
enum class PeerAnswer : std::uint8_t {
  AcceptedOnLanDirect = 0,
  AcceptedOnPeerWifi = 1,
  AcceptedOnServerP2p = 2,
  DeclinedPath = 3,
  DeclinedTransfer = 4,
};
// The lane an accepted-on answer names; none for the two declines.
std::optional<GuidedLane> accepted_lane(PeerAnswer a);
// "accepted-on", "declined-path", "declined-transfer".
std::string_view peer_answer_text(PeerAnswer a);

// The action's front-end text: "enable", "host", "join", "switch-to", "retry",
// "decline", "consent-internet", "confirm".
std::string_view guided_action_text(GuidedAction a);
// "lan-direct", "peer-wifi", "server-p2p".
std::string_view guided_lane_text(GuidedLane l);

struct TransferSummary {
  std::optional<std::string> first_name;  // the first file's name
  std::uint64_t total_bytes = 0;          // summed with saturation
  std::uint32_t file_count = 0;           // saturating

  friend bool operator==(const TransferSummary&, const TransferSummary&) = default;
};

struct GuidedStep {
  std::vector<GuidedLane> alternatives;
  std::optional<std::string> reason;     // a fixed text of the raising code
  std::optional<std::string> peer_name;
  std::optional<TransferSummary> summary;
  std::optional<std::string> grant;      // a fixed text of the raising code
  GuidedLane lane = GuidedLane::LanDirect;
  GuidedMechanism mechanism = GuidedMechanism::Auto;
  std::optional<PeerAnswer> peer_answer;
  std::optional<InternetWhy> internet_why;
  GuidedAction action = GuidedAction::Enable;

  friend bool operator==(const GuidedStep&, const GuidedStep&) = default;
};

}  // namespace qv::sessions
