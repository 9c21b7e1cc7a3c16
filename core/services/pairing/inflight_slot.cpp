/*
 * Ends a pairing when its serving task lets go of it: the entry leaves the registry, the cancel
 * flag is set, and an unfinished engine is failed.
 */
#include "core/services/pairing/inflight_slot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qv::pairing {

PairingError pairing_abandoned_error() {
  return PairingError{PairingErrorKind::Transport, "nearby pairing: its connection was given up before it finished"};
}

InflightSlot::~InflightSlot() {
  // Only this pairing's own entry: a later pairing may reuse the id once
  // this one is gone.
  if (state_->inflight_record_for(pairing_id_) == entry_) (void)state_->pairing_inflight_remove(pairing_id_);
  entry_->cancel->store(true);
  std::shared_ptr<SharedEngine> session = entry_->session;
  if (!session) return;
  if (auto guard = session->lock.try_lock()) {
    if (!session->engine.is_final()) session->engine.fail(pairing_abandoned_error());
    return;
  }
  // A destructor cannot wait for the lock, so a detached task does; it owns the session, since
  // this slot is gone by then, and checks is_final again because the lock's holder may have
  // finished the engine.
  boost::asio::co_spawn(
      ex_,
      [](std::shared_ptr<SharedEngine> s) -> boost::asio::awaitable<void> {
        auto guard = co_await s->lock.lock();
        if (!s->engine.is_final()) s->engine.fail(pairing_abandoned_error());
      }(std::move(session)),
      boost::asio::detached);
}

}  // namespace qv::pairing
