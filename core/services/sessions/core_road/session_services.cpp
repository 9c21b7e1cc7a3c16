/*
 * Builds the session services of a core on first use, keeps them in the core's own slot, and
 * offers free functions that reach them through session_services. The constructor wires the send
 * side with callbacks that look the core up weakly at each call. Receivers are listed weakly too,
 * and both adding and listing them first clear out the expired entries.
 */
#include "core/services/sessions/core_road/session_services.h"

#include <algorithm>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/identity/key_id.h"
#include "core/platform/posix/posix_file_access.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/services/sessions/core_road/live_pairing.h"
#include "core/services/nearby/nearby_host.h"
#include "core/session/transfer_history.h"

namespace qv::sessions {
namespace detail_session_services {

// Whether `peer` is one of this account's devices, by the core's roster.
bool peer_in_roster(session::CoreSession& core, const std::string& peer) {
  // A core without a roster has no known own devices, so the answer is false. The search runs over
  // a snapshot.
  auto roster = core.roster();
  if (!roster) return false;
  const auto contents = roster->snapshot();
  return std::any_of(contents.entries.begin(), contents.entries.end(),
                     [&](const auto& entry) { return entry.first == peer; });
}

// Pruning and fn run under one hold of the list's lock, so no other user of the lock can change
// the list between them.
template <class F>
void prune_then(NamedMutex<std::vector<std::weak_ptr<ReceiverContext>>>& list, F&& fn) {
  list.with([&](std::vector<std::weak_ptr<ReceiverContext>>& entries) {
    std::erase_if(entries, [](const std::weak_ptr<ReceiverContext>& w) { return w.expired(); });
    fn(entries);
  });
}

}  // namespace detail_session_services

SessionServices::SessionServices(session::CoreSession& core) : consents_(core.session_timeouts()) {
  // The core must already be owned by a shared_ptr here; otherwise this pointer is empty and the
  // callbacks below act as if the core were gone. A strong pointer would form a cycle, as the
  // core's slot owns this object.
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  send_.timeouts = core.session_timeouts();
  send_.runtime = core.runtime();
  send_.transports = core.transport_provider();
  send_.clock = &core.clock();
  // Takes the transport provider from send_, so it has to follow that assignment.
  send_.observer = std::make_shared<CoreTransferObserver>(send_.transports);
  send_.files = std::make_shared<platform::PosixFileAccess>();
  // A plain pointer to a sibling member; it stays valid because this class cannot be copied and
  // guidance_ is declared before send_, so it is destroyed after it.
  send_.guidance = &guidance_;
  send_.peer_transfer = std::make_shared<sm::PeerTransferTable>(
      core.clock(), sm::PeerTransferBounds{.consent_card_expiry_ms = core.session_timeouts().consent_ttl.count()});
  // A core that is gone counts as closing, so the missing core gives true here but false in
  // own_or_paired below.
  send_.core_closing = [weak] {
    auto c = weak.lock();
    return !c || c->stopping();
  };
  send_.record_history = [weak](const session::SendHistoryArgs& args) {
    if (auto c = weak.lock()) session::record_send_history(*c, args);
  };
  // A send to one of this account's devices or to a paired one stays parked
  // past a stranger's hour.
  send_.own_or_paired = [weak](const std::string& peer) {
    auto c = weak.lock();
    if (!c) return false;
    // The roster is asked first; the nearby host is fetched only for a peer that is not in it.
    if (detail_session_services::peer_in_roster(*c, peer)) return true;
    auto host = nearby::core_nearby_host(c);
    return host && has_live_pairing(*host, peer);
  };
}

std::shared_ptr<SessionServices> session_services(session::CoreSession& core) {
  // The check and the creation share one hold of the slot, so two first callers at once get the
  // same object. The constructor runs inside that hold.
  return core.session_services_slot().with([&](std::shared_ptr<SessionServices>& s) {
    if (!s) s = std::make_shared<SessionServices>(core);
    return s;
  });
}

void register_incoming_nearby_listener(session::CoreSession& core, std::shared_ptr<IncomingNearbyListener> listener) {
  // The swap leaves the old listener in the parameter, so this reference to it is dropped after
  // the lock is released.
  session_services(core)->incoming_nearby_listener().with(
      [&](std::shared_ptr<IncomingNearbyListener>& held) { std::swap(held, listener); });
}

void register_receiver(session::CoreSession& core, const std::shared_ptr<ReceiverContext>& receiver) {
  // The list keeps only a weak entry, so the caller must hold the receiver for as long as it
  // should count as live.
  detail_session_services::prune_then(session_services(core)->receivers(),
                                      [&](auto& entries) { entries.push_back(receiver); });
}

std::vector<std::shared_ptr<ReceiverContext>> snapshot_receivers(session::CoreSession& core) {
  std::vector<std::shared_ptr<ReceiverContext>> live;
  detail_session_services::prune_then(session_services(core)->receivers(), [&](auto& entries) {
    for (const auto& w : entries) {
      // A receiver can still die between the pruning and this lock, so the result is checked
      // again. The strong pointers then keep the receivers alive for the caller outside the lock.
      if (auto r = w.lock()) live.push_back(std::move(r));
    }
  });
  return live;
}

std::shared_ptr<AdmissionContext> running_admission(session::CoreSession& core) {
  for (const auto& rx : snapshot_receivers(core)) {
    // A live receiver without an admission is passed over: if only the second of two has one, the
    // second's is returned.
    if (rx && rx->admission) return rx->admission;
  }
  return nullptr;
}

std::optional<ReceiverIdentity> receiver_identity(session::CoreSession& core) {
  auto identity = current_session_identity(core.identity_context());
  if (!identity) return std::nullopt;
  auto pairing = session_services(core)->pairing();
  // The id is taken from the identity before it is moved into the result below. When no identity
  // was found, the pairing service is left as it was.
  pairing->set_local_device_id(identity::key_id_hex(identity->device_public));
  pairing->reset_unpair_guard();
  return ReceiverIdentity{std::move(*identity), std::move(pairing)};
}

}  // namespace qv::sessions
