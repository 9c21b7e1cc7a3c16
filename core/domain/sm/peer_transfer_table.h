// `peer_transfer`: which transfer sessions with each peer are in flight and how
// far each has got. The nearby stack asks it (through apply) before it ends a
// link, honours an unpair or block, re-dials a dropped link or admits another
// session; every row change is logged and emits the peer's strongest transfer
// phase to the peer-phase slot.
//
// Thread-safe: the rows sit behind the table's own mutex and the deferral list
// behind a second one; neither is held while logging or emitting. No operation
// fails. The clock given at construction must outlive the table and every guard.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/sm/row_map.h"
#include "core/platform/clocks.h"

namespace qv::sm {

enum class PeerTransferState : std::uint8_t { Negotiating = 0, DecidingPath = 1, AwaitingConsent = 2, Active = 3 };
std::string_view state_name(PeerTransferState s);

enum class PeerTransferRole : std::uint8_t { Sender = 0, Receiver = 1 };
// "sender" or "receiver", the row's logged role.
std::string_view role_name(PeerTransferRole r);

// A Negotiating row held this long is stuck; an AwaitingConsent row's card has
// expired after this long. Held time >= limit counts.
inline constexpr std::int64_t kNegotiationStuckMs = 90'000;
inline constexpr std::int64_t kConsentCardExpiryMs = 1'800'000;

// The table's two ages. A core makes its table with the consent TTL its
// consent cards wait by, so the row closes when the card's wait gives up.
struct PeerTransferBounds {
  std::int64_t negotiation_stuck_ms = kNegotiationStuckMs;
  std::int64_t consent_card_expiry_ms = kConsentCardExpiryMs;
};
// Most peers the deferral list records at once.
inline constexpr std::size_t kDeferralCapacity = 32;

struct PeerTransferKey {
  std::string peer;
  PeerTransferRole role = PeerTransferRole::Sender;
  std::string session;

  friend auto operator<=>(const PeerTransferKey&, const PeerTransferKey&) = default;
  friend bool operator==(const PeerTransferKey&, const PeerTransferKey&) = default;
};

struct PeerTransferPayload {
  std::optional<std::string> card_id;  // the consent card shown for this session
  std::uint8_t link_drops = 0;         // saturates at 255
};

using PeerTransferRows = RowMap<PeerTransferKey, PeerTransferState, PeerTransferPayload>;
using PeerTransferRow = PeerTransferRows::Row;

enum class PeerTransferEventKind : std::uint8_t {
  End = 0,
  Unpair = 1,
  Block = 2,
  NackOwnReply = 3,
  NackForeign = 4,
  ConsentTick = 5,
  NegotiationTick = 6,
  Stalled = 7,
  ManifestDone = 8,
  LinkDropped = 9,
  Accept = 10,
  Sweep = 11,
  Consented = 12,
  Cleared = 13,
};
// "end", "unpair", ..., "cleared": also the cause of the stale line and of the
// removals that "stalled" and "manifest-done" make.
std::string_view event_name(PeerTransferEventKind k);

struct PeerTransferEvent {
  PeerTransferEventKind kind = PeerTransferEventKind::Sweep;
  std::optional<std::string> session;  // end (optional), stalled, manifest-done, link-dropped
  std::uint64_t token = 0;             // nack-foreign, cleared
  std::int64_t time = 0;               // consent-tick, negotiation-tick: monotonic ms
  bool flag = false;                   // accept: the session's link is still present

