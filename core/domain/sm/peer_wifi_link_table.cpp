#include "core/domain/sm/peer_wifi_link_table.h"

#include "core/domain/sm/sm_names.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {

std::string_view state_name(PeerWifiLinkState s) {
  switch (s) {
    case PeerWifiLinkState::Consent: return "Consent";
    case PeerWifiLinkState::Forming: return "Forming";
    case PeerWifiLinkState::Up: return "Up";
    case PeerWifiLinkState::Draining: return "Draining";
  }
  return "Consent";
}

std::string_view lane_name(PeerWifiLane l) {
  switch (l) {
    case PeerWifiLane::Host: return "host";
    case PeerWifiLane::Join: return "join";
    case PeerWifiLane::Awdl: return "awdl";
  }
  return "host";
}

PeerWifiLinkEvent PeerWifiLinkEvent::open(PeerWifiLinkKey key, std::string owner, std::string session_id) {
  PeerWifiLinkEvent e;
  e.kind = Kind::Open;
  e.key = std::move(key);
  e.owner = std::move(owner);
  e.session_id = std::move(session_id);
  return e;
}
PeerWifiLinkEvent PeerWifiLinkEvent::consent_answer(PeerWifiLinkKey key, bool granted) {
  PeerWifiLinkEvent e;
  e.kind = Kind::ConsentAnswer;
  e.key = std::move(key);
  e.granted = granted;
  return e;
}
PeerWifiLinkEvent PeerWifiLinkEvent::formed(PeerWifiLinkKey key, PeerWifiLinkDetails details) {
  PeerWifiLinkEvent e;
  e.kind = Kind::Formed;
  e.key = std::move(key);
  e.details = std::move(details);
  return e;
}
PeerWifiLinkEvent PeerWifiLinkEvent::formation_failed(PeerWifiLinkKey key) {
  PeerWifiLinkEvent e;
  e.kind = Kind::FormationFailed;
  e.key = std::move(key);
  return e;
}
PeerWifiLinkEvent PeerWifiLinkEvent::close(PeerWifiLinkKey key, std::string cause) {
  PeerWifiLinkEvent e;
  e.kind = Kind::Close;
  e.key = std::move(key);
  e.cause = std::move(cause);
  return e;
}

std::uint8_t PeerWifiLinkOutcome::code() const {
  switch (kind) {
    case Kind::Opened: return 0;
    case Kind::Form: return static_cast<std::uint8_t>(1 + static_cast<std::uint8_t>(lane));
    case Kind::Release: return 4;
    case Kind::Busy: return 5;
  }
  return 0;
}

