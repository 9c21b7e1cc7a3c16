#include "core/session/server_signal/signal_session.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/sm/app_lifecycle_table.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/platform/runtime/block_on_listed.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/services/friends/contact_store.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/log_targets.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/presence/session_presence.h"
#include "core/session/roster_relabel/roster_devices.h"
#include "core/session/server_signal/recv_subscriptions.h"
#include "core/session/server_signal/relay_lanes.h"
#include "core/session/server_signal/same_account_presence.h"
#include "core/transports/transport_provider.h"
#include "core/wires/server_signal/server_signal_names.h"
#include "core/wires/server_signal/turn_credential_cache.h"

namespace qv::session {

namespace {

using wires::SignalClient;
using wires::SignalFrameEvent;
using wires::SignalFrameEventQueue;

std::shared_ptr<SignalClient> signal_client_slot(SignalSessionState& s) {
  return s.client.with([](const std::shared_ptr<SignalClient>& c) { return c; });
}

wires::SignalClientOptions signal_client_options_for(CoreSession& session) {
  auto o = session.signal_state().client_options.with([](const wires::SignalClientOptions& v) { return v; });
  if (!o.clock) o.clock = dynamic_cast<const WaitClock*>(&session.clock());
  return o;
}

// Hands device_presence events to the online set, friend_presence events to
// the friend rows, friend_accepted, friend_request, account_key_changed and
// friend_removed events to the friends service and every other event to the
// session's frame-event hook,
// until the channel ends or the session goes.
boost::asio::awaitable<void> signal_frame_event_consumer(std::shared_ptr<SignalFrameEventQueue> events,
                                                         std::weak_ptr<CoreSession> weak) {
  for (;;) {
    auto popped = co_await events->pop();
    if (!popped.item) co_return;
    auto session = weak.lock();
    if (!session) co_return;
    SignalFrameEvent& event = *popped.item;
    if (event.t == "device_presence") {
      if (event.online_devices) on_device_presence_frame(*session, *event.online_devices);
      continue;
    }
    if (event.t == "friend_presence") {
      friends::apply_friend_presence(*session, event.account, event.online, event.online_devices);
      continue;
    }
    if (event.t == "friend_accepted") {
      // The follow-up is waited for, so later pushes about this friend find it pinned.
      run_blocking([&] { friends::pin_friend_from_keys(*session, event.account); });
      friends::notify_friend_event(*session, FriendAcceptedEvent{event.account});
      continue;
    }
    if (event.t == "friend_request") {
      friends::notify_friend_event(*session, FriendRequestEvent{event.from_account});
      continue;
    }
    if (event.t == "account_key_changed") {
      // A re-read of its own: the next frames need not wait for the server.
      session->runtime()->spawn([](std::weak_ptr<CoreSession> w, std::string account) -> boost::asio::awaitable<void> {
        if (auto s = w.lock()) run_blocking([&] { friends::reread_friend_keys(*s, account); });
        co_return;
      }(weak, event.account));
      continue;
    }
    if (event.t == "friend_removed") {
      // Tombstones the contact and writes the store.
      run_blocking([&] { friends::handle_friend_removed_push(*session, event.account); });
      continue;
    }
    if (event.t == "offer_settled") {
      dismiss_or_reprompt_offer(*session, event.offer_id, offer_settled_reason(event.status));
      continue;
    }
    auto hook = session->signal_state().frame_event_hook.with([](const auto& h) { return h; });
    if (hook) hook(*session, event);
  }
}

// The presence kick: the heartbeat's answer carries the offers and mailbox
// notices, so a notice from the server makes it beat at once. None before the
// presence service is installed.
std::shared_ptr<platform::Watch<std::uint64_t>> session_offer_notify(CoreSession& session) {
  auto presence = std::dynamic_pointer_cast<SessionPresence>(session.presence_port());
  return presence ? presence->kick() : nullptr;
}

// What one look of a release wait decides: look again later, let the
// connection go, or end without letting it go.
enum class ReleaseLook : std::uint8_t { Wait, Release, Stop };
using ReleaseRule = std::function<ReleaseLook(CoreSession&, std::uint64_t now_ms, const wires::SignalTimings&)>;

// Looks every idle_check_interval on the session's clock. Once `rule` says
// Release, disconnects and ends, unless a peer transfer is in flight: its
// relayed lines need the connection, so `kept` is logged and it looks again.
// Stop, or the session gone or stopping, ends it with no disconnect.
boost::asio::awaitable<void> release_signal_server_when(std::weak_ptr<CoreSession> weak, ReleaseRule rule,
                                                        std::string_view kept) {
  for (;;) {
    const WaitClock* clock = nullptr;
    std::uint64_t interval = 0;
    {
      auto session = weak.lock();
      if (!session || session->stopping()) co_return;
      auto options = signal_client_options_for(*session);
      clock = options.clock ? options.clock : &system_wait_clock();
      interval = static_cast<std::uint64_t>(options.timings.idle_check_interval.count());
    }
    co_await clock->sleep_until(clock->mono_ms() + interval);
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      co_return;
    }
    auto session = weak.lock();
    if (!session || session->stopping()) co_return;
    const auto timings = signal_client_options_for(*session).timings;
    const ReleaseLook look = rule(*session, clock->mono_ms(), timings);
    if (look == ReleaseLook::Stop) co_return;
    if (look == ReleaseLook::Wait) continue;
    if (peer_transfer_in_flight(*session)) {
      log::debug(kPresenceLogTarget, kept);
      continue;
    }
    disconnect_signal_server(*session);
    co_return;
  }
}

}  // namespace

