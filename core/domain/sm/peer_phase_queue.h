// The unbounded first-in-first-out queue between the peer-phase slot and the
// shell's listener, so a slow front end never holds up a table.
//
//   auto [sender, receiver] = make_peer_phase_queue();
//   set_peer_phase_listener(sender);            // tables now push into the queue
//   while (auto e = receiver.receive()) deliver_peer_phase(*e, shell_listener);
//
// The sender is a PeerPhaseListener whose operations only append (they never
// wait for the consumer). Once the receiver is gone, further events are
// dropped. Once every copy of the sender is gone (for example because a newer
// listener replaced it in the slot), receive() drains what is left and then
// answers nullopt, which ends the consumer's loop.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/domain/sm/peer_phase.h"

namespace qv::sm {

namespace detail {
struct PeerPhaseQueueState;
}

class PeerPhaseReceiver {
 public:
  explicit PeerPhaseReceiver(std::shared_ptr<detail::PeerPhaseQueueState> state);
  ~PeerPhaseReceiver();
  PeerPhaseReceiver(PeerPhaseReceiver&&) noexcept = default;
  PeerPhaseReceiver& operator=(PeerPhaseReceiver&&) noexcept;
  PeerPhaseReceiver(const PeerPhaseReceiver&) = delete;
  PeerPhaseReceiver& operator=(const PeerPhaseReceiver&) = delete;

  // The oldest queued event; blocks while the queue is empty and a sender
  // lives. nullopt once the queue is empty and no sender is left.
  std::optional<PeerPhaseEvent> receive();
  // The oldest queued event, or nullopt at once when none is queued.
  std::optional<PeerPhaseEvent> try_receive();

 private:
  void close();
  std::shared_ptr<detail::PeerPhaseQueueState> state_;
};

struct PeerPhaseQueue {
  std::shared_ptr<PeerPhaseListener> sender;
  PeerPhaseReceiver receiver;
};

PeerPhaseQueue make_peer_phase_queue();

}  // namespace qv::sm
