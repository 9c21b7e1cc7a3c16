/*
 * Keeps the last raised action for each pair of negotiation and lane, and logs a record when the
 * row map reports a change. Raising checks no edge, so any action may follow any other. Evict,
 * retire and drop all remove the row in the same way and differ in what they log: a fixed cause,
 * the caller's cause, or nothing.
 */
#include "core/domain/sm/guided_step_table.h"

#include "core/domain/sm/sm_names.h"

namespace qv::sm {

std::string_view lane_name(GuidedLane l) {
  switch (l) {
    case GuidedLane::LanDirect: return "lan-direct";
    case GuidedLane::PeerWifi: return "peer-wifi";
    case GuidedLane::ServerP2p: return "server-p2p";
  }
  // Only a value outside the enumerators gets here; it is logged under the first lane's name.
  return "lan-direct";
}

std::string_view state_name(GuidedAction a) {
  switch (a) {
    case GuidedAction::Enable: return "Enable";
    case GuidedAction::Host: return "Host";
    case GuidedAction::Join: return "Join";
    case GuidedAction::SwitchTo: return "SwitchTo";
    case GuidedAction::Retry: return "Retry";
    case GuidedAction::Decline: return "Decline";
    case GuidedAction::ConsentInternet: return "ConsentInternet";
    case GuidedAction::Confirm: return "Confirm";
  }
  return "Enable";
}

void GuidedStepTable::raise(std::string_view negotiation, GuidedLane lane, GuidedAction action, std::int64_t now,
                            std::string_view cause, TableOutput& out) {
  // The lane is part of the key, so one negotiation can hold a row for each of the three lanes,
  // and raising an action on one leaves the others alone.
  GuidedStepKey key{std::string(negotiation), lane};
  if (auto change = rows_.upsert(key, action, now)) {
    // The negotiation is logged as the id and the lane as the role, with the session left empty.
    out.add(make_record(kGuidedStep, key.negotiation, std::string(lane_name(lane)), {}, *change, cause));
  }
}

void GuidedStepTable::evict(std::string_view negotiation, GuidedLane lane, std::int64_t now, TableOutput& out) {
  GuidedStepKey key{std::string(negotiation), lane};
  if (auto change = rows_.remove(key, now)) {
    out.add(make_record(kGuidedStep, key.negotiation, std::string(lane_name(lane)), {}, *change, kCauseEvicted));
  }
}

void GuidedStepTable::retire(std::string_view negotiation, GuidedLane lane, std::int64_t now, std::string_view cause,
                             TableOutput& out) {
  GuidedStepKey key{std::string(negotiation), lane};
  if (auto change = rows_.remove(key, now)) {
    out.add(make_record(kGuidedStep, key.negotiation, std::string(lane_name(lane)), {}, *change, cause));
  }
}

void GuidedStepTable::drop(std::string_view negotiation, GuidedLane lane, std::int64_t now) {
  (void)rows_.remove(GuidedStepKey{std::string(negotiation), lane}, now);
}

}  // namespace qv::sm
