// The pair-state engine: keeps the pairings of this device honest while it
// runs. It answers a paired peer's pair-check with a proof, checks the
// answers to its own checks (one every 30 s per peer at most, started after a
// verified BLE reconnect), acts on a peer's verified unpair notice, and keeps
// an outbox of notices for peers that could not be told at once; the outbox
// is flushed around the next BLE reconnect authentication (there is no timer
// of its own). It also holds the unknown-peer strike tracker and the open
// nearby friend asks.
//
// Thread-safe. Four tables, each behind its own lock ("strike tracker lock",
// "friend asks lock", "outbox lock", "heartbeat lock"), each taken briefly and
// never two at once; sends and host calls happen with no lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/domain/pair_state/pair_state_bounds.h"
#include "core/domain/pair_state/pair_state_message.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/platform/clocks.h"
#include "core/services/pair_state/console_line.h"
#include "core/services/pair_state/friend_ask_table.h"
#include "core/services/pair_state/unknown_peer_strikes.h"
#include "core/wires/control/control_message.h"
#include "core/wires/control/peer_tier.h"

namespace qv::pair_state {

inline constexpr std::string_view kPairStateLogTarget = "qv::svc::pair_state";

// What the front end hears of a pairing's state.
enum class PairingState : std::uint8_t { Paired = 0, Unpaired = 1, PairLost = 2 };
// "paired", "unpaired", "pair-lost".
std::string_view pairing_state_text(PairingState s);

// Writes one control line to the peer and completes once it is written.
using SendLine = std::function<boost::asio::awaitable<Status>(wires::ControlMessage)>;

// What the engine asks of the core session. Called with no engine lock held.
class PairStateHost {
 public:
  virtual ~PairStateHost() = default;
  // The pairing key of the peer's record, or none without a record.
  virtual std::optional<crypto::SecretBytes> pairing_key(std::string_view peer) = 0;
  // This device's id (64 lowercase hex digits); none while unprovisioned.
  virtual std::optional<std::string> own_device_id() = 0;
  virtual std::optional<wires::PeerTier> peer_tier(std::string_view peer) = 0;
  // Applies the unpair event to the peer's `peer_transfer` rows.
  virtual std::vector<sm::PeerTransferVerdict> apply_unpair_event(std::string_view peer) = 0;
  // The verified unpair of the peer; true when a pairing record was removed.
  virtual bool unpair_peer(const std::string& peer) = 0;
  virtual void notify_pairing_state(const std::string& peer, PairingState state) = 0;
};

struct HeartbeatEntry {
  std::uint64_t sent_at_ms = 0;  // monotonic
  bool outstanding = false;
  crypto::ByteArray<kPairStateNonceSize> nonce{};
};

struct QueuedNotice {
  PairStateMessage notice;
  std::uint64_t queued_at_ms = 0;  // monotonic
};

class PairStateEngine {
 public:
  PairStateEngine(std::shared_ptr<PairStateHost> host, const Clock& clock, PairStateBounds bounds = {},
                  ConsoleSink console = stderr_console());
  PairStateEngine(const PairStateEngine&) = delete;
  PairStateEngine& operator=(const PairStateEngine&) = delete;

  const PairStateBounds& bounds() const { return bounds_; }
  const Clock& clock() const { return clock_; }
  PairStateHost& host() { return *host_; }
  FriendAskTable& friend_asks() { return friend_asks_; }
  void console(std::string_view line) const { console_(line); }

  // An incoming "pair-state" payload from the peer on `conn`: the reply to
  // write on the same conn (a pair-ack or an "unknown-peer"), if any.
  std::optional<wires::ControlMessage> handle_pair_state_frame(std::string_view conn, const std::string& peer,
                                                               std::string_view payload);

  // The heartbeat step: one pair-check to a paired peer unless one went out
  // less than the floor ago. The send's result is not used.
  boost::asio::awaitable<void> send_pair_check(std::string peer, SendLine send);
  // Sends the peer's live notices oldest first; the first failed send stops
  // the flush (printed once) and leaves the rest queued.
  boost::asio::awaitable<void> flush_pair_state_outbox(std::string peer, SendLine send);
  // The peer has a queued notice younger than the notice lifetime.
  bool has_live_notice(std::string_view peer) const;

  // Queues a notice for the peer: one notice per kind per peer (the earlier
  // one goes), and a new peer beyond the bound evicts another peer's queue.
  void queue_notice(const std::string& peer, PairStateMessage notice);
  // Drops the peer's queued notices.
  void outbox_forget_peer(std::string_view peer);
  // Drops the peer's queue, strikes, heartbeat entry and open friend ask.
  void forget_peer(std::string_view peer);

  // The unknown-peer strikes: the one table the unknown-peer rule counts
  // in, cleared here by a matching pair-ack.
  UnknownPeerStrikes& strikes() { return strikes_; }
  const UnknownPeerStrikes& strikes() const { return strikes_; }
  void clear_strikes(std::string_view peer) { strikes_.clear(peer); }

  // The number of queued notices over all peers younger than the lifetime;
  // also what the gauge "pair_state.outbox_depth" shows.
  std::size_t outbox_depth() const;
  std::vector<QueuedNotice> queued(std::string_view peer) const;
  std::optional<HeartbeatEntry> heartbeat(std::string_view peer) const;
  // Copies for the debug snapshot, in peer order: the strike tracker, and
  // every peer's queue (live or not).
  std::vector<std::pair<std::string, std::uint32_t>> strike_table() const;
  std::vector<std::pair<std::string, std::vector<QueuedNotice>>> outbox_table() const;

 private:
  template <class V>
  using PeerMap = std::map<std::string, V, std::less<>>;
  using Outbox = PeerMap<std::deque<QueuedNotice>>;

  std::uint64_t now() const { return clock_.mono_ms(); }
  bool live(const QueuedNotice& n, std::uint64_t now) const;
  std::size_t count_live(const Outbox& outbox, std::uint64_t now) const;
  void refresh_gauge();
  void on_pair_ack(const std::string& peer, const PairStateMessage& m);
  void on_unpair(const std::string& peer, const PairStateMessage& m);

  std::shared_ptr<PairStateHost> host_;
  const Clock& clock_;
  const PairStateBounds bounds_;
  ConsoleSink console_;

  UnknownPeerStrikes strikes_;
  FriendAskTable friend_asks_;
  NamedMutex<Outbox> outbox_{"outbox lock"};
  NamedMutex<PeerMap<HeartbeatEntry>> heartbeat_{"heartbeat lock"};
};

// The "pair-state" control message of a notice.
wires::ControlMessage encode_pair_state_cbor(const PairStateMessage& m);

}  // namespace qv::pair_state
