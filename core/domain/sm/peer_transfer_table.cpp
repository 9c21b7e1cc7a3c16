/*
 * Keeps a map of transfer sessions keyed by peer, role and session, and answers questions about a
 * peer from its rows. Rows enter through arm or set and leave through clear, a dropped guard or an
 * event given to apply. State changes and removals go through upsert_row and remove_row, which
 * queue a log line and the peer's new strongest phase in a TableOutput. That output is declared
 * outside the locked lambda, so it is flushed once the lock is free. Table and guards share one
 * state block, so a guard may outlive its table.
 */
#include "core/domain/sm/peer_transfer_table.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/sm_names.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {

// The switch has no default, so a compiler can warn when a new enumerator is left without a name.
// The last return only serves values outside the enum.
std::string_view state_name(PeerTransferState s) {
  switch (s) {
    case PeerTransferState::Negotiating: return "Negotiating";
    case PeerTransferState::DecidingPath: return "DecidingPath";
    case PeerTransferState::AwaitingConsent: return "AwaitingConsent";
    case PeerTransferState::Active: return "Active";
  }
  return "Negotiating";
}

std::string_view role_name(PeerTransferRole r) {
  switch (r) {
    case PeerTransferRole::Sender: return "sender";
    case PeerTransferRole::Receiver: return "receiver";
  }
  return "sender";
}

std::string_view event_name(PeerTransferEventKind k) {
  switch (k) {
    case PeerTransferEventKind::End: return "end";
    case PeerTransferEventKind::Unpair: return "unpair";
    case PeerTransferEventKind::Block: return "block";
    case PeerTransferEventKind::NackOwnReply: return "nack-own-reply";
    case PeerTransferEventKind::NackForeign: return "nack-foreign";
    case PeerTransferEventKind::ConsentTick: return "consent-tick";
    case PeerTransferEventKind::NegotiationTick: return "negotiation-tick";
    case PeerTransferEventKind::Stalled: return "stalled";
    case PeerTransferEventKind::ManifestDone: return "manifest-done";
    case PeerTransferEventKind::LinkDropped: return "link-dropped";
    case PeerTransferEventKind::Accept: return "accept";
    case PeerTransferEventKind::Sweep: return "sweep";
    case PeerTransferEventKind::Consented: return "consented";
    case PeerTransferEventKind::Cleared: return "cleared";
  }
  return "end";
}

// Without a session the event asks about the peer as a whole; with one, apply first checks that
// the peer holds that session.
PeerTransferEvent PeerTransferEvent::end(std::optional<std::string> session) {
  auto e = of(PeerTransferEventKind::End);
  e.session = std::move(session);
  return e;
}
// The same token comes back through cleared, where it must equal the latest one recorded for the
// peer.
PeerTransferEvent PeerTransferEvent::nack_foreign(std::uint64_t token) {
  auto e = of(PeerTransferEventKind::NackForeign);
  e.token = token;
  return e;
}
// The caller supplies the time, and apply measures row ages against it instead of reading the
// table's clock.
PeerTransferEvent PeerTransferEvent::consent_tick(std::int64_t time) {
  auto e = of(PeerTransferEventKind::ConsentTick);
  e.time = time;
  return e;
}
PeerTransferEvent PeerTransferEvent::negotiation_tick(std::int64_t time) {
  auto e = of(PeerTransferEventKind::NegotiationTick);
  e.time = time;
  return e;
}
PeerTransferEvent PeerTransferEvent::stalled(std::string session) {
  auto e = of(PeerTransferEventKind::Stalled);
  e.session = std::move(session);
  return e;
}
PeerTransferEvent PeerTransferEvent::manifest_done(std::string session) {
  auto e = of(PeerTransferEventKind::ManifestDone);
  e.session = std::move(session);
  return e;
}
PeerTransferEvent PeerTransferEvent::link_dropped(std::string session) {
  auto e = of(PeerTransferEventKind::LinkDropped);
  e.session = std::move(session);
  return e;
}
PeerTransferEvent PeerTransferEvent::accept(bool link_present) {
  auto e = of(PeerTransferEventKind::Accept);
  e.flag = link_present;
  return e;
}
PeerTransferEvent PeerTransferEvent::cleared(std::uint64_t token) {
  auto e = of(PeerTransferEventKind::Cleared);
  e.token = token;
  return e;
}

