/*
 * Runs the LAN side of adding a device: arms an offer and its beacon, listens for other devices'
 * offers, and joins one by code or URL. Shared state sits in the cells of core.enroll_state(); a
 * slot is emptied or swapped inside with(), and the old task is stopped after with() returns.
 * Offer, beacon and discovery tasks come from one helper that pairs the task's guard with a future
 * for the end of its frame. Joins go on the session's task list instead and are reached through an
 * abort handle. Approval needs a live offer, and a code needs an offer already seen.
 */
#include "core/session/enroll/session_enroll.h"

#include <future>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/account_link/account_change.h"
#include "core/session/core_session.h"
#include "core/session/enroll/account_change_watch.h"
#include "core/session/enroll/enroll_account_context.h"
#include "core/session/enroll/joined_identity.h"
#include "core/session/enroll/session_enroll_internal.h"
#include "core/session/session_facade.h"

namespace qv::session {
namespace detail_session_enroll {

namespace asio = boost::asio;
constexpr std::string_view kEnrollLog = kEnrollLogTarget;
// Long enough for any task to leave its current step; only a stuck task
// reaches it (and is logged).
constexpr std::chrono::milliseconds kTaskEndWait{10'000};


// Takes the live offer out of its slot and stops it, waiting until its
// listener is closed.
void stop_live_offer_slot(CoreSession& core) {
  // Moving the pointer out leaves the slot null, so a second caller returns at the next line, and
  // the long wait below runs without the slot's lock.
  auto old = core.enroll_state().live_offer.with([](auto& slot) { return std::move(slot); });
  if (!old) return;
  old->stop_task();
  // The task handle is copied out of its cell first, so nobody who needs that cell is blocked for
  // up to the ten seconds of kTaskEndWait.
  if (auto t = old->task.with([](const auto& held) { return held; })) t->stop_and_wait(kTaskEndWait);
}

// What the offer's task reports once its listener is bound (or could not be).
using BindReport = std::promise<Result<std::uint16_t>>;

// The offer task holds the offer's cells, never the offer itself: the offer
// holds the task, and dropping its last holder must stop it.
struct OfferTaskInputs {
  // This flag and the cells below are shared with the LiveEnrollOffer, so an approval or a stop
  // made on the offer reaches the running task.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<enroll::ApprovalCell> approval;
  std::shared_ptr<enroll::OfferSessionCell> session;
  std::shared_ptr<enroll::EnrollListener> listener;
  enroll::RosterAddHook roster_add;
  ports::SocketEndpoint bind_to;
  // Both clocks are borrowed raw pointers and are dereferenced for as long as the task runs.
  const Clock* clock = nullptr;
  const WaitClock* wait_clock = nullptr;
  enroll::EnrollTimings timings;
  // Must be fulfilled once on each path, because start_enrollment_offer blocks on its future.
  std::shared_ptr<BindReport> bound;
};

// Binds, reports the result, then serves joiners until the offer task ends. `in` and `mark` are
// taken by value so that they live in the coroutine frame: `in` keeps the cells alive, and `mark`
// goes away with the frame, which is what stop_and_wait waits for.
asio::awaitable<void> run_live_offer(OfferTaskInputs in, std::shared_ptr<EnrollTaskEndMark> mark) {
  (void)mark;
  // Plain steps, no temporaries in a co_await: GCC 12 frees those twice.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto acceptor = enroll::bind_offer_acceptor(ex, in.bind_to);
  if (!acceptor) {
    // A failed bind is handed to the waiting starter as its error; the listener is not called
    // here.
    in.bound->set_value(std::unexpected(std::move(acceptor.error())));
    co_return;
  }
  // Reports the port the acceptor really has, since that is the one the URL must name. The starter
  // continues from here while this task goes on to accept.
  in.bound->set_value((*acceptor)->port());
  // The dereferenced objects are owned by `in` and `acceptor`, both locals of this frame, so they
  // outlive the awaited run below.
  enroll::OfferTask task{**acceptor, *in.session, *in.approval, *in.stop, *in.listener,
                         in.roster_add, *in.clock, *in.wait_clock, in.timings};
  auto run = enroll::run_offer_task(std::move(task));
  co_await std::move(run);
}

// Spawns make(stop flag, end mark) under a guard; the mark turns ready when
// the task's frame is gone.
template <class Make>
std::shared_ptr<EnrollTask> spawn_enroll_task(CoreSession& core, Make make) {
  // The future has to be taken before the mark is moved into the lambda; afterwards this function
  // has no mark left to ask.
  auto mark = std::make_shared<EnrollTaskEndMark>();
  std::shared_future<void> ended = mark->ended->get_future().share();
  auto guard = core.runtime()->spawn_task_handle(
      [make = std::move(make), mark = std::move(mark)](StopFlag flag) mutable { return make(std::move(flag), std::move(mark)); });
  return std::make_shared<EnrollTask>(std::move(guard), std::move(ended));
}

// The clock is a raw pointer, while the socket is shared and passed on to the beacon loop, which
// stops through `flag`.
asio::awaitable<void> run_beacon(std::shared_ptr<lan::BeaconSocket> socket, std::string url, StopFlag flag,
                                 const WaitClock* clock, enroll::EnrollTimings timings,
                                 std::shared_ptr<EnrollTaskEndMark> mark) {
  (void)mark;
  auto run = enroll::run_enroll_beacon(std::move(socket), std::move(url), std::move(flag), *clock, timings);
  co_await std::move(run);
}

// `seen` and `sink` are passed on as plain references, so the shared pointers held as parameters
// here are what keep them alive during the run.
asio::awaitable<void> run_discovery(std::shared_ptr<lan::BeaconSocket> socket, StopFlag flag,
                                    std::shared_ptr<enroll::SeenOffers> seen,
                                    std::shared_ptr<enroll::OfferSeenSink> sink, enroll::EnrollTimings timings,
                                    std::shared_ptr<EnrollTaskEndMark> mark) {
  (void)mark;
  auto run = enroll::run_enroll_discovery(std::move(socket), std::move(flag), *seen, *sink, timings);
  co_await std::move(run);
}

// Best effort: without a socket the offer stays usable through its URL, so the error is logged and
// not returned.
void start_beacon(CoreSession& core, const std::string& url) {
  auto& st = core.enroll_state();
  auto socket = open_enroll_discovery_socket(core, st.ports.beacon);
  if (!socket) {
    log::info(kEnrollLog, fmt::format("the offer runs without a beacon: {}", format_qv_error(socket.error())));
    return;
  }
  std::shared_ptr<lan::BeaconSocket> beacon_socket = std::make_shared<lan::DiscoveryBeaconSocket>(std::move(*socket));
  const WaitClock* clock = &enroll_wait_clock(core);
  auto task = spawn_enroll_task(core, [beacon_socket, url, clock, timings = st.timings](StopFlag flag, auto mark) {
    return run_beacon(beacon_socket, url, std::move(flag), clock, timings, std::move(mark));
  });
  // The new task is put in the slot and the previous one comes out in a single step, so two
  // starters cannot both lose track of a task. The old beacon is told to stop but not waited for.
  if (auto old = st.beacon.with([&](auto& slot) { return std::exchange(slot, std::move(task)); })) old->stop();
}


// What a join needs for its whole run. The session is held weakly, so a join that waits on the
// network does not keep a closing session alive.
struct JoinInputs {
  std::weak_ptr<CoreSession> core;
  enroll::AddDeviceUrl offer;
  std::shared_ptr<const enroll::EnrollIdentity> identity;
  std::shared_ptr<AccountChangeWatch> watch;
  std::shared_ptr<enroll::JoinAbort> abort;
  const WaitClock* clock = nullptr;
  enroll::EnrollTimings timings;
};

asio::awaitable<void> run_join(JoinInputs in) {
  // Called with the received credential. It captures its own copies of the weak session, the abort
  // and the identity, so it does not depend on `in`.
  enroll::JoinInstall install = [core = in.core, abort = in.abort, identity = in.identity](
                                    const enroll::EnrollCredentialEnvelope& e) {
    return install_joined_identity(core, abort, identity, e);
  };
  // The join reports its outcome to the listener itself.
  enroll::StreamJoin join{in.offer, *in.identity, *in.watch, in.abort, std::move(install), enroll::tcp_enroll_dial(),
                          *in.clock, in.timings};
  auto run = enroll::run_stream_join(std::move(join));
  auto outcome = co_await std::move(run);
  if (!outcome) log::info(kEnrollLog, fmt::format("enrollment join ended: {}", format_qv_error(outcome.error())));
}

// Common tail of the code and URL joins. It returns as soon as the task is spawned, so success
// means that the join began; the outcome arrives later through the watch.
Result<std::string> begin_enrollment_core(CoreSession& core, enroll::AddDeviceUrl offer,
                                          std::shared_ptr<AccountChangeWatch> watch) {
  // Read before `offer` is moved into the inputs below.
  std::string id_hex = crypto::hex_lower(offer.enroll_id);
  // A join started before keeps running, but only the last can be cancelled.
  auto abort = arm_enroll_join_abort(core);
  JoinInputs in{core.weak_from_this(),
                std::move(offer),
                std::make_shared<const enroll::EnrollIdentity>(load_enroll_identity(core)),
                std::move(watch),
                std::move(abort),
                &enroll_wait_clock(core),
                core.enroll_state().timings};
  // Ends by itself, or with the session (its task list).
  core.runtime()->spawn_tracked(core.tasks(), run_join(std::move(in)));
  log::info(kEnrollLog, "enrollment join started", {{"enroll_id", id_hex}});
  return id_hex;
}

}  // namespace detail_session_enroll

using namespace detail_session_enroll;

// Uses the session's own clock if it can also wait, so timeouts follow the same time as the rest
// of the session; otherwise falls back to the system clock.
const WaitClock& enroll_wait_clock(CoreSession& core) {
  const auto* w = dynamic_cast<const WaitClock*>(&core.clock());
  return w ? *w : system_wait_clock();
}

// Without an account, the device joins with the nearby keys already in its key store, if there are
// any. With an account, or with no nearby identity, a fresh identity is made.
enroll::EnrollIdentity load_enroll_identity(CoreSession& core) {
  if (!accounts::identity_has_account(core)) {
    if (auto nearby = identity::keystore_nearby_identity(core.keystore())) {
      return enroll::EnrollIdentity{std::move(nearby->device_secret), nearby->device_public,
                                    std::move(nearby->kex_secret), nearby->kex_public};
    }
  }
  return enroll::fresh_enroll_identity();
}

// The slot and the join share the returned handle, which is how a cancel reaches the join. BLE
// joins arm the same slot, so a BLE join started after a LAN join takes over what
// cancel_enroll_join acts on.
std::shared_ptr<enroll::JoinAbort> arm_enroll_join_abort(CoreSession& core) {
  auto abort = std::make_shared<enroll::JoinAbort>();
  core.enroll_state().join_abort.with([&](auto& slot) { slot = abort; });
  return abort;
}

Result<std::shared_ptr<LiveEnrollOffer>> start_enrollment_offer(CoreSession& core,
                                                                std::shared_ptr<enroll::EnrollListener> listener,
                                                                std::string_view advertise_ip) {
  auto& st = core.enroll_state();
  // Checked before the old offer is stopped: if the account context fails, the running offer stays
  // as it was. A failed bind further down comes too late for that and leaves the slot empty.
  auto ctx = account_context_for_enroll(core);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  // The previous offer's listener must be closed before this one binds.
  stop_live_offer_slot(core);

  enroll::OfferSession session = enroll::new_offer_session(ctx->device_pub, ctx->account_seed.key(), ctx->account_pub,
                                                                ctx->account_id);
  session.roster = std::move(ctx->roster);
  session.profile = std::move(ctx->profile);
  auto offer = std::make_shared<LiveEnrollOffer>();
  offer->enroll_id = session.enroll_id;
  offer->listener = new_account_change_watch(core.shared_from_this(), std::move(listener));
  offer->roster_add = ctx->roster_add;
  // The address stays empty until the bind has told the port; it is filled in before the URL text
  // is built.
  enroll::AddDeviceUrl url{std::nullopt, session.enroll_id, session.eph_pub, session.device_pub};
  offer->code = enroll::derive_six_digit_code(session.enroll_id, session.eph_pub, crypto::labels::kEnrollCode).text;
  // The session is moved away here, so the id, URL keys and code above must be read from it first.
  offer->session->with([&](auto& cell) { cell = std::move(session); });

  // The promise ends up owned by the task's inputs alone. If the runtime drops the task unrun, the
  // promise dies with it and get() throws instead of blocking forever.
  auto bound = std::make_shared<BindReport>();
  auto bound_port = bound->get_future();
  OfferTaskInputs in{offer->stop,
                     offer->approval,
                     offer->session,
                     offer->listener,
                     offer->roster_add,
                     ports::SocketEndpoint{boost::asio::ip::address_v4::any(), st.ports.listener},
                     &core.clock(),
                     &enroll_wait_clock(core),
                     st.timings,
                     std::move(bound)};
  auto task = spawn_enroll_task(core, [in = std::move(in)](StopFlag, auto mark) {
    return run_live_offer(in, std::move(mark));
  });
  // Starts out as the error for a dropped task and is overwritten once the bind has reported, so
  // the empty catch below still leaves a meaningful failure.
  Result<std::uint16_t> port = fail(ErrorKind::Internal, "the enrollment offer task ended before its listener was bound");
  try {
    port = bound_port.get();
  } catch (const std::future_error&) {
    // The runtime dropped the task unrun (the session is closing).
  }
  if (!port) {
    // The failed task is waited for before returning, so it is normally gone when the caller tries
    // again.
    task->stop_and_wait(kTaskEndWait);
    return std::unexpected(std::move(port.error()));
  }
  // Set before the offer is published in the slot, so whoever takes the offer from there finds a
  // task to stop.
  offer->task.with([&](auto& held) { held = task; });
  url.address = ports::SocketAddr{std::string(advertise_ip), *port};
  offer->url = enroll::build_add_device_url(url);

  start_beacon(core, offer->url);
  // The slot was emptied above, but a concurrent start may have filled it meanwhile; the later one
  // wins and the other offer is stopped.
  auto replaced = st.live_offer.with([&](auto& slot) { return std::exchange(slot, offer); });
  if (replaced) replaced->stop_task();
  log::info(kEnrollLog, "enrollment offer armed", {{"enroll_id", offer->enroll_id_hex()}, {"port", *port}});
  return offer;
}

// Returns a shared handle, so the caller can go on using the offer even if it is stopped or
// replaced in the meantime.
Result<std::shared_ptr<LiveEnrollOffer>> live_enroll_offer(CoreSession& core) {
  auto offer = core.enroll_state().live_offer.with([](const auto& slot) { return slot; });
  if (!offer) return fail(ErrorKind::InvalidArgument, "no active enrollment offer");
  return offer;
}

void stop_live_enroll_offer(CoreSession& core) {
  stop_live_offer_slot(core);
  if (auto beacon = core.enroll_state().beacon.with([](auto& slot) { return std::move(slot); })) beacon->stop();
}

// Success means that the words were handed to the offer's approval cell, not that they matched.
// The id check keeps words meant for an earlier offer from reaching its replacement.
Status approve_enrollment_joiner(CoreSession& core, std::string_view enroll_id_hex, std::vector<std::string> words) {
  auto offer = live_enroll_offer(core);
  if (!offer) return fail(offer.error());
  if (enroll_id_hex != (*offer)->enroll_id_hex()) return fail(ErrorKind::InvalidArgument, "enroll_id does not match offer");
  if (words.size() != 6) return fail(ErrorKind::InvalidArgument, "SAS must be 6 words");
  (*offer)->approval->submit(std::move(words));
  return {};
}

// Replaces the content of the cell that a running discovery also holds, so no restart is needed.
void set_enroll_offer_seen_listener(CoreSession& core, std::shared_ptr<enroll::EnrollOfferSeenListener> listener) {
  core.enroll_state().offer_seen_sink->with([&](auto& sink) { sink = std::move(listener); });
}

Status start_enroll_discovery(CoreSession& core) {
  auto& st = core.enroll_state();
  auto socket = open_enroll_discovery_socket(core, st.ports.beacon);
  // Returning here leaves a discovery that is already running in its slot, untouched.
  if (!socket) return fail(socket.error());
  std::shared_ptr<lan::BeaconSocket> beacon_socket = std::make_shared<lan::DiscoveryBeaconSocket>(std::move(*socket));
  auto task = spawn_enroll_task(core, [beacon_socket, seen = st.seen, sink = st.offer_seen_sink,
                                       timings = st.timings](StopFlag flag, auto mark) {
    return run_discovery(beacon_socket, std::move(flag), seen, sink, timings, std::move(mark));
  });
  if (auto old = st.discovery.with([&](auto& slot) { return std::exchange(slot, std::move(task)); })) old->stop();
  return {};
}

void stop_enroll_discovery(CoreSession& core) {
  if (auto old = core.enroll_state().discovery.with([](auto& slot) { return std::move(slot); })) old->stop();
}

Result<std::string> begin_enrollment_from_code(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener,
                                               std::string_view numeric_code, std::string_view enroll_id_hex) {
  auto watch = new_account_change_watch(core.shared_from_this(), std::move(listener));
  if (accounts::identity_has_account(core)) return fail(ErrorKind::AccountExists);
  // Looks only at offers that discovery has collected, so an offer not yet heard cannot be joined
  // by its code.
  auto offer = core.enroll_state().seen->match_code(numeric_code, enroll_id_hex);
  if (!offer) return std::unexpected(std::move(offer.error()));
  return begin_enrollment_core(core, std::move(*offer), std::move(watch));
}

Result<std::string> begin_enrollment_from_qr(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener,
                                             std::string_view qr_uri) {
  auto watch = new_account_change_watch(core.shared_from_this(), std::move(listener));
  if (accounts::identity_has_account(core)) return fail(ErrorKind::AccountExists);
  // The URL carries the offer itself, so this way needs no discovery.
  auto offer = enroll::parse_add_device_url(qr_uri);
  if (!offer) return std::unexpected(std::move(offer.error()));
  return begin_enrollment_core(core, std::move(*offer), std::move(watch));
}

void cancel_enroll_join(CoreSession& core) {
  // Takes the handle out of the slot, so a second cancel does nothing until another join is armed.
  if (auto abort = core.enroll_state().join_abort.with([](auto& slot) { return std::move(slot); })) abort->raise();
}

void end_enrollment_offers(CoreSession& core) {
  auto& st = core.enroll_state();
  if (auto offer = st.live_offer.with([](auto& slot) { return std::move(slot); })) offer->stop_task();
  // The BLE slot may hold the same offer as the LAN slot, or one of its own that never had a LAN
  // task.
  if (auto offer = st.ble_offer.with([](auto& slot) { return std::move(slot); })) offer->stop_task();
  if (auto beacon = st.beacon.with([](auto& slot) { return std::move(slot); })) beacon->stop();
  // Each join still waiting for its link hears that it was cancelled, after
  // the lock is let go: its listener may call back into the session.
  auto waiting = st.ble_pending.with([](auto& pending) { return std::exchange(pending, {}); });
  for (const auto& join : waiting) {
    if (!join.listener) continue;
    // A join begun without a scanned URL knows no offer yet and is reported with an empty id.
    join.listener->on_enrollment_aborted(join.offer ? crypto::hex_lower(join.offer->enroll_id) : std::string{}, "cancelled");
  }
}

}  // namespace qv::session
