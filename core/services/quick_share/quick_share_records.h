// The quick-share sessions this device holds: one record per peer that
// stands in for a pairing record while the session lives (never written to
// disk), and the peers whose session ended, so a send to them can be told
// apart from a send to a stranger.
//
// Thread-safe. "quick records lock" is taken before "ended quick peers
// lock", never the other way round; no lock is held when a hook is called.
// The table only keeps the records: what an ended session gives back and who
// hears of it is the caller's (every operation answers the peers it ended).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"
#include "core/services/pairing/pairing_types.h"
#include "core/services/quick_share/quick_share_timings.h"

namespace qv::quick_share {

struct QuickShareRecord {
  pairing::VerifiedPairing pairing;
  std::optional<std::string> lan_addr;  // "ip:port"
  std::uint64_t established_at_ms = 0;
  std::uint64_t last_seen_ms = 0;

  QuickShareRecord clone() const { return {pairing.clone(), lan_addr, established_at_ms, last_seen_ms}; }
};

// (peer device id, peer name)
using EndedPeer = std::pair<std::string, std::string>;

struct EstablishOutcome {
  std::string peer_id;
  bool inserted = false;  // false: the same session was already there
  bool replaced = false;  // an older session for this peer was dropped
  std::vector<EndedPeer> pruned;
};

class QuickShareRecords {
 public:
  // `transfer_running`: whether the peer has an accepted transfer running
  // (such a record is never stale); none counts as no.
  QuickShareRecords(const Clock& clock, QuickShareTimings timings = {},
                    std::function<bool(std::string_view)> transfer_running = {});

  // Records a completed record-free handshake. VerificationFailed "quick
  // share: this peer ephemeral is already claimed by another session" when
  // `stored` (the pairing records) or another record holds its ephemeral
  // key; "quick share: 8 sessions are already live — wait for one to lapse
  // before scanning another code" when full. The pruning stands either way:
  // `pruned_out` receives the peers it ended.
  Result<EstablishOutcome> establish(const pairing::VerifiedPairing& v, std::optional<std::string> lan_addr,
                                     const std::vector<pairing::VerifiedPairing>& stored,
                                     std::vector<EndedPeer>& pruned_out);

  // Prunes, then finds and refreshes the record.
  std::optional<QuickShareRecord> touch(std::string_view peer_id, std::vector<EndedPeer>& pruned_out);
  // Read-only: a stale record reads as none; nothing is pruned.
  std::optional<QuickShareRecord> lookup(std::string_view peer_id) const;
  std::optional<std::string> peer_lan_addr(std::string_view peer_id) const;
  bool is_live(std::string_view peer_id) const { return lookup(peer_id).has_value(); }
  void mark_seen(std::string_view peer_id);
  // Whether the peer had a record (its last-seen time is now).
  bool transfer_done(std::string_view peer_id);

  std::vector<EndedPeer> prune();
  // Removes the peer's record; its (id, name) when there was one.
  std::optional<EndedPeer> release(std::string_view peer_id);
  // Empties the table; every record as it was.
  std::vector<EndedPeer> take_all();
  // The live peers' ids, after pruning (`pruned_out` receives the pruned).
  std::vector<std::string> live_peers(std::vector<EndedPeer>& pruned_out);
  // Every live record, after pruning.
  std::vector<std::pair<std::string, QuickShareRecord>> live_records(std::vector<EndedPeer>& pruned_out);

  bool recently_ended(std::string_view peer_id) const;
  void record_ended(const std::vector<EndedPeer>& peers);
  std::size_t size() const;

 private:
  struct Ended {
    std::deque<std::string> order;
    std::map<std::string, std::string, std::less<>> names;
  };
  bool stale(const QuickShareRecord& r, std::string_view peer_id, std::uint64_t now) const;
  std::vector<EndedPeer> prune_locked(std::map<std::string, QuickShareRecord, std::less<>>& m, std::uint64_t now);
  void forget_ended(std::string_view peer_id);

  const Clock& clock_;
  QuickShareTimings timings_;
  std::function<bool(std::string_view)> transfer_running_;
  mutable NamedMutex<std::map<std::string, QuickShareRecord, std::less<>>> records_{"quick records lock"};
  mutable NamedMutex<Ended> ended_{"ended quick peers lock"};
};

}  // namespace qv::quick_share