// A card passed with any other kind is dropped, so the defaulted equality, which compares both
// fields, depends on the kind alone for those verdicts.
PeerTransferVerdict::PeerTransferVerdict(PeerTransferVerdictKind k, std::string card) : kind(k) {
  if (k == PeerTransferVerdictKind::WithdrawCard || k == PeerTransferVerdictKind::CardExpired) {
    card_id = std::move(card);
  }
}

namespace detail {

// Owned jointly by the table and its guards through shared_ptr; the clock is only referenced. The
// two mutexes are taken one after the other, never nested, so there is no lock order to keep.
struct PeerTransferShared {
  PeerTransferShared(const Clock& c, PeerTransferBounds b) : clock(c), bounds(b) {}

  const Clock& clock;
  const PeerTransferBounds bounds;
  NamedMutex<PeerTransferRows> rows{"peer_transfer table lock"};
  // Latest nack token by peer. The transparent comparator lets find take a string_view without
  // building a string.
  NamedMutex<std::map<std::string, std::uint64_t, std::less<>>> deferrals{"peer_transfer deferral lock"};
  // Atomic because arm draws from it before it takes the table lock.
  std::atomic<std::uint64_t> arm_counter{1};

  std::int64_t now() const { return to_row_ms(clock.mono_ms()); }
};

}  // namespace detail

