/*
 * Answers and checks the pair-state messages exchanged with paired peers, and keeps what it knows
 * of each peer: the last check sent, strikes, notices waiting to be delivered and friend asks.
 * send_pair_check() records a nonce, and an ack counts only if its proof covers that nonce.
 * Notices enter through queue_notice() and leave when flush_pair_state_outbox() has sent them. A
 * verified unpair ends in forget_peer(), which clears these stores for the peer. The heartbeat and
 * outbox maps are reached through with(), and no such call spans a co_await.
 */
#include "core/services/pair_state/pair_state_engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/pair_state/pair_state_codec.h"
#include "core/domain/pair_state/pair_state_proof.h"
#include "core/obs/log.h"
#include "core/obs/metrics.h"

namespace qv::pair_state {
namespace detail_pair_state_engine {

std::string cut16(std::string_view id) { return std::string(id.substr(0, 16)); }

}  // namespace detail_pair_state_engine

using namespace detail_pair_state_engine;

std::string_view pairing_state_text(PairingState s) {
  switch (s) {
    case PairingState::Paired: return "paired";
    case PairingState::Unpaired: return "unpaired";
    case PairingState::PairLost: return "pair-lost";
  }
  // Reached only by a value outside the enumerators, which is then reported as unpaired.
  return "unpaired";
}

wires::ControlMessage encode_pair_state_cbor(const PairStateMessage& m) {
  return wires::PairState{wires::PairStateFrame{encode_pair_state_hex(m)}};
}

// friend_asks_ is built from clock_ and bounds_, so those members must be declared before it. An
// empty console falls back to stderr_console().
PairStateEngine::PairStateEngine(std::shared_ptr<PairStateHost> host, const Clock& clock, PairStateBounds bounds,
                                 ConsoleSink console)
    : host_(std::move(host)),
      clock_(clock),
      bounds_(bounds),
      console_(console ? std::move(console) : stderr_console()),
      friend_asks_(clock_, bounds_) {}

// Returns the message to send back, or nothing if the frame needs no reply. A malformed payload is
// logged and dropped.
std::optional<wires::ControlMessage> PairStateEngine::handle_pair_state_frame(std::string_view conn,
                                                                              const std::string& peer,
                                                                              std::string_view payload) {
  auto m = decode_pair_state_payload(payload);
  if (!m) {
    console(fmt::format("{}dropping malformed pair-state carrier on conn {}", kPairStatePrefix, conn));
    return std::nullopt;
  }
  switch (m->kind) {
    case PairStateKind::PairCheck: {
      auto key = host_->pairing_key(peer);
      auto own = host_->own_device_id();
      // A missing pairing key and a missing device id of our own give the same reply, since no
      // proof can be made without both.
      if (!key || !own) return wires::ControlMessage(wires::UnknownPeer{""});
      // The sender's id comes first, so this side passes its own id and then the peer's;
      // on_pair_ack() checks with the peer's id first. Swapping them on one side would make acks
      // fail.
      const auto proof = pair_state_proof(key->key(), PairStateKind::PairAck, *own, peer, m->nonce);
      return encode_pair_state_cbor(PairStateMessage::ack(proof));
    }
    case PairStateKind::PairAck:
      on_pair_ack(peer, *m);
      return std::nullopt;
    case PairStateKind::Unpair:
      on_unpair(peer, *m);
      return std::nullopt;
  }
  return std::nullopt;
}

void PairStateEngine::on_pair_ack(const std::string& peer, const PairStateMessage& m) {
  auto key = host_->pairing_key(peer);
  auto own = host_->own_device_id();
  auto entry = heartbeat(peer);
  // The nonce comes from our stored check, not from the message. Once outstanding is cleared, a
  // repeat of the same ack is ignored.
  const bool counts = entry && entry->outstanding && key && own &&
                      verify_pair_state_proof(key->key(), PairStateKind::PairAck, peer, *own, entry->nonce, m.proof);
  if (!counts) {
    console(fmt::format("{}ignoring pair-ack from {} (no matching outstanding check or proof failed)",
                        kPairStatePrefix, cut16(peer)));
    return;
  }
  heartbeat_.with([&](auto& t) {
    // Only the check this ack answered: a newer check keeps its own flag.
    if (auto it = t.find(peer); it != t.end() && it->second.nonce == entry->nonce) it->second.outstanding = false;
  });
  clear_strikes(peer);
}

void PairStateEngine::on_unpair(const std::string& peer, const PairStateMessage& m) {
  auto key = host_->pairing_key(peer);
  if (!key) {
    console(fmt::format("{}unpair from {} with no local record — ignoring", kPairStatePrefix, cut16(peer)));
    return;
  }
  auto own = host_->own_device_id();
  if (!own || !verify_pair_state_proof(key->key(), PairStateKind::Unpair, peer, *own, m.nonce, m.proof)) {
    console(fmt::format("{}IGNORING unpair from {} — proof did not verify (not key holder; no downgrade)",
                        kPairStatePrefix, cut16(peer)));
    return;
  }
  // A running transfer postpones the unpair: the function returns before the record, queue or
  // strikes are touched.
  if (sm::transfer_still_running(host_->apply_unpair_event(peer))) {
    log::warn(kPairStateLogTarget, "verified unpair DEFERRED: a transfer with this peer is running",
              {{"peer", cut16(peer)}});
    return;
  }
  // Listeners are told only if unpair_peer() reports success, but the peer's state here is dropped
  // either way.
  if (host_->unpair_peer(peer)) host_->notify_pairing_state(peer, PairingState::Unpaired);
  forget_peer(peer);
  console(fmt::format("{}verified unpair from {} — downgraded", kPairStatePrefix, cut16(peer)));
}

// The arguments are taken by value because a coroutine can still be suspended after the caller's
// own strings are gone.
boost::asio::awaitable<void> PairStateEngine::send_pair_check(std::string peer, SendLine send) {
  if (host_->peer_tier(peer) != wires::PeerTier::Paired) co_return;
  const std::uint64_t t = now();
  const bool too_soon = heartbeat_.with([&](const auto& h) {
    auto it = h.find(peer);
    // min() keeps the unsigned subtraction from wrapping if the stored time is ahead: with t 100
    // and sent_at_ms 150 the age is 0, not a huge number.
    return it != h.end() && t - std::min(t, it->second.sent_at_ms) < bounds_.check_floor_ms;
  });
  if (too_soon) co_return;
  const auto nonce = pair_state_nonce();
  // Stored before the send so that a quick ack finds its nonce. A failed send leaves the entry, so
  // the floor applies to the next attempt as well.
  heartbeat_.with([&](auto& h) {
    // A new peer arriving at the limit displaces the entry at begin(), whatever its age; a known
    // peer is updated without eviction.
    if (h.size() >= bounds_.max_peers && !h.contains(peer) && !h.empty()) h.erase(h.begin());
    h.insert_or_assign(peer, HeartbeatEntry{t, true, nonce});
  });
  (void)co_await send(encode_pair_state_cbor(PairStateMessage::check(nonce)));
}

// A notice whose age equals the lifetime is already dead. One queued at a time ahead of t counts
// as age 0.
bool PairStateEngine::live(const QueuedNotice& n, std::uint64_t t) const {
  return t - std::min(t, n.queued_at_ms) < bounds_.notice_lifetime_ms;
}

std::size_t PairStateEngine::count_live(const Outbox& outbox, std::uint64_t t) const {
  std::size_t n = 0;
  for (const auto& [peer, q] : outbox) n += std::ranges::count_if(q, [&](const QueuedNotice& x) { return live(x, t); });
  return n;
}

// A notice that merely ages out lowers outbox_depth() at once, but the gauge not until the next
// refresh.
void PairStateEngine::refresh_gauge() {
  obs::outbox_depth_gauge()->store(static_cast<std::int64_t>(outbox_depth()), std::memory_order_relaxed);
}

std::size_t PairStateEngine::outbox_depth() const {
  const std::uint64_t t = now();
  return outbox_.with([&](const Outbox& o) { return count_live(o, t); });
}

std::vector<std::pair<std::string, std::uint32_t>> PairStateEngine::strike_table() const { return strikes_.table(); }

// Includes expired notices that no flush has removed yet, so its total can exceed outbox_depth().
std::vector<std::pair<std::string, std::vector<QueuedNotice>>> PairStateEngine::outbox_table() const {
  return outbox_.with([](const Outbox& o) {
    std::vector<std::pair<std::string, std::vector<QueuedNotice>>> out;
    for (const auto& [peer, q] : o) out.emplace_back(peer, std::vector<QueuedNotice>(q.begin(), q.end()));
    return out;
  });
}

bool PairStateEngine::has_live_notice(std::string_view peer) const {
  const std::uint64_t t = now();
  return outbox_.with([&](const Outbox& o) {
    auto it = o.find(peer);
    return it != o.end() && std::ranges::any_of(it->second, [&](const QueuedNotice& n) { return live(n, t); });
  });
}

boost::asio::awaitable<void> PairStateEngine::flush_pair_state_outbox(std::string peer, SendLine send) {
  const std::uint64_t t = now();
  // Works on copies so that the outbox is not held while a send is suspended. Expired notices are
  // removed here, and a peer left with none loses its entry.
  std::vector<PairStateMessage> copies = outbox_.with([&](Outbox& o) {
    std::vector<PairStateMessage> out;
    auto it = o.find(peer);
    if (it == o.end()) return out;
    std::erase_if(it->second, [&](const QueuedNotice& n) { return !live(n, t); });
    for (const auto& n : it->second) out.push_back(n.notice);
    if (it->second.empty()) o.erase(it);
    return out;
  });
  for (const auto& notice : copies) {
    Status sent = co_await send(encode_pair_state_cbor(notice));
    if (!sent) {
      console(fmt::format("{}outbox flush to {} deferred: {}", kPairStatePrefix, cut16(peer), sent.error().text));
      // Stops at the first failure, so this notice and those after it stay queued for a later
      // flush.
      break;
    }
    outbox_.with([&](Outbox& o) {
      // Looked up afresh because the peer may have been forgotten or evicted during the send.
      auto it = o.find(peer);
      if (it == o.end()) return;
      std::erase_if(it->second, [&](const QueuedNotice& n) { return n.notice.kind == notice.kind; });
      if (it->second.empty()) o.erase(it);
    });
  }
  refresh_gauge();
}

void PairStateEngine::queue_notice(const std::string& peer, PairStateMessage notice) {
  const std::uint64_t t = now();
  outbox_.with([&](Outbox& o) {
    // Eviction at the limit discards all the notices of the peer at begin().
    if (o.size() >= bounds_.max_peers && !o.contains(peer) && !o.empty()) o.erase(o.begin());
    auto& q = o[peer];
    // At most one notice of a kind waits per peer: a newer one replaces the older and goes to the
    // back.
    std::erase_if(q, [&](const QueuedNotice& n) { return n.notice.kind == notice.kind; });
    q.push_back(QueuedNotice{std::move(notice), t});
  });
  // Called after with() has returned, because outbox_depth() enters the outbox again.
  refresh_gauge();
}

void PairStateEngine::outbox_forget_peer(std::string_view peer) {
  outbox_.with([&](Outbox& o) {
    if (auto it = o.find(peer); it != o.end()) o.erase(it);
  });
  refresh_gauge();
}

// Also drops notices still waiting for this peer, so one that must reach it has to be queued after
// this call.
void PairStateEngine::forget_peer(std::string_view peer) {
  outbox_forget_peer(peer);
  clear_strikes(peer);
  heartbeat_.with([&](auto& h) {
    if (auto it = h.find(peer); it != h.end()) h.erase(it);
  });
  friend_asks_.forget(peer);
}

std::vector<QueuedNotice> PairStateEngine::queued(std::string_view peer) const {
  return outbox_.with([&](const Outbox& o) {
    auto it = o.find(peer);
    return it == o.end() ? std::vector<QueuedNotice>{} : std::vector<QueuedNotice>(it->second.begin(), it->second.end());
  });
}

// Returns a copy, so the entry may have changed by the time the caller acts; on_pair_ack()
// compares the nonce again for this reason.
std::optional<HeartbeatEntry> PairStateEngine::heartbeat(std::string_view peer) const {
  return heartbeat_.with([&](const auto& h) -> std::optional<HeartbeatEntry> {
    auto it = h.find(peer);
    if (it == h.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace qv::pair_state
