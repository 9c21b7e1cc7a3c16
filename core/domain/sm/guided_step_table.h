// `guided_step`: which guidance action each negotiation last raised, per lane.
//
// Lives inside the guidance registry and is guarded by the registry's lock:
// the class itself is not thread-safe. Operations add their log lines to a
// TableOutput that the owner flushes after releasing its lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/sm/row_map.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {

enum class GuidedLane : std::uint8_t { LanDirect = 0, PeerWifi = 1, ServerP2p = 2 };
// "lan-direct", "peer-wifi", "server-p2p": the row's logged role.
std::string_view lane_name(GuidedLane l);

enum class GuidedAction : std::uint8_t {
  Enable = 0,
  Host = 1,
  Join = 2,
  SwitchTo = 3,
  Retry = 4,
  Decline = 5,
  ConsentInternet = 6,
  Confirm = 7,
};
std::string_view state_name(GuidedAction a);

// The cause of a removal by the registry's capacity limit.
inline constexpr std::string_view kCauseEvicted = "evicted";

struct GuidedStepKey {
  std::string negotiation;
  GuidedLane lane = GuidedLane::LanDirect;

  friend auto operator<=>(const GuidedStepKey&, const GuidedStepKey&) = default;
  friend bool operator==(const GuidedStepKey&, const GuidedStepKey&) = default;
};

struct GuidedStepPayload {};
using GuidedStepRows = RowMap<GuidedStepKey, GuidedAction, GuidedStepPayload>;

class GuidedStepTable {
 public:
  // Records the raised action (cause: the guidance code). `now` is monotonic ms.
  void raise(std::string_view negotiation, GuidedLane lane, GuidedAction action, std::int64_t now,
             std::string_view cause, TableOutput& out);
  // Removes the row (cause "evicted").
  void evict(std::string_view negotiation, GuidedLane lane, std::int64_t now, TableOutput& out);
  // Removes the row with the caller's cause (a retired step).
  void retire(std::string_view negotiation, GuidedLane lane, std::int64_t now, std::string_view cause,
              TableOutput& out);
  // Removes the row without recording anything (a negotiation forgotten).
  void drop(std::string_view negotiation, GuidedLane lane, std::int64_t now);

  const GuidedStepRows& rows() const { return rows_; }

 private:
  GuidedStepRows rows_;
};

}  // namespace qv::sm