  static PeerTransferEvent of(PeerTransferEventKind kind) {
    PeerTransferEvent e;
    e.kind = kind;
    return e;
  }
  static PeerTransferEvent end(std::optional<std::string> session = std::nullopt);
  static PeerTransferEvent unpair() { return of(PeerTransferEventKind::Unpair); }
  static PeerTransferEvent block() { return of(PeerTransferEventKind::Block); }
  static PeerTransferEvent nack_own_reply() { return of(PeerTransferEventKind::NackOwnReply); }
  static PeerTransferEvent nack_foreign(std::uint64_t token);
  static PeerTransferEvent consent_tick(std::int64_t time);
  static PeerTransferEvent negotiation_tick(std::int64_t time);
  static PeerTransferEvent stalled(std::string session);
  static PeerTransferEvent manifest_done(std::string session);
  static PeerTransferEvent link_dropped(std::string session);
  static PeerTransferEvent accept(bool link_present);
  static PeerTransferEvent sweep() { return of(PeerTransferEventKind::Sweep); }
  static PeerTransferEvent consented() { return of(PeerTransferEventKind::Consented); }
  static PeerTransferEvent cleared(std::uint64_t token);
};

enum class PeerTransferVerdictKind : std::uint8_t {
  Yes,
  No,
  RowsEnded,
  WithdrawCard,
  SendNow,
  Defer,
  CardExpired,
  RedialOnce,
  LinkGone,
  Free,
  InUse,
};

// One element of an apply's answer. Only WithdrawCard and CardExpired carry a
// card id; equal when kinds (and, for those two, card ids) are equal.
struct PeerTransferVerdict {
  PeerTransferVerdictKind kind;
  std::string card_id;

  PeerTransferVerdict(PeerTransferVerdictKind k, std::string card = {});  // implicit: a kind alone is a verdict
  friend bool operator==(const PeerTransferVerdict&, const PeerTransferVerdict&) = default;
};

// True when an answer holds a verdict that means a transfer with the peer
// still runs (No, Defer or InUse): callers that would end the peer's link or
// pairing hold back.
bool transfer_still_running(const std::vector<PeerTransferVerdict>& verdicts);

namespace detail {
struct PeerTransferShared;
}

// Keeps one armed row for the length of a negotiation. Dropping it removes the
// row ("guard-drop"), or, when a state was saved, moves the row back to that
// state ("guard-restore"). Move-only; a moved-from guard does nothing.
class PeerTransferRowGuard {
 public:
  PeerTransferRowGuard(PeerTransferRowGuard&& other) noexcept;
  PeerTransferRowGuard& operator=(PeerTransferRowGuard&&) = delete;
  PeerTransferRowGuard(const PeerTransferRowGuard&) = delete;
  PeerTransferRowGuard& operator=(const PeerTransferRowGuard&) = delete;
  ~PeerTransferRowGuard();

  const PeerTransferKey& key() const { return key_; }
  // The row's session: the given id, or the "~N" text made up by arm.
  const std::string& session() const { return key_.session; }
  // On drop, restore the row to `state` instead of removing it.
  void save_state(PeerTransferState state) { saved_ = state; }

 private:
  friend class PeerTransferTable;
  PeerTransferRowGuard(std::shared_ptr<detail::PeerTransferShared> table, PeerTransferKey key);

  std::shared_ptr<detail::PeerTransferShared> table_;
  PeerTransferKey key_;
  std::optional<PeerTransferState> saved_;
};

class PeerTransferTable {
 public:
  explicit PeerTransferTable(const Clock& clock = system_clock(), PeerTransferBounds bounds = {});
  PeerTransferTable(const PeerTransferTable&) = delete;
  PeerTransferTable& operator=(const PeerTransferTable&) = delete;

  // Answers one question about `peer`, changing rows where the event says so.
  std::vector<PeerTransferVerdict> apply(std::string_view peer, const PeerTransferEvent& event);

  // Upserts (peer, role, session) to `state` with cause "arm". Without a
  // session id the session becomes "~" and the next value of the table's
  // counter. A row the call creates takes the given session id as its card id;
  // an existing row keeps its card id and drop counter.
  [[nodiscard]] PeerTransferRowGuard arm(std::string_view peer, PeerTransferRole role, PeerTransferState state,
                                         std::optional<std::string> session = std::nullopt);
  // Upserts the row to Active ("set").
  void set(std::string_view peer, PeerTransferRole role, std::string_view session);
  // Removes the row ("clear").
  void clear(std::string_view peer, PeerTransferRole role, std::string_view session);

  std::optional<PeerTransferRow> find(const PeerTransferKey& key) const;
  // A copy of every row, in key order.
  std::vector<std::pair<PeerTransferKey, PeerTransferRow>> snapshot() const;

  // Emits, for every distinct peer holding rows (ascending byte order), its
  // current strongest transfer phase with a fresh generation. Used right after
  // a new peer-phase listener is installed.
  void replay_phases() const;

 private:
  std::shared_ptr<detail::PeerTransferShared> shared_;
};

}  // namespace qv::sm
