// What quick share reports to the shell: the window's card, its end, the
// lanes, the session's progress and its end; and the texts of its reasons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::pairing {

// The quick-share window card (the same record quick_share_show answers).
struct QuickShareCard {
  std::string payload;
  std::string numeric_code;
  std::uint64_t expires_at_ms = 0;
};

enum class QuickShareDisarmReason : std::uint8_t { Cancelled = 0, Expired = 1, Consumed = 2, RadioLost = 3 };
enum class QuickShareFailure : std::uint8_t {
  SasMismatch = 0,
  LockedOut = 1,
  Declined = 2,
  TimedOut = 3,
  HandshakeFailed = 4,
  LinkLost = 5,
  Unknown = 6,
};
enum class QuickShareEndReason : std::uint8_t { Idle = 0, LocalEnd = 1, PeerEnd = 2 };
enum class PairingState : std::uint8_t { Paired = 0, Unpaired = 1, PairLost = 2 };
enum class QuickShareLane : std::uint8_t { Lan = 0, Ble = 1 };

std::string_view quick_share_text(QuickShareDisarmReason r);
std::string_view quick_share_text(QuickShareFailure f);
std::string_view quick_share_text(QuickShareEndReason r);
std::string_view quick_share_text(QuickShareLane l);
std::string_view pairing_state_text(PairingState s);

class QuickShareListener {
 public:
  virtual ~QuickShareListener() = default;
  virtual void on_armed(const QuickShareCard& card) = 0;
  virtual void on_disarmed(QuickShareDisarmReason reason) = 0;
  virtual void on_lane_down(QuickShareLane lane) = 0;
  virtual void on_established(const std::string& peer_device_id) = 0;
  virtual void on_sas_ready(const std::vector<std::string>& sas) = 0;
  virtual void on_failed(const std::string& window_id, QuickShareFailure reason, const QvError& error) = 0;
  virtual void on_done(const std::string& peer_device_id, std::uint32_t file_count) = 0;
  virtual void on_session_ended(const std::string& peer_device_id, const std::string& peer_name,
                                QuickShareEndReason reason) = 0;
};

}  // namespace qv::pairing