namespace {

using Verdict = PeerTransferVerdict;
using VK = PeerTransferVerdictKind;
using TransferRows = PeerTransferRows;
using RowIt = TransferRows::Map::const_iterator;

// The rows of one peer are contiguous in key order, starting at the first key
// not below (peer, Sender, "").
RowIt first_row_of(const TransferRows::Map& rows, std::string_view peer) {
  // Relies on the member order of PeerTransferKey, which its defaulted comparison follows: peer,
  // role, session. Sender is the lowest role and the empty string the lowest session, so no key of
  // this peer sorts before this one.
  return rows.lower_bound(PeerTransferKey{std::string(peer), PeerTransferRole::Sender, {}});
}

// fn must not remove rows: erasing the visited one would invalidate the iterator. Code that
// removes collects its keys with keys_of first.
template <class F>
void for_each_row_of(const TransferRows& rows, std::string_view peer, F&& fn) {
  for (auto it = first_row_of(rows.rows(), peer); it != rows.rows().end() && it->first.peer == peer; ++it) fn(*it);
}

bool peer_has_rows(const TransferRows& rows, std::string_view peer) {
  // The lower bound can land on another peer's row, so the peer must be compared too. With rows
  // for "b" alone, asking about "a" lands on "b".
  auto it = first_row_of(rows.rows(), peer);
  return it != rows.rows().end() && it->first.peer == peer;
}

// Takes the highest enum value among the peer's rows, so the numbering of PeerTransferState is the
// ranking. Rows in DecidingPath (1) and AwaitingConsent (2) give AwaitingConsent.
TransferPhase strongest_phase(const TransferRows& rows, std::string_view peer) {
  bool any = false;
  auto best = PeerTransferState::Negotiating;
  for_each_row_of(rows, peer, [&](const auto& kv) {
    any = true;
    best = std::max(best, kv.second.state);
  });
  // best starts at Negotiating, the lowest state, so only this flag tells a peer without rows from
  // one that is negotiating.
  if (!any) return TransferPhase::Idle;
  switch (best) {
    // DecidingPath has no phase of its own and is reported as Negotiating.
    case PeerTransferState::Negotiating:
    case PeerTransferState::DecidingPath: return TransferPhase::Negotiating;
    case PeerTransferState::AwaitingConsent: return TransferPhase::AwaitingConsent;
    case PeerTransferState::Active: return TransferPhase::Active;
  }
  return TransferPhase::Idle;
}

// Records one change of the row under `key`: its log line and the peer's new
// strongest phase. Runs under the table lock.
void record_change(const TransferRows& rows, const PeerTransferKey& key, const TransferRows::Change& change, std::string_view cause,
                   TableOutput& out) {
  out.add(make_record(kPeerTransfer, key.peer, std::string(role_name(key.role)), key.session, change, cause));
  // The map already holds the change, so removing a peer's last row yields Idle here. The phase is
  // queued even when it equals the previous one.
  out.add(make_transfer_phase_event(key.peer, strongest_phase(rows, key.peer)));
}

// Setting the state a row already has gives no change and so no output. The callback fills the
// payload of a new row only, which is how re-arming keeps the card id and drop counter.
void upsert_row(TransferRows& rows, const PeerTransferKey& key, PeerTransferState state, std::int64_t now,
                std::string_view cause, TableOutput& out, const std::optional<std::string>& card_if_created = {}) {
  auto change = rows.upsert(key, state, now, [&](PeerTransferRow& row, bool created) {
    if (created) row.payload = PeerTransferPayload{card_if_created, 0};
  });
  if (change) record_change(rows, key, *change, cause, out);
}

// When there is no such row, nothing is queued, so a clear or a guard may come after an event that
// already ended the row.
void remove_row(TransferRows& rows, const PeerTransferKey& key, std::int64_t now, std::string_view cause, TableOutput& out) {
  if (auto change = rows.remove(key, now)) record_change(rows, key, *change, cause, out);
}

// Returns copies, because a removal destroys the key stored in the map while record_change still
// needs it afterwards.
template <class Pred>
std::vector<PeerTransferKey> keys_of(const TransferRows& rows, std::string_view peer, Pred&& pred) {
  std::vector<PeerTransferKey> keys;
  for_each_row_of(rows, peer, [&](const auto& kv) {
    if (pred(kv.second, kv.first)) keys.push_back(kv.first);
  });
  return keys;
}

// The role and state must be tested, not just card_id: a sender row armed with a session id
// carries that id as its card id as well.
bool is_consent_card_row(const PeerTransferKey& key, const PeerTransferRow& row) {
  return key.role == PeerTransferRole::Receiver && row.state == PeerTransferState::AwaitingConsent;
}

}  // namespace

PeerTransferRowGuard::PeerTransferRowGuard(std::shared_ptr<detail::PeerTransferShared> table, PeerTransferKey key)
    : table_(std::move(table)), key_(std::move(key)) {}

// Moving empties other.table_, which the destructor reads as nothing to do, so saved_ can simply
// be copied.
PeerTransferRowGuard::PeerTransferRowGuard(PeerTransferRowGuard&& other) noexcept
    : table_(std::move(other.table_)), key_(std::move(other.key_)), saved_(other.saved_) {}

PeerTransferRowGuard::~PeerTransferRowGuard() {
  if (!table_) return;
  // Declared before the lock is taken, so it is destroyed, and its lines go out, after the lock is
  // released.
  TableOutput out;
  const std::int64_t now = table_->now();
  table_->rows.with([&](TransferRows& rows) {
    if (saved_) {
      upsert_row(rows, key_, *saved_, now, "guard-restore", out);
    } else {
      remove_row(rows, key_, now, "guard-drop", out);
    }
  });
}

PeerTransferTable::PeerTransferTable(const Clock& clock, PeerTransferBounds bounds)
    : shared_(std::make_shared<detail::PeerTransferShared>(clock, bounds)) {}