SignalSessionState::~SignalSessionState() { stop_all(); }

std::shared_ptr<SignalClient> SignalSessionState::stop_all() {
  auto c = client.with([](std::shared_ptr<SignalClient>& v) { return std::move(v); });
  if (c) c->stop();
  auto handles = listeners.with([](std::vector<JoinHandle>& v) { return std::exchange(v, {}); });
  for (const auto& h : handles) h.abort();
  return c;
}

Status core_set_signal_server(CoreSession& session, std::string url) {
  auto identity = identity::keystore_nearby_identity(session.keystore());
  if (!identity) return fail(ErrorKind::NoAccount, "no device key");
  const std::string device_id = crypto::hex_lower(crypto::sha256_digest(identity->device_public));

  // The connect blocks on the runtime, which a runtime worker must never do.
  if (SafeRuntime::on_runtime_worker()) {
    return fail(ErrorKind::Internal, "core_set_signal_server called on a runtime worker");
  }
  disconnect_signal_server(session);

  auto runtime = session.runtime();
  auto connected = runtime->block_on(SignalClient::connect(runtime->executor(), url, device_id,
                                                           identity->device_secret.view(),
                                                           signal_client_options_for(session)));
  if (!connected) return std::unexpected(std::move(connected.error()));
  std::shared_ptr<SignalClient> client = std::move(*connected);
  SignalSessionState& s = session.signal_state();

  session.signal_url_slot().with([&](std::optional<std::string>& u) { u = std::move(url); });
  // The server clients the session builds reach it through a weak reference
  // each carries from its build (build_api_http_client), so there is no
  // account-link back-reference to hand over here.
  s.client.with([&](std::shared_ptr<SignalClient>& c) { c = client; });
  client->set_offer_notify(session_offer_notify(session));
  if (auto routing = nearby::session_nearby_routing_if_made(session)) {
    routing->registry().set_relay_presence(device_id, true);
  }
  refresh_same_account_presence(session);
  // Every own device gets its relay link now, so the lanes it opens to this
  // device are served from the start.
  const auto own_devices = list_roster_devices(session);
  s.listeners.with([&](std::vector<JoinHandle>& listeners) {
    for (const auto& device : own_devices) {
      if (device.device_id != device_id) (void)relay_link_for_device(session, client, device.device_id, listeners);
    }
  });

  const auto friend_accounts =
      session.friends().contacts.with([](const friends::ContactStore& c) { return friends::list_synced_contacts(c.fields); });

  auto events = std::make_shared<SignalFrameEventQueue>(client->timings().frame_event_queue_max);
  client->set_friend_accounts(friend_accounts);
  client->set_frame_listener(events);
  if (auto latched = client->take_presence_latch()) {
    if (events->try_push(*latched) != QueuePush::Queued) {
      log::debug(wires::kServerSignalLogTarget, "latched device_presence event dropped");
    }
  }
  if (client->is_registered()) {
    runtime->spawn([](std::shared_ptr<SignalClient> c) -> boost::asio::awaitable<void> {
      co_await c->send_friend_presence_sub();
    }(client));
  }
  JoinHandle consumer = runtime->spawn(signal_frame_event_consumer(std::move(events), session.weak_from_this()));
  s.listeners.with([&](std::vector<JoinHandle>& v) { v.push_back(std::move(consumer)); });
  if (auto sweep = s.friend_recv_sweep.with([](const auto& h) { return h; })) sweep(session, client, friend_accounts);
  rearm_answered_offer_subscriptions(session);
  server_api_credentials(session);
  return {};
}

