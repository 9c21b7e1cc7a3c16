// The open nearby friend asks, per peer device: the ask this device sent (the
// peer's BLE binding token then and when it went out) and the ask the peer
// sent (its account, handle and when it came). An answer matches an outgoing
// ask only while that ask is young; an entry whose asks are all old or absent
// is pruned whenever an ask is recorded or matched.
//
// Thread-safe: one lock, "friend asks lock", held briefly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/named_mutex.h"
#include "core/domain/pair_state/pair_state_bounds.h"
#include "core/platform/clocks.h"

namespace qv::pair_state {

using BindingToken = crypto::ByteArray<16>;

// The token of one outgoing ask: the monotonic instant it was recorded and
// its number, so two asks in the same millisecond still differ. A newer ask
// to the same device carries a new token.
struct AskToken {
  std::uint64_t at_ms = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const AskToken&, const AskToken&) = default;
};

struct IncomingAsk {
  BindingToken token{};  // the binding of the link it came over
  std::string account_id;
  std::string handle;
  std::uint64_t at_ms = 0;  // monotonic
};

class FriendAskTable {
 public:
  FriendAskTable(const Clock& clock, const PairStateBounds& bounds) : clock_(clock), bounds_(bounds) {}

  AskToken record_outgoing(const std::string& peer, const BindingToken& token);
  // Clears the peer's outgoing ask when it is still the one of `ask`: true
  // for whichever of an answer, a withdrawal and the expiry comes first.
  bool friend_ask_answer(std::string_view peer, const AskToken& ask);
  // How long an outgoing ask waits for its answer.
  std::uint64_t answer_window_ms() const { return bounds_.ask_answer_ms; }
  // True (and the outgoing ask cleared) when the peer has an outgoing ask
  // made under `token` that is younger than the answer window.
  bool match_outgoing(std::string_view peer, const BindingToken& token);
  void record_incoming(const std::string& peer, const BindingToken& token, std::string account_id, std::string handle);
  // A copy of the peer's incoming ask while it may still be answered: it came
  // over the binding `token` and arrived less than the answer window ago (an
  // arrival later than now counts). It stays open.
  std::optional<IncomingAsk> open_incoming(std::string_view peer, const BindingToken& token) const;
  // Clears the peer's incoming ask (the user has answered it).
  void clear_incoming(std::string_view peer);
  void forget(std::string_view peer);
  // Empties the table: the account the asks were made under is gone.
  void clear();
  std::size_t size() const;

 private:
  struct OutgoingAsk {
    BindingToken token{};
    std::uint64_t sent_at_ms = 0;
    std::uint64_t seq = 0;
  };
  struct Entry {
    std::optional<OutgoingAsk> outgoing;
    std::optional<IncomingAsk> incoming;
  };
  using Table = std::map<std::string, Entry, std::less<>>;
  void prune(Table& t, std::uint64_t now) const;

  const Clock& clock_;
  const PairStateBounds& bounds_;
  NamedMutex<Table> table_{"friend asks lock"};
  std::uint64_t next_seq_ = 0;  // under "friend asks lock"
};

}  // namespace qv::pair_state
