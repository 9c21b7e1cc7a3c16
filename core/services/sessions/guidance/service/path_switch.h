// What the sending side tells its peer about the lane of a transfer: the
// "path-switch" it builds, the "path-hold" that keeps the peer waiting while
// this device's user is asked, the reasons a switch gives, the error of a
// declined transfer, and the process-wide total of time spent waiting for a
// person (the send ladders leave it out of their budget).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/session_types/session_types.h"

namespace qv::sessions::guidance {

enum class SwitchReason : std::uint8_t { Blocked = 0, UserChoice = 1, PeerDeclined = 2, TransferDeclined = 3 };
// What parse_switch_reason answers for a text that is none of the four.
inline constexpr std::uint8_t kUnknownSwitchReason = 255;

// "blocked", "user-choice", "peer-declined", "transfer-declined".
std::string_view switch_reason_text(SwitchReason reason);
// The code of exactly one of the four texts (case-sensitive), else 255.
std::uint8_t parse_switch_reason(std::string_view text);

// A "path-switch" naming `lane` (one of the three guidance lanes) and `reason`;
// the session id, seq and offers are left for the sender to fill.
wires::PathSwitch new_path_switch(GuidedLane lane, SwitchReason reason);

enum class Decliner : std::uint8_t { Local = 0, Peer = 1 };
// Transport "the transfer was declined: Local" or "...: Peer".
QvError declined_error(Decliner who);

// Sends `msg` for `transfer_id` on `wire` with the transfer's next switch
// sequence number (1, 2, ... staying at the 32-bit maximum) from `registry`,
// which tracks the transfer if it did not. True when delivered (and
// "guidance.switches_sent" counts it); a line that cannot be written empties
// the transfer's failed lanes and answers false, never an error.
boost::asio::awaitable<bool> send_path_switch(ports::ControlTransport& wire, wires::PathSwitch msg,
                                              std::string transfer_id, GuidanceRegistry& registry);

// Sends "path-hold" for `transfer_id` on `wire`, best effort: nothing without
// a wire, nothing on a wire that is not sealed, and a lost line is only logged.
boost::asio::awaitable<void> send_path_hold(std::shared_ptr<ports::ControlTransport> wire, std::string transfer_id);

// Adds `waited` to the prompt wait total (saturating). Any thread.
void add_prompt_wait(std::chrono::nanoseconds waited);
// The same addition on a total of the caller's own; a negative wait adds nothing.
void add_prompt_wait(std::atomic<std::uint64_t>& total, std::chrono::nanoseconds waited);
// Nanoseconds spent waiting for a person, process-wide. Any thread.
std::uint64_t prompt_wait_total_ns();

}  // namespace qv::sessions::guidance