void server_api_credentials(CoreSession& session) {
  auto url = session.signal_url_slot().with([](const std::optional<std::string>& u) { return u; });
  wires::server_api_credentials(url, session.keystore(), session.identity(), *session.runtime(),
                                session.signal_state().relay_credentials);
  // The relay holds take the same minter, and none when the slot is empty.
  if (const auto& transports = session.transport_provider()) {
    auto binding = session.signal_state().relay_credentials.get();
    if (binding) {
      transports->install_relay_minter(binding->minter, binding->runtime);
    } else {
      transports->install_relay_minter(nullptr, {});
    }
  }
}

Status signal_client_or_connect(CoreSession& session) {
  mark_ws_activity(session);
  if (live_signal_client(session)) return {};
  SignalSessionState& s = session.signal_state();
  std::lock_guard guard(s.connect_guard);
  if (live_signal_client(session)) return {};
  auto url = session.signal_url_slot().with([](const std::optional<std::string>& u) { return u; });
  if (!url) return fail(ErrorKind::InvalidArgument, "no signal server configured");
  if (auto set = core_set_signal_server(session, *url); !set) return set;
  s.idle_watchdog.with([&](JoinHandle& h) {
    if (h && !h.is_finished()) return;
    h = session.runtime()->spawn(ws_idle_watchdog(session.weak_from_this()));
  });
  return {};
}

std::shared_ptr<SignalClient> live_signal_client(CoreSession& session) {
  auto c = signal_client_slot(session.signal_state());
  return c && c->is_registered() ? c : nullptr;
}

void mark_ws_activity(CoreSession& session) {
  const std::uint64_t now = session.clock().mono_ms();
  session.signal_state().last_ws_activity.with([&](std::uint64_t& t) { t = now; });
}

void disconnect_signal_server(CoreSession& session) {
  SignalSessionState& s = session.signal_state();
  if (auto c = signal_client_slot(s)) c->stop();
  auto handles = s.listeners.with([](std::vector<JoinHandle>& v) { return std::exchange(v, {}); });
  for (const auto& h : handles) h.abort();
  s.subscribed_recv_devices.with([](std::set<std::string>& d) { d.clear(); });
  s.client.with([](std::shared_ptr<SignalClient>& c) { c.reset(); });
  wires::process_turn_credential_cache().clear();
  if (auto routing = nearby::session_nearby_routing_if_made(session)) routing->registry().relay_registration_dropped();
  s.same_account_online.with([](std::optional<std::set<std::string>>& o) { o.reset(); });
  s.friend_removed_push_budget.store(0);
}

void on_device_presence_frame(CoreSession& session, const std::vector<std::string>& ids) {
  const std::size_t max = signal_client_options_for(session).timings.presence_ids_max;
  if (ids.size() > max) {
    log::warn(wires::kServerSignalLogTarget,
              "device_presence online set exceeds the roster ceiling \xE2\x80\x94 frame ignored",
              {{"count", ids.size()}, {"max", max}});
    return;
  }
  std::set<std::string> online(ids.begin(), ids.end());
  // An own device that joined the roster after this connection was made
  // gets its relay link once it is seen online, as those of the roster got
  // theirs at the connect: else its lanes to this device go unanswered.
  if (auto client = live_signal_client(session)) {
    const auto self = session.identity().current_device_id();
    std::vector<std::string> siblings;
    for (const auto& device : list_roster_devices(session)) {
      if (online.contains(device.device_id) && !(self && device.device_id == self->text())) siblings.push_back(device.device_id);
    }
    subscribe_recv_devices(session, client, siblings);
  }
  session.signal_state().same_account_online.with(
      [&](std::optional<std::set<std::string>>& o) { o = std::move(online); });
  refresh_same_account_presence(session);
}

namespace {

void finish_anchor_dial(SignalSessionState& s, const std::shared_ptr<AnchorDialGate>& gate) {
  s.anchor_dial.with([](std::shared_ptr<AnchorDialGate>& g) { g.reset(); });
  gate->done.publish(true);
}

// Waits on `clock` until the open `done` watches has ended (true) or
// `deadline_ms` comes first (false). Sleeping on the clock, not polling it,
// lets a test see the bound armed and step to it.
boost::asio::awaitable<bool> anchor_dial_ended_by(platform::WatchSubscriber<bool> done, const WaitClock& clock,
                                                  std::uint64_t deadline_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (!done.get() && clock.mono_ms() < deadline_ms) {
    auto won = co_await (done.changed() || clock.sleep_until(deadline_ms));
    if (won.index() == 1 || std::get<0>(won) != platform::WatchWake::Changed) break;
  }
  co_return done.get();
}

}  // namespace

