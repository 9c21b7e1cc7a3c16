/*
 * Links a sender, which looks like an ordinary listener, to a receiver through one shared state.
 * The sender's callbacks append events and the receiver takes them from the front, either waiting
 * or not. Each end sets a flag when it goes, which tells the other that no more events will come
 * or be read, and the state lives as long as either end holds it.
 */
#include "core/domain/sm/peer_phase_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace qv::sm {

namespace detail {

struct PeerPhaseQueueState {
  // Guards the deque and both flags.
  std::mutex mu;
  std::condition_variable ready;
  std::deque<PeerPhaseEvent> events;
  bool sender_gone = false;
  bool receiver_gone = false;

  void push(PeerPhaseEvent e) {
    {
      std::lock_guard lock(mu);
      // Tested under the lock that close holds while it sets the flag and clears the deque, so no
      // event can slip in afterwards.
      if (receiver_gone) return;
      events.push_back(std::move(e));
    }
    ready.notify_one();
  }
};

}  // namespace detail

namespace {

class QueueSender final : public PeerPhaseListener {
 public:
  explicit QueueSender(std::shared_ptr<detail::PeerPhaseQueueState> state) : state_(std::move(state)) {}
  ~QueueSender() override {
    {
      // Setting the flag under the lock keeps a receiver from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
  }
  void on_peer_transfer_phase(std::string_view peer, std::uint8_t phase, std::uint64_t generation) override {
    state_->push(PeerPhaseEvent{PeerPhaseKind::TransferPhase, phase, generation, std::string(peer)});
  }
  void on_peer_link_state(std::string_view peer, std::uint8_t phase, std::uint64_t generation) override {
    state_->push(PeerPhaseEvent{PeerPhaseKind::LinkState, phase, generation, std::string(peer)});
  }

 private:
  std::shared_ptr<detail::PeerPhaseQueueState> state_;
};

}  // namespace

PeerPhaseReceiver::PeerPhaseReceiver(std::shared_ptr<detail::PeerPhaseQueueState> state) : state_(std::move(state)) {}

PeerPhaseReceiver::~PeerPhaseReceiver() { close(); }

PeerPhaseReceiver& PeerPhaseReceiver::operator=(PeerPhaseReceiver&& other) noexcept {
  if (this != &other) {
    // Must come before the assignment, while state_ still refers to the old queue, or that queue's
    // sender would never learn that its reader is gone.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PeerPhaseReceiver::close() {
  // A moved-from receiver holds no state, so destroying it does not close the queue it gave away.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  state_->events.clear();
}

std::optional<PeerPhaseEvent> PeerPhaseReceiver::receive() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  state_->ready.wait(lock, [&] { return !state_->events.empty() || state_->sender_gone; });
  // Emptiness decides, not sender_gone: if the sender leaves two events behind, two more calls
  // return them and the third answers nullopt.
  if (state_->events.empty()) return std::nullopt;
  PeerPhaseEvent e = std::move(state_->events.front());
  state_->events.pop_front();
  return e;
}

std::optional<PeerPhaseEvent> PeerPhaseReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->events.empty()) return std::nullopt;
  PeerPhaseEvent e = std::move(state_->events.front());
  state_->events.pop_front();
  return e;
}

PeerPhaseQueue make_peer_phase_queue() {
  auto state = std::make_shared<detail::PeerPhaseQueueState>();
  return PeerPhaseQueue{std::make_shared<QueueSender>(state), PeerPhaseReceiver(state)};
}

}  // namespace qv::sm
