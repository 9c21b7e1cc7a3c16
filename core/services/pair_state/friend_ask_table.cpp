/*
 * Holds at most one outgoing and one incoming ask per peer in a map behind one lock. An outgoing
 * ask is used up by whoever clears it first, through a matching answer or through its token, so
 * later claims fail. An incoming ask can be read repeatedly until it is cleared, replaced or
 * pruned, or its window closes. The clock is read before the lock is taken, so a stored instant
 * may be slightly later than a caller's now.
 */
#include "core/services/pair_state/friend_ask_table.h"

namespace qv::pair_state {

void FriendAskTable::prune(Table& t, std::uint64_t now) const {
  // Capping `at` to now gives a later instant age 0 instead of a wrapped, huge one: with now 100,
  // an ask at 40 has age 60 and one at 130 has age 0.
  const auto old = [&](std::uint64_t at) { return now - std::min(now, at) >= bounds_.ask_prune_ms; };
  std::erase_if(t, [&](const auto& kv) {
    const Entry& e = kv.second;
    // An entry goes only when both halves are absent or old, so a young ask keeps an old one
    // beside it in the table.
    return (!e.outgoing || old(e.outgoing->sent_at_ms)) && (!e.incoming || old(e.incoming->at_ms));
  });
}

AskToken FriendAskTable::record_outgoing(const std::string& peer, const BindingToken& token) {
  const std::uint64_t now = clock_.mono_ms();
  return table_.with([&](Table& t) {
    // Numbers start at 1 and clear() does not reset them, so a token from before a clear cannot
    // claim an ask recorded after it.
    const std::uint64_t seq = ++next_seq_;
    t[peer].outgoing = OutgoingAsk{token, now, seq};
    prune(t, now);
    return AskToken{now, seq};
  });
}

bool FriendAskTable::friend_ask_answer(std::string_view peer, const AskToken& ask) {
  return table_.with([&](Table& t) {
    auto it = t.find(peer);
    if (it == t.end() || !it->second.outgoing) return false;
    const OutgoingAsk& out = *it->second.outgoing;
    if (AskToken{out.sent_at_ms, out.seq} != ask) return false;
    it->second.outgoing.reset();
    return true;
  });
}

bool FriendAskTable::match_outgoing(std::string_view peer, const BindingToken& token) {
  const std::uint64_t now = clock_.mono_ms();
  return table_.with([&](Table& t) {
    bool matched = false;
    if (auto it = t.find(peer); it != t.end() && it->second.outgoing) {
      const OutgoingAsk& out = *it->second.outgoing;
      // The bound is exclusive: with a window of 1000 ms, age 999 matches and age 1000 does not. A
      // failed match does not use up the ask.
      if (out.token == token && now - std::min(now, out.sent_at_ms) < bounds_.ask_answer_ms) {
        it->second.outgoing.reset();
        matched = true;
      }
    }
    // Runs after the match, so an entry that the match has just emptied is removed at once.
    prune(t, now);
    return matched;
  });
}

void FriendAskTable::record_incoming(const std::string& peer, const BindingToken& token, std::string account_id,
                                     std::string handle) {
  const std::uint64_t now = clock_.mono_ms();
  table_.with([&](Table& t) {
    t[peer].incoming = IncomingAsk{token, std::move(account_id), std::move(handle), now};
    prune(t, now);
  });
}

std::optional<IncomingAsk> FriendAskTable::open_incoming(std::string_view peer, const BindingToken& token) const {
  const std::uint64_t now = clock_.mono_ms();
  return table_.with([&](const Table& t) -> std::optional<IncomingAsk> {
    auto it = t.find(peer);
    if (it == t.end() || !it->second.incoming) return std::nullopt;
    const IncomingAsk& in = *it->second.incoming;
    // Uses the same exclusive bound as match_outgoing. An expired ask is only hidden here, as this
    // const method does not prune.
    if (in.token != token || now - std::min(now, in.at_ms) >= bounds_.ask_answer_ms) return std::nullopt;
    return in;
  });
}

void FriendAskTable::clear_incoming(std::string_view peer) {
  table_.with([&](Table& t) {
    auto it = t.find(peer);
    if (it == t.end()) return;
    it->second.incoming.reset();
    // An outgoing ask to the same peer keeps the entry, because it may still be waiting for its
    // answer.
    if (!it->second.outgoing) t.erase(it);
  });
}

void FriendAskTable::forget(std::string_view peer) {
  table_.with([&](Table& t) {
    if (auto it = t.find(peer); it != t.end()) t.erase(it);
  });
}

void FriendAskTable::clear() {
  table_.with([](Table& t) { t.clear(); });
}

std::size_t FriendAskTable::size() const {
  return table_.with([](const Table& t) { return t.size(); });
}

}  // namespace qv::pair_state
