/*
 * Turns changes of a peer's row into a log record and a link-state event, both added to the
 * caller's TableOutput. Each upsert and remove first changes the row map and adds output only if
 * the map reports a change; link_phase_of then reduces the state to the phase that the event
 * carries.
 */
#include "core/domain/sm/ble_link_table.h"

#include "core/domain/sm/sm_names.h"

namespace qv::sm {

std::string_view state_name(BleLinkState s) {
  switch (s) {
    case BleLinkState::Dialing: return "Dialing";
    case BleLinkState::Up: return "Up";
    case BleLinkState::UpAuth: return "UpAuth";
    case BleLinkState::Unproven: return "Unproven";
    case BleLinkState::Abandoned: return "Abandoned";
  }
  return "Dialing";
}

LinkPhase link_phase_of(BleLinkState s) {
  switch (s) {
    case BleLinkState::Dialing: return LinkPhase::Dialing;
    case BleLinkState::Up: return LinkPhase::Up;
    case BleLinkState::UpAuth: return LinkPhase::UpAuth;
    case BleLinkState::Unproven: return LinkPhase::Up;
    case BleLinkState::Abandoned: return LinkPhase::Abandoned;
  }
  // No named state leads here; a peer's link is reported as Down when remove takes its row away.
  return LinkPhase::Down;
}

void BleLinkTable::upsert(std::string_view peer, BleLinkState state, std::int64_t now, std::string_view cause,
                          TableOutput& out) {
  std::string key(peer);
  if (auto change = rows_.upsert(key, state, now)) {
    out.add(make_record(kBleLink, key, {}, {}, *change, cause));
    // The key is moved here, so the record above has to be built first.
    out.add(make_link_state_event(std::move(key), link_phase_of(state)));
  }
}

void BleLinkTable::upsert(std::string_view peer, BleLinkState state, const BleLinkPayload& payload,
                          std::int64_t now, std::string_view cause, TableOutput& out) {
  std::string key(peer);
  // Replaces the whole payload, so a field the caller leaves at its default is reset, such as hold
  // to false.
  auto change = rows_.upsert(key, state, now, [&](BleLinkRows::Row& row, bool) { row.payload = payload; });
  if (change) {
    out.add(make_record(kBleLink, key, {}, {}, *change, cause));
    out.add(make_link_state_event(std::move(key), link_phase_of(state)));
  }
}

// Writes through the returned pointer add no record and no event.
BleLinkPayload* BleLinkTable::payload_of(std::string_view peer) {
  auto* row = rows_.find(peer);
  return row ? &row->payload : nullptr;
}

void BleLinkTable::remove(std::string_view peer, std::int64_t now, std::string_view cause, TableOutput& out) {
  if (auto change = rows_.remove(peer, now)) {
    out.add(make_record(kBleLink, std::string(peer), {}, {}, *change, cause));
    out.add(make_link_state_event(std::string(peer), LinkPhase::Down));
  }
}

// Adds events but no log records, because no row changes; a peer without a row gets no event.
void BleLinkTable::replay_link_states(TableOutput& out) const {
  for (const auto& [peer, row] : rows_.rows()) out.add(make_link_state_event(peer, link_phase_of(row.state)));
}

}  // namespace qv::sm