PeerTransferRowGuard PeerTransferTable::arm(std::string_view peer, PeerTransferRole role, PeerTransferState state,
                                            std::optional<std::string> session) {
  PeerTransferKey key{std::string(peer), role, {}};
  if (session) {
    key.session = *session;
  } else {
    // Every fetch_add returns a different number, so the first unnamed row is ~1 and the next ~2.
    // Relaxed order is enough, since no other data is published through the counter.
    key.session = "~" + std::to_string(shared_->arm_counter.fetch_add(1, std::memory_order_relaxed));
  }
  TableOutput out;
  const std::int64_t now = shared_->now();
  // Passes session and not key.session as the card id, so a row with a made-up ~N session has no
  // card id. NackOwnReply depends on that difference.
  shared_->rows.with([&](TransferRows& rows) { upsert_row(rows, key, state, now, "arm", out, session); });
  out.flush();
  return PeerTransferRowGuard(shared_, std::move(key));
}

void PeerTransferTable::set(std::string_view peer, PeerTransferRole role, std::string_view session) {
  PeerTransferKey key{std::string(peer), role, std::string(session)};
  TableOutput out;
  const std::int64_t now = shared_->now();
  // No card id is passed, so a row created here has none, while an armed row keeps the one it has.
  shared_->rows.with([&](TransferRows& rows) { upsert_row(rows, key, PeerTransferState::Active, now, "set", out); });
}

void PeerTransferTable::clear(std::string_view peer, PeerTransferRole role, std::string_view session) {
  PeerTransferKey key{std::string(peer), role, std::string(session)};
  TableOutput out;
  const std::int64_t now = shared_->now();
  shared_->rows.with([&](TransferRows& rows) { remove_row(rows, key, now, "clear", out); });
}

// Returns a copy, since a pointer into the map could dangle once the lock is released.
std::optional<PeerTransferRow> PeerTransferTable::find(const PeerTransferKey& key) const {
  return shared_->rows.with([&](const TransferRows& rows) -> std::optional<PeerTransferRow> {
    if (const auto* row = rows.find(key)) return *row;
    return std::nullopt;
  });
}

std::vector<std::pair<PeerTransferKey, PeerTransferRow>> PeerTransferTable::snapshot() const {
  return shared_->rows.with([](const TransferRows& rows) {
    return std::vector<std::pair<PeerTransferKey, PeerTransferRow>>(rows.rows().begin(), rows.rows().end());
  });
}

void PeerTransferTable::replay_phases() const {
  TableOutput out;
  shared_->rows.with([&](const TransferRows& rows) {
    const std::string* last = nullptr;
    for (const auto& [key, row] : rows.rows()) {
      // Keys of one peer are adjacent, so comparing with the previous peer is enough to report
      // each peer once. last points into the map and stays valid while the lock is held.
      if (last && *last == key.peer) continue;
      last = &key.peer;
      out.add(make_transfer_phase_event(key.peer, strongest_phase(rows, key.peer)));
    }
  });
}

