/*
 * Keeps live sessions in one map keyed by peer id, and remembers a bounded number of ended peers
 * in a second structure. Staleness is worked out on demand from the clock and the transfer hook;
 * no timer runs here, so a lapsed record stays in the map until a pruning call removes it.
 * Pruning, releasing and emptying the table all feed the ended list, and a new session takes its
 * peer off that list again. Records are handed out as clones, so callers never hold references
 * into the locked map.
 */
#include "core/services/quick_share/quick_share_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/crypto/secret_bytes.h"

namespace qv::quick_share {

using RecordMap = std::map<std::string, QuickShareRecord, std::less<>>;

// The clock is kept by reference and must outlive this object.
QuickShareRecords::QuickShareRecords(const Clock& clock, QuickShareTimings timings,
                                     std::function<bool(std::string_view)> transfer_running)
    : clock_(clock), timings_(timings), transfer_running_(std::move(transfer_running)) {}

// A record goes stale once its idle time reaches the limit: with a limit of 1000 ms and last seen
// at 5000, it is live at 5999 and stale at 6000. The hook is asked only past that limit, and with
// the records lock held.
bool QuickShareRecords::stale(const QuickShareRecord& r, std::string_view peer_id, std::uint64_t now) const {
  const std::uint64_t idle = now >= r.last_seen_ms ? now - r.last_seen_ms : 0;  // a clock gone back reads 0
  if (idle < timings_.idle_ms) return false;
  // The hook reads the transfer table only; it never calls back in here.
  return !(transfer_running_ && transfer_running_(peer_id));
}

// The caller must hold the records lock. The ended list is updated before that lock is released,
// so no other thread finds a pruned peer in neither place.
std::vector<EndedPeer> QuickShareRecords::prune_locked(RecordMap& m, std::uint64_t now) {
  std::vector<EndedPeer> out;
  for (auto it = m.begin(); it != m.end();) {
    if (stale(it->second, it->first, now)) {
      // Copies id and name first, because the erase destroys both.
      out.emplace_back(it->first, it->second.pairing.peer_name);
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  if (!out.empty()) record_ended(out);
  return out;
}

Result<EstablishOutcome> QuickShareRecords::establish(const pairing::VerifiedPairing& v,
                                                      std::optional<std::string> lan_addr,
                                                      const std::vector<pairing::VerifiedPairing>& stored,
                                                      std::vector<EndedPeer>& pruned_out) {
  EstablishOutcome out;
  out.peer_id = pairing::device_id_of(v.peer_device_pub);
  // A peer's ephemeral key may back one session only, so the stored pairings are searched as well
  // as the live table.
  const bool stored_claims = std::any_of(stored.begin(), stored.end(), [&](const pairing::VerifiedPairing& s) {
    return s.peer_eph_pub == v.peer_eph_pub;
  });
  const std::uint64_t now = clock_.unix_ms();
  auto r = records_.with([&](RecordMap& m) -> Status {
    pruned_out = prune_locked(m, now);
    // Must come before the claim check, which would otherwise match the peer's own record and
    // refuse a repeated call. Address and last-seen time stay as they were.
    if (auto it = m.find(out.peer_id); it != m.end() && it->second.pairing.peer_eph_pub == v.peer_eph_pub)
      return {};  // already established: nothing changes
    const bool claimed = stored_claims || std::any_of(m.begin(), m.end(), [&](const auto& kv) {
                           return kv.second.pairing.peer_eph_pub == v.peer_eph_pub;
                         });
    if (claimed)
      return fail(ErrorKind::VerificationFailed, "quick share: this peer ephemeral is already claimed by another session");
    // Replacing a peer's own record does not grow the table, so it passes even when full: with a
    // limit of 8 and 8 held, a new handshake from one of them succeeds and a ninth peer is
    // refused.
    const bool held = m.contains(out.peer_id);
    if (!held && m.size() >= timings_.max_records)
      return fail(ErrorKind::VerificationFailed,
                  fmt::format("quick share: {} sessions are already live — wait for one to lapse before scanning "
                              "another code",
                              timings_.max_records));
    m.insert_or_assign(out.peer_id, QuickShareRecord{v.clone(), std::move(lan_addr), now, now});
    out.inserted = true;
    out.replaced = held;
    // Takes the ended lock inside the records lock, the permitted order.
    forget_ended(out.peer_id);
    return {};
  });
  out.pruned = pruned_out;
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::optional<QuickShareRecord> QuickShareRecords::touch(std::string_view peer_id, std::vector<EndedPeer>& pruned_out) {
  const std::uint64_t now = clock_.unix_ms();
  return records_.with([&](RecordMap& m) -> std::optional<QuickShareRecord> {
    // Pruning first keeps a lapsed record from being revived by the refresh below.
    pruned_out = prune_locked(m, now);
    auto it = m.find(peer_id);
    if (it == m.end()) return std::nullopt;
    it->second.last_seen_ms = now;
    return it->second.clone();
  });
}

std::optional<QuickShareRecord> QuickShareRecords::lookup(std::string_view peer_id) const {
  const std::uint64_t now = clock_.unix_ms();
  return records_.with([&](const RecordMap& m) -> std::optional<QuickShareRecord> {
    auto it = m.find(peer_id);
    if (it == m.end() || stale(it->second, it->first, now)) return std::nullopt;
    return it->second.clone();
  });
}

std::optional<std::string> QuickShareRecords::peer_lan_addr(std::string_view peer_id) const {
  auto r = lookup(peer_id);
  if (!r) return std::nullopt;
  return r->lan_addr;
}

void QuickShareRecords::mark_seen(std::string_view peer_id) { (void)transfer_done(peer_id); }

// Unlike touch, this does not prune or test for staleness. A record that outlived the idle limit
// only because its transfer was running gets a fresh idle period here.
bool QuickShareRecords::transfer_done(std::string_view peer_id) {
  const std::uint64_t now = clock_.unix_ms();
  return records_.with([&](RecordMap& m) {
    auto it = m.find(peer_id);
    if (it == m.end()) return false;
    it->second.last_seen_ms = now;
    return true;
  });
}

std::vector<EndedPeer> QuickShareRecords::prune() {
  const std::uint64_t now = clock_.unix_ms();
  return records_.with([&](RecordMap& m) { return prune_locked(m, now); });
}

// Removes the record whether or not it is stale; an unknown peer leaves the ended list untouched.
std::optional<EndedPeer> QuickShareRecords::release(std::string_view peer_id) {
  auto ended = records_.with([&](RecordMap& m) -> std::optional<EndedPeer> {
    auto it = m.find(peer_id);
    if (it == m.end()) return std::nullopt;
    EndedPeer e{it->first, it->second.pairing.peer_name};
    m.erase(it);
    return e;
  });
  if (ended) record_ended({*ended});
  return ended;
}

// Stale records are included, since nothing is pruned beforehand.
std::vector<EndedPeer> QuickShareRecords::take_all() {
  auto all = records_.with([](RecordMap& m) {
    std::vector<EndedPeer> out;
    for (const auto& [id, r] : m) out.emplace_back(id, r.pairing.peer_name);
    m.clear();
    return out;
  });
  if (!all.empty()) record_ended(all);
  return all;
}

std::vector<std::string> QuickShareRecords::live_peers(std::vector<EndedPeer>& pruned_out) {
  std::vector<std::string> out;
  for (auto& [id, r] : live_records(pruned_out)) out.push_back(id);
  return out;
}

std::vector<std::pair<std::string, QuickShareRecord>> QuickShareRecords::live_records(
    std::vector<EndedPeer>& pruned_out) {
  const std::uint64_t now = clock_.unix_ms();
  return records_.with([&](RecordMap& m) {
    pruned_out = prune_locked(m, now);
    std::vector<std::pair<std::string, QuickShareRecord>> out;
    for (const auto& [id, r] : m) out.emplace_back(id, r.clone());
    return out;
  });
}

bool QuickShareRecords::recently_ended(std::string_view peer_id) const {
  return ended_.with([&](const Ended& e) { return e.names.contains(peer_id); });
}

// Ids are unique in both containers. A peer that is already listed gets its new name but keeps its
// old place in the queue. Past the limit the oldest goes first: with room for 2, ending A, B, C
// leaves B and C.
void QuickShareRecords::record_ended(const std::vector<EndedPeer>& peers) {
  ended_.with([&](Ended& e) {
    for (const auto& [id, name] : peers) {
      if (e.names.insert_or_assign(id, name).second) e.order.push_back(id);
      while (e.order.size() > timings_.max_ended_peers) {
        e.names.erase(e.order.front());
        e.order.pop_front();
      }
    }
  });
}

void QuickShareRecords::forget_ended(std::string_view peer_id) {
  ended_.with([&](Ended& e) {
    auto it = e.names.find(peer_id);
    if (it == e.names.end()) return;
    e.names.erase(it);
    // The queue entry has to go too: a leftover would later evict the peer's newer entry too
    // early.
    e.order.erase(std::remove(e.order.begin(), e.order.end(), peer_id), e.order.end());
  });
}

// Counts lapsed records that have not been pruned yet.
std::size_t QuickShareRecords::size() const {
  return records_.with([](const RecordMap& m) { return m.size(); });
}

}  // namespace qv::quick_share
