// The sender's blocked hold: when an upload failed and the heal walk found no
// rung that opens, the file waits at the receiver's committed offset instead
// of failing. It tells the peer ("paused" with the reason) and the user (the
// blocked event and a guided step), heals again with a growing back-off, and
// follows the user's or the peer's decisions from the guidance registry: a
// picked lane is tried at once, a retry heals at once, a decline ends the
// file. It ends with an adopted stream (the loop resumes at the committed
// block; "resumed" goes to the peer only once the next block has landed) or
// with the file failed.
//
// One hold serves every file of a send; its state (the blocked mark and the
// hold's deadline) lives in the session, so a stream adopted during a hold
// that fails again before a block landed returns to the same hold.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/platform/net_cost/net_cost.h"
#include "core/platform/wait_clock.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/block_stream.h"

namespace qv::sessions {

struct BlockedHoldPorts {
  GuidanceRegistry* guidance = nullptr;  // null: the process-wide registry
  const WaitClock* clock = &system_wait_clock();
  // Whether one of this device's direct-link radios reads off (empty: none do).
  std::function<bool()> direct_radio_off{};
  // The network cost class (empty: the platform's current one).
  std::function<platform::NetCostClass()> network_cost{};
  // Asks the peer to turn on the direct Wi-Fi lanes both can use (may be empty).
  std::function<void(const std::vector<GuidedLane>& lanes)> request_peer_wifi_enable{};
};

class SenderBlockedHold final : public BlockedHold {
 public:
  explicit SenderBlockedHold(BlockedHoldPorts ports = {});
  boost::asio::awaitable<SessionResult<AdoptedStream>> hold(SenderSession& s, DataSupervisor& sup,
                                                            std::string file_id_text,
                                                            SessionError walk_error) override;

 private:
  GuidanceRegistry& guidance() const;
  BlockedHoldPorts ports_;
};

// A block landed: when the file was held, clears the hold and sends
// "resumed" to the peer, then tells the listener with `landed_offset` (the
// sealed offset at which the landed upload started). Nothing otherwise.
boost::asio::awaitable<void> withdraw_block_if_held(SenderSession& s, std::uint64_t landed_offset);

inline constexpr std::string_view kPausedNoWire = "the paused notice found no live control wire";
inline constexpr std::string_view kSwitchNoWire = "the path switch found no live control wire";
inline constexpr std::string_view kWaitedTooLong = "the transfer waited too long for a connection: ";

}  // namespace qv::sessions