// Each case adds its verdicts in order and leaves by break, so that the flush at the end is
// reached. An empty answer is a normal result: a stale session, a tick that finds nothing expired,
// or a cleared event that releases nothing.
std::vector<PeerTransferVerdict> PeerTransferTable::apply(std::string_view peer, const PeerTransferEvent& event) {
  using K = PeerTransferEventKind;
  std::vector<Verdict> answer;
  TableOutput out;  // outlives every lock period below
  auto& table = shared_->rows;
  const std::string_view cause = event_name(event.kind);

  switch (event.kind) {
    case K::End:
    case K::Unpair:
    case K::Block: {
      // The session name is only a check: once it is found, all the peer's rows are considered
      // below, not just that one. An unknown name leaves the rows alone and the answer empty, with
      // a stale line in the log.
      if (event.kind == K::End && event.session) {
        const bool known = table.with([&](const TransferRows& rows) {
          bool found = false;
          for_each_row_of(rows, peer, [&](const auto& kv) { found = found || kv.first.session == *event.session; });
          return found;
        });
        if (!known) {
          out.add(StaleRecord{kPeerTransfer, std::string(peer), *event.session, std::string(cause)});
          break;
        }
      }
      // The Active check and the removal share one lock period, so a row
      // that turns Active meanwhile can never be ended behind the answer.
      const std::int64_t now = shared_->now();
      table.with([&](TransferRows& rows) {
        bool active = false;
        std::vector<std::string> cards;
        // Card ids are copied before any removal, since the payload goes with the row.
        for_each_row_of(rows, peer, [&](const auto& kv) {
          active = active || kv.second.state == PeerTransferState::Active;
          if (is_consent_card_row(kv.first, kv.second) && kv.second.payload.card_id) {
            cards.push_back(*kv.second.payload.card_id);
          }
        });
        // One Active row refuses the whole request and no row is touched. The return leaves only
        // the lambda.
        if (active) {
          answer.emplace_back(VK::No);
          return;
        }
        for (const auto& key : keys_of(rows, peer, [](const auto&, const auto&) { return true; })) {
          remove_row(rows, key, now, "terminal", out);
        }
        // The order is fixed: RowsEnded for End, then one WithdrawCard per card, then Yes. For a
        // peer without rows, End gives RowsEnded and Yes, and Unpair gives just Yes.
        if (event.kind == K::End) answer.emplace_back(VK::RowsEnded);
        for (auto& card : cards) answer.emplace_back(VK::WithdrawCard, std::move(card));
        answer.emplace_back(VK::Yes);
      });
      break;
    }

    case K::NackOwnReply: {
      const bool send_now = table.with([&](const TransferRows& rows) {
        // Starts true, so a peer without rows gets SendNow. One receiver row, or one row with a
        // card id, is enough for Defer.
        bool all_plain_senders = true;
        for_each_row_of(rows, peer, [&](const auto& kv) {
          all_plain_senders = all_plain_senders && kv.first.role == PeerTransferRole::Sender &&
                              !kv.second.payload.card_id.has_value();
        });
        return all_plain_senders;
      });
      answer.emplace_back(send_now ? VK::SendNow : VK::Defer);
      break;
    }

    case K::NackForeign: {
      // With no rows nothing is recorded. The table lock is released again before the deferral
      // lock is taken.
      if (!table.with([&](const TransferRows& rows) { return peer_has_rows(rows, peer); })) {
        answer.emplace_back(VK::SendNow);
        break;
      }
      shared_->deferrals.with([&](auto& deferrals) {
        // A recorded peer's token is replaced even when the list is full, whereas a new peer is
        // added only below kDeferralCapacity. The answer is Defer in either case.
        if (auto it = deferrals.find(peer); it != deferrals.end()) {
          it->second = event.token;
        } else if (deferrals.size() < kDeferralCapacity) {
          deferrals.emplace(std::string(peer), event.token);
        }
      });
      answer.emplace_back(VK::Defer);
      break;
    }

    case K::ConsentTick: {
      table.with([&](TransferRows& rows) {
        // Age counts from the entry into the current state, so earlier negotiation time is not
        // included. With the default limit, 1'799'999 ms keeps the row and 1'800'000 ms ends it.
        const auto expired = keys_of(rows, peer, [&](const PeerTransferRow& row, const PeerTransferKey& key) {
          return is_consent_card_row(key, row) && held_ms(row.entered, event.time) >= shared_->bounds.consent_card_expiry_ms;
        });
        for (const auto& key : expired) {
          // Copied out before remove_row destroys the payload. find cannot miss, because the lock
          // has been held since the keys were collected. Each expired row adds its own verdicts,
          // CardExpired before RowsEnded.
          auto card = rows.find(key)->payload.card_id;
          remove_row(rows, key, event.time, "consent-card-expired", out);
          if (card) answer.emplace_back(VK::CardExpired, std::move(*card));
          answer.emplace_back(VK::RowsEnded);
        }
      });
      break;
    }

    case K::NegotiationTick: {
      table.with([&](TransferRows& rows) {
        // Matches both roles but not DecidingPath, which has no age limit. However many rows are
        // stuck, the answer is a single RowsEnded and a single Yes.
        const auto stuck = keys_of(rows, peer, [&](const PeerTransferRow& row, const PeerTransferKey&) {
          return row.state == PeerTransferState::Negotiating &&
                 held_ms(row.entered, event.time) >= shared_->bounds.negotiation_stuck_ms;
        });
        for (const auto& key : stuck) remove_row(rows, key, event.time, "negotiation-stuck", out);
        if (!stuck.empty()) answer = {VK::RowsEnded, VK::Yes};
      });
      break;
    }

    case K::Stalled:
    case K::ManifestDone: {
      const std::string session = event.session.value_or(std::string{});
      const std::int64_t now = shared_->now();
      const bool found = table.with([&](TransferRows& rows) {
        // The role is left out of the match, so one event ends the session's sender and receiver
        // rows alike.
        const auto keys = keys_of(rows, peer, [&](const auto&, const PeerTransferKey& key) {
          return key.session == session;
        });
        for (const auto& key : keys) remove_row(rows, key, now, cause, out);
        return !keys.empty();
      });
      if (found) {
        answer.emplace_back(VK::RowsEnded);
      } else {
        out.add(StaleRecord{kPeerTransfer, std::string(peer), session, std::string(cause)});
      }
      break;
    }

    case K::LinkDropped: {
      const PeerTransferKey key{std::string(peer), PeerTransferRole::Sender, event.session.value_or(std::string{})};
      const bool first_drop = table.with([&](TransferRows& rows) {
        // The counter is written in place and not through upsert_row: the state stays the same, so
        // there is nothing to log. A missing row is not created and ends in Yes.
        auto* row = rows.find(key);
        if (!row || row->state != PeerTransferState::Negotiating) return false;
        // Only the step from 0 to 1 earns a redial. The counter stops at 255, because wrapping
        // round to 0 would grant a second one.
        const std::uint8_t before = row->payload.link_drops;
        if (before < 255) row->payload.link_drops = before + 1;
        return before == 0;
      });
      answer.emplace_back(first_drop ? VK::RedialOnce : VK::Yes);
      break;
    }

    case K::Accept: {
      const bool rows = table.with([&](const TransferRows& r) { return peer_has_rows(r, peer); });
      // LinkGone needs both held rows and an absent link; a peer without rows gets Yes whatever
      // the flag says.
      answer.emplace_back(rows && !event.flag ? VK::LinkGone : VK::Yes);
      break;
    }

    case K::Sweep: {
      const bool rows = table.with([&](const TransferRows& r) { return peer_has_rows(r, peer); });
      answer.emplace_back(rows ? VK::InUse : VK::Free);
      break;
    }

    case K::Consented: {
      const bool active = table.with([&](const TransferRows& rows) {
        bool any = false;
        for_each_row_of(rows, peer, [&](const auto& kv) { any = any || kv.second.state == PeerTransferState::Active; });
        return any;
      });
      answer.emplace_back(active ? VK::Yes : VK::No);
      break;
    }

    case K::Cleared: {
      // While rows remain, the deferral entry is kept for a later cleared event.
      if (table.with([&](const TransferRows& rows) { return peer_has_rows(rows, peer); })) break;
      const bool matched = shared_->deferrals.with([&](auto& deferrals) {
        auto it = deferrals.find(peer);
        if (it == deferrals.end()) return false;
        // Compared before the erase, which ends the iterator's validity. The entry goes even when
        // the token differs: with 7 recorded, clearing 100 answers nothing, and a later 7 finds no
        // entry.
        const bool same = it->second == event.token;
        deferrals.erase(it);
        return same;
      });
      if (matched) answer.emplace_back(VK::SendNow);
      break;
    }
  }
  // No lock is held here, and the lines are out before the caller can act on the answer.
  out.flush();
  return answer;
}

// Looks only for the verdicts that hold a caller back, so an empty answer gives false, as does
// RowsEnded with Yes.
bool transfer_still_running(const std::vector<PeerTransferVerdict>& verdicts) {
  using K = PeerTransferVerdictKind;
  for (const auto& v : verdicts) {
    if (v.kind == K::No || v.kind == K::Defer || v.kind == K::InUse) return true;
  }
  return false;
}

}  // namespace qv::sm