std::shared_ptr<SignalClient> open_anchor_ws_on_demand(const std::shared_ptr<CoreSession>& session) {
  if (auto live = live_signal_client(*session)) return live;
  // The wait blocks on the runtime, which a runtime worker must never do.
  if (SafeRuntime::on_runtime_worker()) {
    log::debug(nearby::kNearbyLog, "server anchor: on-demand WS open asked for on a runtime worker \xE2\x80\x94 skipping the rung");
    return nullptr;
  }
  if (!session->signal_url_slot().with([](const std::optional<std::string>& u) { return u.has_value(); })) {
    return nullptr;
  }
  SignalSessionState& s = session->signal_state();
  bool start = false;
  auto gate = s.anchor_dial.with([&](std::shared_ptr<AnchorDialGate>& g) {
    if (!g) {
      g = std::make_shared<AnchorDialGate>();
      start = true;
    }
    return g;
  });
  if (start) {
    auto thread = PlainThread::try_start("qv-anchor-ws", [session, gate] {
      if (auto opened = signal_client_or_connect(*session); !opened) {
        log::debug(nearby::kNearbyLog, fmt::format("server anchor: on-demand WS open failed: {}", format_qv_error(opened.error())));
      }
      finish_anchor_dial(session->signal_state(), gate);
    });
    if (!thread) {
      finish_anchor_dial(s, gate);
      return nullptr;
    }
    thread->detach();
  }
  // The bound is on the session's clock; the open's end cuts the wait short.
  const auto options = signal_client_options_for(*session);
  const WaitClock& clock = options.clock ? *options.clock : system_wait_clock();
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(options.timings.on_demand_connect_wait.count());
  // One of the session's tasks: its close ends the wait on a clock that may
  // no longer move.
  auto ended = block_on_listed(*session->runtime(), session->tasks(),
                               anchor_dial_ended_by(gate->done.subscribe(), clock, deadline));
  if (!ended || !*ended) {
    log::debug(nearby::kNearbyLog, "server anchor: on-demand WS open did not finish in time \xE2\x80\x94 skipping the rung");
    return nullptr;
  }
  return live_signal_client(*session);
}

boost::asio::awaitable<void> ws_idle_watchdog(std::weak_ptr<CoreSession> weak) {
  co_await release_signal_server_when(
      std::move(weak),
      [](CoreSession& session, std::uint64_t now, const wires::SignalTimings& timings) {
        const std::uint64_t last = session.signal_state().last_ws_activity.with([](const std::uint64_t& t) { return t; });
        if (now < last || now - last < static_cast<std::uint64_t>(timings.idle_close_after.count())) return ReleaseLook::Wait;
        if (sm::app_lifecycle_table().state() == sm::AppLifecycleState::Foreground) return ReleaseLook::Wait;
        return ReleaseLook::Release;
      },
      "signal WS idle past the timeout but a peer transfer is in flight \xE2\x80\x94 keeping it");
}

void disconnect_signal_server_after_transfers(CoreSession& session) {
  if (!peer_transfer_in_flight(session) || !signal_client_slot(session.signal_state())) {
    disconnect_signal_server(session);
    return;
  }
  log::info(kPresenceLogTarget, "presence off: a peer transfer is in flight \xE2\x80\x94 the signal WS stays until it ends");
  // A new wait replaces one still running: that one may have just seen
  // presence back on and be ending without a disconnect.
  session.signal_state().presence_off_release.with([&](JoinHandle& h) {
    if (h) h.abort();
    h = session.runtime()->spawn(release_signal_server_when(
        session.weak_from_this(),
        [](CoreSession& s, std::uint64_t, const wires::SignalTimings&) {
          return presence_online(s) ? ReleaseLook::Stop : ReleaseLook::Release;
        },
        "presence off but a peer transfer is in flight \xE2\x80\x94 keeping the signal WS"));
  });
}

bool peer_transfer_in_flight(CoreSession& session) {
  auto services = session.session_services_slot().with([](const auto& s) { return s; });
  return services && !services->peer_transfer()->snapshot().empty();
}

std::optional<std::set<std::string>> same_account_online(CoreSession& session) {
  return session.signal_state().same_account_online.with([](const std::optional<std::set<std::string>>& o) { return o; });
}

}  // namespace qv::session