namespace {

using WifiLinkRows = PeerWifiLinkRows;
using State = PeerWifiLinkState;
using Outcome = PeerWifiLinkOutcome;

std::optional<std::int64_t> limit_of(State s) {
  switch (s) {
    case State::Consent: return kWifiConsentLimitMs;
    case State::Forming: return kWifiFormingLimitMs;
    case State::Up: return std::nullopt;
    case State::Draining: return kWifiDrainLimitMs;
  }
  return std::nullopt;
}

void record(const PeerWifiLinkKey& key, const WifiLinkRows::Change& change, std::string_view cause, TableOutput& out) {
  out.add(make_record(kPeerWifiLink, key.peer, std::string(lane_name(key.lane)), std::to_string(key.link), change,
                      cause));
}

void move_row(WifiLinkRows& rows, const PeerWifiLinkKey& key, State to, std::int64_t now, std::string_view cause,
              TableOutput& out) {
  if (auto change = rows.upsert(key, to, now)) record(key, *change, cause, out);
}

void remove_row(WifiLinkRows& rows, const PeerWifiLinkKey& key, std::int64_t now, std::string_view cause, TableOutput& out) {
  if (auto change = rows.remove(key, now)) record(key, *change, cause, out);
}

void expire(WifiLinkRows& rows, std::int64_t now, std::vector<Outcome>& outcomes, TableOutput& out) {
  std::vector<std::pair<PeerWifiLinkKey, State>> due;
  for (const auto& [key, row] : rows.rows()) {
    const auto limit = limit_of(row.state);
    if (limit && held_ms(row.entered, now) >= *limit) due.emplace_back(key, row.state);
  }
  for (const auto& [key, state] : due) {
    switch (state) {
      case State::Consent:
        remove_row(rows, key, now, "consent expired", out);
        break;
      case State::Forming:
        move_row(rows, key, State::Draining, now, "formation ceiling", out);
        outcomes.push_back(Outcome::release(key.link));
        break;
      case State::Draining:
        remove_row(rows, key, now, "drain expired", out);
        outcomes.push_back(Outcome::release(key.link));
        break;
      case State::Up:
        break;
    }
  }
}

void apply_event(WifiLinkRows& rows, const PeerWifiLinkEvent& ev, std::int64_t now, std::vector<Outcome>& outcomes,
                 TableOutput& out) {
  using Kind = PeerWifiLinkEvent::Kind;
  const PeerWifiLinkKey& key = ev.key;
  PeerWifiLinkRow* row = rows.find(key);

  if (ev.kind == Kind::Open) {
    if (row) {
      outcomes.push_back(Outcome::busy());
      return;
    }
    for (const auto& [other_key, other] : rows.rows()) {
      const bool forming = other.state == State::Consent || other.state == State::Forming;
      if (forming && other.payload.owner == ev.owner) {
        outcomes.push_back(Outcome::busy());
        return;
      }
    }
    auto change = rows.upsert(key, State::Consent, now, [&](PeerWifiLinkRow& r, bool) {
      r.payload = PeerWifiLinkPayload{ev.owner, ev.session_id, {}};
    });
    if (change) record(key, *change, "open", out);
    outcomes.push_back(Outcome::opened());
    return;
  }
  if (!row) return;  // events other than Open for a missing row change nothing

  switch (ev.kind) {
    case Kind::Open:
      return;
    case Kind::ConsentAnswer:
      if (row->state != State::Consent) return;
      if (ev.granted) {
        move_row(rows, key, State::Forming, now, "consent granted", out);
        outcomes.push_back(Outcome::form(key.lane, key.link));
      } else {
        remove_row(rows, key, now, "consent declined", out);
      }
      return;
    case Kind::Formed:
      if (row->state == State::Draining) return;
      row->payload.details = ev.details;
      move_row(rows, key, State::Up, now, "formed", out);
      return;
    case Kind::FormationFailed:
      remove_row(rows, key, now, "formation failed", out);
      return;
    case Kind::Close:
      switch (row->state) {
        case State::Consent:
          remove_row(rows, key, now, ev.cause, out);
          return;
        case State::Forming:
        case State::Up:
          if (key.lane == PeerWifiLane::Awdl) {
            remove_row(rows, key, now, ev.cause, out);
          } else {
            move_row(rows, key, State::Draining, now, ev.cause, out);
          }
          outcomes.push_back(Outcome::release(key.link));
          return;
        case State::Draining:
          return;
      }
      return;
  }
}

}  // namespace

std::vector<PeerWifiLinkOutcome> PeerWifiLinkTable::apply(const PeerWifiLinkEvent& event, std::int64_t now) {
  std::vector<Outcome> outcomes;
  TableOutput out;
  rows_.with([&](WifiLinkRows& rows) {
    expire(rows, now, outcomes, out);
    apply_event(rows, event, now, outcomes, out);
  });
  for (const auto& o : outcomes) {
    if (o.kind == Outcome::Kind::Busy) {
      out.add(StaleRecord{kPeerWifiLink, event.key.peer, std::to_string(event.key.link), "busy"});
      break;
    }
  }
  out.flush();
  return outcomes;
}

bool PeerWifiLinkTable::adapter_report(std::uint64_t link, const PeerWifiAdapterReport& report, std::int64_t now) {
  TableOutput out;
  bool superseded = false;
  const bool found = rows_.with([&](WifiLinkRows& rows) {
    const PeerWifiLinkKey* key = nullptr;
    for (const auto& [k, row] : rows.rows()) {
      if (k.link > link && row.state != State::Draining) superseded = true;
      if (!key && k.link == link) key = &k;
    }
    if (!key) return false;
    const PeerWifiLinkKey k = *key;  // the row may go away below
    PeerWifiLinkRow& row = *rows.find(k);
    switch (report.kind) {
      case PeerWifiAdapterReport::Kind::Forming:
        if (row.state == State::Consent || row.state == State::Forming) {
          move_row(rows, k, State::Forming, now, "adapter-forming", out);
        }
        break;
      case PeerWifiAdapterReport::Kind::Up:
        if (row.state != State::Draining) {
          row.payload.details.local_ip = report.local_ip;
          if (report.peer_ip) row.payload.details.peer_ip = report.peer_ip;
          if (report.scope_id) row.payload.details.scope_id = *report.scope_id;
          move_row(rows, k, State::Up, now, "adapter-up", out);
        }
        break;
      case PeerWifiAdapterReport::Kind::Down:
        remove_row(rows, k, now, "adapter-down", out);
        break;
    }
    return true;
  });
  if (!found) out.add(StaleRecord{kPeerWifiLink, {}, std::to_string(link), "adapter-report"});
  out.flush();
  return superseded;
}

PeerWifiLinkTable& peer_wifi_link_table() {
  static PeerWifiLinkTable table;
  return table;
}

}  // namespace qv::sm
