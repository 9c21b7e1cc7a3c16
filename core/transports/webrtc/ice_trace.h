// What ICE did in one negotiation, for the reader of a failed one: the
// candidates gathered and received by class, the remote ones pruned, whether
// a TURN server was offered, the last ICE state and whether a pair was
// selected. The stack's handlers update it from their own threads (atomic
// counters, plain stores); it changes nothing in the negotiation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/clocks.h"
#include "core/services/pair_state/console_line.h"
#include "core/transports/webrtc/peer.h"

namespace qv::transports::webrtc {

enum class CandidateClass : std::uint8_t { Host = 0, Srflx = 1, Prflx = 2, Relay = 3, Other = 4 };
using CandidateCounts = std::array<std::uint32_t, 5>;

// "host" 0, "srflx" 1, "prflx" 2, "relay" 3, anything else 4.
CandidateClass candidate_class(std::string_view type);
// The field after "typ" in a candidate line (an optional "a=" first); empty without one.
std::string_view candidate_type(std::string_view candidate_line);
// The n-th white-space-separated field (0-based) of a candidate line without
// its "a="; empty past the end. Field 2 is the protocol, 4 the address, 5 the port.
std::string_view candidate_field(std::string_view candidate_line, std::size_t n);
// "unparsed" for a name (an mDNS host), else the scope: "Loopback",
// "LinkLocal", "UniqueLocal", "Cgnat", "Private" or "Global".
std::string_view address_scope_text(std::string_view address);
// "host={} srflx={} prflx={} relay={} other={}".
std::string counter_text(const CandidateCounts& c);

class IceTrace {
 public:
  IceTrace(const Clock& clock, bool has_turn, pair_state::ConsoleSink console);

  void local_candidate(const IceCandidate& c);
  void remote_candidate(std::string_view type);
  void remote_pruned();
  void ice_state(IceConnState s);
  void gathering_state(IceGatherState s);
  void selected_pair(const SelectedPair& p);
  void pc_state(PcState s);
  // Once, when the negotiation ends.
  void log_establish_summary(bool opened) const;

  CandidateCounts local() const;
  CandidateCounts remote() const;
  std::uint32_t pruned() const { return pruned_.load(); }
  IceConnState last_ice_state() const { return static_cast<IceConnState>(last_ice_.load()); }
  bool paired() const { return paired_.load(); }
  // The last pair the stack reported as selected; none before the first.
  std::optional<SelectedPair> selected() const;

 private:
  std::uint64_t ms() const;

  const Clock& clock_;
  const std::uint64_t started_ms_;
  const bool has_turn_;
  pair_state::ConsoleSink console_;
  std::array<std::atomic<std::uint32_t>, 5> local_{};
  std::array<std::atomic<std::uint32_t>, 5> remote_{};
  std::atomic<std::uint32_t> pruned_{0};
  std::atomic<std::uint8_t> last_ice_{static_cast<std::uint8_t>(IceConnState::Unspecified)};
  std::atomic<bool> paired_{false};
  mutable std::mutex pair_mu_;
  std::optional<SelectedPair> pair_;
};

}  // namespace qv::transports::webrtc
