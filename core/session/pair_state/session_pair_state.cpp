/*
 * Makes the session's pair-state services and runs their traffic over the BLE link.
 * session_pair_state builds one bundle per session and keeps it in the session's slot, and the
 * entry points fetch it from there. Lines go out through conn_send, which looks up the connection
 * and the peer's seal context at the moment of sending. Checks, replies and outbox flushes run as
 * tracked tasks on the session's runtime. An unpair goes through the unpair service, which reaches
 * the link and the device rows through SessionUnpairLink, and sign-out repeats it for each pairing
 * record.
 */
#include "core/session/pair_state/session_pair_state.h"

#include "core/domain/crypto/hex.h"
#include "core/identity/key_id.h"
#include "core/identity/views/device_views.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/session_friend_ask.h"
#include "core/session/quick_share/session_quick_share_records.h"
#include "core/session/introspect/introspect_providers.h"
#include "core/session/session_hooks.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/wires/control/control_codec.h"

namespace qv::pair_state {
namespace detail_session_pair_state {

// After the enrollment's own teardown steps, before the identity goes.
constexpr int kSignOutUnpairStep = 4;

// The unpair's view of the session's BLE link and device rows; a missing
// link or routing makes its steps no-ops.
class SessionUnpairLink final : public unpair::UnpairLinkPort {
 public:
  explicit SessionUnpairLink(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  std::optional<std::string> lookup_ble_handle(std::string_view device_id) override {
    auto link = link_();
    return link ? link->lookup_ble_handle(device_id) : std::nullopt;
  }
  Status write_line(std::string_view handle, std::string_view line) override {
    auto link = link_();
    auto raw = link ? link->ble_raw_conn_for(handle) : nullptr;
    // A missing link and a missing connection give the same Transport error, so the caller learns
    // that the line was not written.
    if (!raw) return fail(ErrorKind::Transport, "no live BLE connection to the peer");
    return link->write_line(*raw, line);
  }
  void reconnect_peer_remove(std::string_view device_id) override {
    if (auto link = link_()) link->reconnect_peer_remove(device_id);
  }
  void cancel_post_pairing(std::string_view handle) override {
    if (auto link = link_()) (void)link->cancel_post_pairing(handle);
  }
  void teardown_ble_control_wire(std::string_view handle) override {
    if (auto link = link_()) link->teardown_ble_control_wire(handle, false);
  }
  void unpair_unified_rows(std::string_view device_id) override {
    auto core = core_.lock();
    if (!core) return;
    // Uses the routing only if it already exists; an unpair does not create one just to remove
    // rows from it.
    if (auto routing = nearby::session_nearby_routing_if_made(*core)) routing->registry().unpair(device_id);
  }

 private:
  // Looked up for each call instead of being stored, so a step that runs after the session has
  // gone finds no link.
  std::shared_ptr<ble::BleLink> link_() const {
    auto core = core_.lock();
    return core ? ble::session_ble_link(*core) : nullptr;
  }
  std::weak_ptr<session::CoreSession> core_;
};

// Reads the identity on each call and gives nullopt when it can't be read. The id is the hex key
// id of the same public key that is returned beside it.
std::optional<unpair::LocalDevice> local_of(session::CoreSession& core) {
  auto id = identity::local_device_identity(core.identity_context());
  if (!id) return std::nullopt;
  return unpair::LocalDevice{identity::key_id_hex(id->device_public), id->device_public};
}

// Writes each line on the conn, sealed with the peer's current context when
// one exists.
SendLine conn_send(std::weak_ptr<session::CoreSession> weak, std::string conn, std::string peer) {
  // The coroutine reads its captures from this closure, so the SendLine must outlive the awaitable
  // it returns. The session is locked when the send runs, not when the closure is made, so a send
  // that starts after the session has gone ends in an Internal error.
  return [weak, conn, peer](wires::ControlMessage m) -> boost::asio::awaitable<Status> {
    auto core = weak.lock();
    if (!core) co_return fail(ErrorKind::Internal, "core session dropped");
    auto services = session_pair_state(*core);
    auto link = ble::session_ble_link(*core);
    auto raw = link ? link->ble_raw_conn_for(conn) : nullptr;
    if (!services || !raw) co_return fail(ErrorKind::Transport, "no live BLE connection to the peer");
    auto local = local_of(*core);
    if (local) {
      if (auto ctx = (*services)->control->current_control_seal_context(peer, local->device_pub)) {
        auto sealed = control::seal_control_message(**ctx, m);
        // Once a context exists, a sealing failure ends the send; the message does not fall back
        // to going out unsealed.
        if (!sealed) co_return std::unexpected(sealed.error());
        // Replaces the plain message, so both cases share the encoding below.
        m = std::move(*sealed);
      }
    }
    auto line = wires::encode_control_line(m);
    if (!line) co_return std::unexpected(line.error());
    co_return link->write_line(*raw, *line);
  };
}

introspect::OutboxNoticeKind notice_kind(PairStateKind k) {
  switch (k) {
    case PairStateKind::Unpair: return introspect::OutboxNoticeKind::Unpair;
    case PairStateKind::PairCheck: return introspect::OutboxNoticeKind::PairCheck;
    case PairStateKind::PairAck: return introspect::OutboxNoticeKind::PairAck;
  }
  // Reached only by a value outside the three kinds above.
  return introspect::OutboxNoticeKind::Unpair;
}

// The snapshot's "pair_state" and "control_seal" sections read the services
// (held weakly: a provider may run once more after the services went).
void register_introspect_providers(session::CoreSession& core, const std::shared_ptr<unpair::PairStateServices>& s) {
  std::weak_ptr<unpair::PairStateServices> weak = s;
  core.introspect_providers().pair_state.set([weak](std::uint64_t now) {
    introspect::PairStateRead r;
    auto services = weak.lock();
    if (!services) return r;
    for (auto& [peer, n] : services->engine->strike_table()) r.strikes.push_back({peer, n});
    // Set before the loop below, which passes it to the liveness test.
    r.outbox_entry_lifetime_ms = services->engine->bounds().notice_lifetime_ms;
    for (auto& [peer, queue] : services->engine->outbox_table()) {
      introspect::OutboxPeerRead p{peer, {}};
      for (const auto& n : queue) {
        p.notices.push_back({notice_kind(n.notice.kind), n.queued_at_ms});
        // Each queued notice is listed, but only live ones are counted: two notices of which one
        // has expired give two entries and add one to pending_signals.
        if (introspect::outbox_notice_live(p.notices.back(), now, r.outbox_entry_lifetime_ms)) ++r.pending_signals;
      }
      r.outbox.push_back(std::move(p));
    }
    return r;
  });
  core.introspect_providers().control_seal.set([weak] {
    introspect::ControlSealRead r;
    auto services = weak.lock();
    if (!services) return r;
    for (auto& [peer, salt] : services->control->salts_table()) r.seal_salts.push_back({peer, std::move(salt)});
    for (auto& [peer, salt, ctx] : services->control->contexts_table()) {
      // The counters are read when the snapshot is taken; a context that has sealed nothing yet
      // shows a send counter of 0.
      introspect::SealSessionCounters counters{ctx->send_counter(), control_seal::seal_window_high_water(*ctx)};
      r.peer_sessions.push_back({peer, std::move(salt), counters});
    }
    return r;
  });
}

}  // namespace detail_session_pair_state

using namespace detail_session_pair_state;

Result<std::shared_ptr<unpair::PairStateServices>> session_pair_state(session::CoreSession& core,
                                                                      PairStateBounds bounds, ConsoleSink console) {
  // Copies the pointer out of the slot, so later calls return here and their bounds and console go
  // unused.
  if (auto made = core.pair_state_slot().with([](const auto& s) { return s; })) return made;
  auto pairing = pairing::session_nearby_pairing(core);
  // Nothing has been stored at this point, so a later call can try again once pairing can be made.
  if (!pairing) return std::unexpected(pairing.error());
  // The session's slot owns the services, so a strong pointer back to the session in their
  // dependencies would form a cycle and neither would be freed.
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  unpair::PairStateServicesDeps deps;
  deps.pairing = (*pairing)->state();
  deps.transfers = sessions::session_services(core)->peer_transfer();
  deps.link = std::make_shared<SessionUnpairLink>(weak);
  // A callback instead of a value: the identity is read each time it is asked for, and is nullopt
  // after the session has gone.
  deps.local = [weak]() -> std::optional<unpair::LocalDevice> {
    auto c = weak.lock();
    return c ? local_of(*c) : std::nullopt;
  };
  deps.own_half = core.boot_seal_salt();
  deps.clock = &core.clock();
  deps.bounds = bounds;
  deps.console = std::move(console);
  deps.quick_share = [records = std::make_shared<quick_share::SessionQuickShareRecords>(weak)](
                         std::string_view peer, bool refresh) { return records->trust_record(peer, refresh); };
  auto fresh = std::make_shared<unpair::PairStateServices>(unpair::make_pair_state_services(std::move(deps)));
  // The friend ask needs the engine, so it is added once the bundle exists, but before the bundle
  // reaches the slot, where other callers could see it without one.
  fresh->friend_ask = friends::make_session_friend_ask(core, fresh->engine);
  bool made = false;
  auto services = core.pair_state_slot().with([&](auto& slot) {
    // The slot is tested again because the bundle was built outside it. If two first callers both
    // build one, the first to arrive stores its own; the second finds the slot filled, returns the
    // stored bundle and drops its own.
    if (!slot) {
      slot = fresh;
      made = true;
    }
    return slot;
  });
  // Only the caller whose bundle was stored registers, so the providers watch the bundle in use
  // and not one about to be dropped.
  if (made) register_introspect_providers(core, services);
  return services;
}

SendLine session_conn_send(std::weak_ptr<session::CoreSession> core, std::string conn, std::string peer) {
  return conn_send(std::move(core), std::move(conn), std::move(peer));
}

void on_pair_state_line(session::CoreSession& core, const std::string& conn, const std::string& peer,
                        std::string_view payload) {
  auto services = session_pair_state(core);
  if (!services) return;
  // The handling runs on the blocking pool: a verified unpair saves
  // pairings.bin and tells the front end, neither of which may hold a worker.
  auto task = [](std::weak_ptr<SafeRuntime> weak_rt, std::shared_ptr<unpair::PairStateServices> s, SendLine send,
                 std::string conn, std::string peer, std::string payload) -> boost::asio::awaitable<void> {
    // Declared outside the inner block so that the reply outlives the runtime pointer, which is
    // released before the send.
    std::optional<wires::ControlMessage> reply;
    {
      auto rt = weak_rt.lock();  // held for the call only: the task must not keep the runtime alive
      if (!rt) co_return;
      // The lambda may capture by reference because the coroutine waits here until it has run, and
      // its frame keeps the captured values alive.
      co_await rt->run_client_callback([&] { reply = s->engine->handle_pair_state_frame(conn, peer, payload); });
    }
    // The result of the send is dropped; a reply that can't be written is not retried here.
    if (reply) (void)co_await send(std::move(*reply));
  };
  // The task lambda captures nothing and takes all it needs as by-value parameters, which are
  // copied into the coroutine frame. This function returns before the task is done, so captures or
  // the caller's string_view could be gone by then; that is also why the payload is copied into a
  // string.
  core.runtime()->spawn_tracked(core.tasks(), task(core.runtime(), *services, conn_send(core.weak_from_this(), conn, peer),
                                                   conn, peer, std::string(payload)));
}

// The strings are taken by value because start_pair_check returns while the step may still be
// running.
boost::asio::awaitable<void> pair_check_step(std::weak_ptr<session::CoreSession> weak, std::string conn,
                                             std::string peer) {
  auto core = weak.lock();
  if (!core) co_return;
  auto services = session_pair_state(*core);
  // Lets go of the session before the wait, so a check in progress does not keep it alive. The
  // send locks it again through the weak pointer.
  core.reset();
  if (!services) co_return;
  co_await (*services)->engine->send_pair_check(peer, conn_send(weak, conn, peer));
}

void start_pair_check(session::CoreSession& core, const std::string& conn, const std::string& peer) {
  core.runtime()->spawn_tracked(core.tasks(), pair_check_step(core.weak_from_this(), conn, peer));
}

void kick_pair_state_outbox(session::CoreSession& core, const std::string& peer, const std::string& conn) {
  auto services = session_pair_state(core);
  auto link = ble::session_ble_link(core);
  // The order counts: services and link are tested before they are used. With no live connection
  // or no live notice, no task is spawned.
  if (!services || !link || !link->ble_raw_conn_for(conn) || !(*services)->engine->has_live_notice(peer)) return;
  core.runtime()->spawn_tracked(
      core.tasks(), (*services)->engine->flush_pair_state_outbox(peer, conn_send(core.weak_from_this(), conn, peer)));
}

void take_seal_salt_from_conn(session::CoreSession& core, const std::string& peer, const std::string& conn) {
  auto services = session_pair_state(core);
  auto link = ble::session_ble_link(core);
  if (!services || !link) return;
  auto peek = link->ble_conn_accessor(conn);
  // Nothing is recorded when the link has no entry to show for this connection.
  if (!peek) return;
  std::optional<control::AdvertMac> mac;
  // An advert that came without authentication is still handed on, with an empty MAC, which leaves
  // the decision to the control service.
  if (peek->auth) mac = control::AdvertMac{peek->auth->mac, peek->auth->fresh};
  (*services)->control->handle_seal_salt_advert(peer, peek->salt, std::move(mac));
}

void session_unpair_device(session::CoreSession& core, const std::string& device_id) {
  auto services = session_pair_state(core);
  if (!services) return;
  // True means a record was removed. A second call for the same device gets false, so the listener
  // hears of each unpair once.
  if ((*services)->unpair->unpair_peer(device_id)) {
    (*services)->unpair->notify_pairing_state(device_id, PairingState::Unpaired);
  }
}

void join_pair_state_session_hooks(session::SessionHooks& hooks) {
  hooks.join({session::HookPoint::SignOutTeardown, kSignOutUnpairStep, "unpair fan-out",
              [](session::CoreSession& core) -> Status {
                auto pairing = pairing::session_nearby_pairing_if_made(core);
                // session_pair_state obtains the pairing before it builds anything, so without a
                // pairing there are no services and no open asks to clear either.
                if (!pairing) return {};
                // Walks a snapshot because each unpair removes a record from the live set during
                // the loop.
                for (const auto& record : pairing->state()->pairing_records_snapshot()) {
                  session_unpair_device(core, identity::key_id_hex(record.peer_device_pub));
                }
                // An ask left open would be answered under the next account.
                if (auto services = core.pair_state_slot().with([](const auto& s) { return s; }))
                  services->engine->friend_asks().clear();
                // The step reports success whatever the single unpairs did, since
                // session_unpair_device returns no result.
                return {};
              }});
}

}  // namespace qv::pair_state
