/*
 * Moves clips between the devices of one account over the LAN. An outgoing clip goes from a list
 * of push targets through dial_clip_wire, which opens a connection, runs the caller's exchange on
 * it and leaves it in the service's wire cache. Publishing, re-sending a history row and
 * back-filling a sighted device share that path; ClipPeerHost is the bundle of callbacks and state
 * that they and the incoming route hand to the connection code. The last local clip, the history,
 * the back-fill slots and the cache live in ClipboardService. Work that outlasts a call keeps a
 * weak pointer to the core and locks it for one step at a time.
 */
#include "core/session/clipboard/clip_session.h"

#include "core/session/clipboard/clip_serve_session.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/services/discovery/lan_dial_hint.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/session/core_session.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/roster_relabel/roster_devices.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/profile_gossip/sibling_gossip.h"
#include "core/session/store_file.h"

namespace qv::clipboard {

namespace {

constexpr std::string_view kClipSessionLog = "qv::svc::clipboard";

// The core is locked only while the host is built; the exchange then runs on what the host holds,
// so this pointer does not keep the core alive for as long as the line stays open.
boost::asio::awaitable<Status> serve_routed_clip_line(std::weak_ptr<session::CoreSession> weak,
                                                      std::shared_ptr<ports::ControlTransport> line) {
  std::optional<ClipPeerHost> host;
  if (auto core = weak.lock()) host = clip_peer_host(*core);
  if (!host) co_return fail(ErrorKind::Transport, "clipboard: the core is closing");
  auto serving = serve_clip_connection(std::move(*host), std::move(line));
  co_return co_await std::move(serving);
}

// The dial and the exchange, under one bound.
boost::asio::awaitable<Result<ClipWire>> dial_and_open_clip_wire(std::shared_ptr<nearby::NearbyHost> nearby,
                                                                 ClipPeerHost host, ports::SocketEndpoint endpoint,
                                                                 std::string device_id) {
  auto dialing = nearby->dial_lan_control(endpoint);
  auto line = co_await std::move(dialing);
  if (!line) co_return std::unexpected(std::move(line.error()));
  auto opening = open_clip_wire(host, std::move(*line), std::move(device_id));
  co_return co_await std::move(opening);
}

// Both arguments are references that the coroutine uses after it suspends, so they must outlive
// it. dial_clip_wire meets this by blocking until the coroutine has finished.
boost::asio::awaitable<Status> run_on_clip_wire(const std::function<boost::asio::awaitable<Status>(ClipWire&)>& on_wire,
                                                ClipWire& wire) {
  auto running = on_wire(wire);
  co_return co_await std::move(running);
}

// Asks the server to wake the account's other devices when one of them did
// not get the clip over the LAN. One request covers them all: it names no
// device.
void wake_devices_for_missed_clip(session::CoreSession& core, const std::vector<std::string>& delivered) {
  // The own device id is needed to leave this device out of the roster; without credentials no
  // wake is asked for.
  auto creds = nearby::core_nearby_host(core.shared_from_this())->local_kex_credentials();
  if (!creds) return;
  std::size_t siblings = 0;
  bool missed = false;
  // The roster is compared, not the push targets, so a sibling that showed no LAN address counts
  // as missed too. With a roster of this device, A and B and only A delivered, siblings is 2,
  // missed is true and one wake goes out. A roster holding only this device sends none.
  for (const auto& d : session::list_roster_devices(core)) {
    if (d.device_id == creds->device_id) continue;
    ++siblings;
    missed = missed || std::find(delivered.begin(), delivered.end(), d.device_id) == delivered.end();
  }
  if (!missed) return;
  log::info(kClipSessionLog, "a same-account device missed the clip over LAN — asking the server to wake it",
            {{"siblings", siblings}, {"delivered", delivered.size()}});
  session::push_wake(core, "clipboard");
}

// Frees the device's slot, so that the same clip may be pushed to it again at its next sighting. A
// device without a slot is left alone.
void clear_clip_backfill(ClipboardService& service, std::string_view device_id) {
  service.backfill.with([&](std::map<std::string, std::string, std::less<>>& m) {
    if (auto it = m.find(device_id); it != m.end()) m.erase(it);
  });
}

// The back-fill of `clip` to `device_id`, on its own thread: the core is held
// only for each attempt.
void run_clip_backfill(std::weak_ptr<session::CoreSession> weak, ClipRecord clip, std::string device_id) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto core = weak.lock();
    if (!core) return;
    auto& service = core->clipboard().service();
    // A newer copy may have replaced the clip during the pause, and pushing the old one would put
    // stale content on the other device. The slot can stay as it is, since it names the old clip
    // id and does not hold back the newer one.
    if (attempt > 0) {
      auto now = service.current_local_clip();
      if (!now || now->clip_id != clip.clip_id) return;
    }
    // Looked up afresh on each attempt, because the device may have gained, lost or changed its
    // address during the pause.
    std::optional<ClipPushTarget> target;
    for (auto& t : current_clip_push_targets(*core)) {
      if (t.device_id == device_id) target = std::move(t);
    }
    // Starts out as a failure, so an attempt that finds no address is counted and followed by a
    // pause just like a failed push.
    Status pushed = fail(ErrorKind::PeerNotReachable, "no LAN control address for the device");
    if (target) {
      auto host = clip_peer_host(*core);
      pushed = dial_clip_wire(*core, *target, [&](ClipWire& wire) { return push_clip(host, wire, clip); });
    }
    if (pushed) {
      log::debug(kClipSessionLog, "clipboard back-fill delivered", {{"peer", device_id.substr(0, 16)}});
      return;
    }
    log::debug(kClipSessionLog, "clipboard back-fill failed", {{"error", format_qv_error(pushed.error())}});
    // No pause follows the last attempt. Pauses are indexed by the attempt that failed, so five
    // attempts use entries 0 to 3 and dial_backoff_ms needs at least four.
    if (attempt + 1 == kAttempts) break;
    const auto& pauses = service.timings.dial_backoff_ms;
    // This pointer must stay in scope through the sleep: the clock is a reference into the nearby
    // host, and the core is let go before the sleep begins.
    const auto nearby = nearby::core_nearby_host(core);
    const WaitClock& clock = nearby->clock();
    const std::uint64_t until = clock.mono_ms() + pauses[static_cast<std::size_t>(attempt)];
    auto runtime = core->runtime();
    // Releases the core for the length of the pause, so a closing session does not have to wait
    // for it. The service and pauses references must not be used past this point.
    core.reset();
    (void)runtime->block_on(clock.sleep_until(until));
  }
  // Reached only after the fifth failure. A delivered clip returns earlier and keeps its slot,
  // which is what stops a second push of it.
  if (auto core = weak.lock()) clear_clip_backfill(core->clipboard().service(), device_id);
  log::debug(kClipSessionLog, "clipboard back-fill gave up — re-armed for this peer's next appearance");
}

}  // namespace

std::function<boost::asio::awaitable<Status>(std::shared_ptr<ports::ControlTransport>)> clipboard_conn_route(
    const std::shared_ptr<session::CoreSession>& core) {
  return [weak = std::weak_ptr<session::CoreSession>(core)](std::shared_ptr<ports::ControlTransport> line) {
    // The coroutine takes its own copies of the weak pointer and the line, so it does not depend
    // on this closure staying alive while it runs.
    return serve_routed_clip_line(weak, std::move(line));
  };
}

// The core must already be owned by a shared_ptr, as shared_from_this needs one. The two callbacks
// that act on the session lock the core on each call and do nothing once it is gone.
ClipPeerHost clip_peer_host(session::CoreSession& core) {
  auto nearby = nearby::core_nearby_host(core.shared_from_this());
  ClipPeerHost h;
  h.service = core.clipboard().shared_service();
  h.credentials = [nearby] { return nearby->local_kex_credentials(); };
  h.is_revoked = [nearby](const std::string& id) { return nearby->is_revoked(id); };
  // A raw pointer into the nearby host. The credentials and is_revoked closures hold that host by
  // shared_ptr, so the pointer stays valid while this ClipPeerHost or a copy with those closures
  // exists.
  h.clock = &nearby->clock();
  h.serve_fetch = [weak = core.weak_from_this()](const std::string& clip_id, const std::string& peer) {
    auto held = weak.lock();
    if (!held) {
      log::debug(kClipSessionLog, "clipboard fetch with nothing served — dropping");
      return;
    }
    clip_serve_fetch(*held, clip_id, peer);
  };
  h.rearm_dial_hint = [weak = core.weak_from_this()](const std::string& peer,
                                                     const std::optional<ports::SocketAddr>& from) {
    auto held = weak.lock();
    if (!held) return;
    // Without a routing there is no registry to update, and the hint is simply skipped.
    if (auto routing = nearby::session_nearby_routing_if_made(*held)) {
      discovery::rearm_lan_dial_hint(routing->registry(), peer, from);
    }
  };
  return h;
}

std::vector<ClipPushTarget> clip_push_targets(const std::vector<discovery::UnifiedDeviceRow>& rows) {
  std::vector<ClipPushTarget> out;
  // Rows are not merged by device id, so a device listed twice yields two targets.
  for (const auto& r : rows) {
    if (r.same_account && r.device_id && r.lan_control_addr) out.push_back({*r.device_id, *r.lan_control_addr});
  }
  return out;
}

std::vector<ClipPushTarget> current_clip_push_targets(session::CoreSession& core) {
  auto routing = nearby::session_nearby_routing_if_made(core);
  // No routing means no known devices, which callers see as an empty list and not as an error.
  if (!routing) return {};
  return clip_push_targets(routing->registry().snapshot());
}

// Opens a new connection on every call and never looks in the wire cache; a caller that wants a
// cached one must try it first. It blocks twice, once to connect and once for on_wire, and only a
// wire on which on_wire succeeded is stored.
Status dial_clip_wire(session::CoreSession& core, const ClipPushTarget& target,
                      const std::function<boost::asio::awaitable<Status>(ClipWire&)>& on_wire) {
  auto parsed = sessions::lan_send_target_of(target.lan_control_addr, target.device_id);
  if (!parsed) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("bad lan_control_addr {}: {}", target.lan_control_addr, parsed.error().text));
  }
  auto nearby = nearby::core_nearby_host(core.shared_from_this());
  auto host = clip_peer_host(core);
  // An absolute point on the monotonic clock that bounds the dial and the key exchange together.
  // It does not cover on_wire, which runs in a separate block_on below.
  const std::uint64_t deadline = host.clock->mono_ms() + host.service->timings.exchange_ms;
  auto opened = core.runtime()->block_on(
      with_timeout(*host.clock, deadline, dial_and_open_clip_wire(nearby, host, parsed->control_addr, target.device_id)));
  // The result has three layers, to be checked from the outside in: the run itself failed, the
  // deadline passed and the optional is empty, or the dial or exchange returned its own error.
  // Only after all three checks may the wire be taken out.
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) {
    return fail(ErrorKind::Transport,
                fmt::format("clipboard: peer at {} did not complete the KEX in time", target.lan_control_addr));
  }
  if (!**opened) return std::unexpected(std::move((*opened)->error()));
  ClipWire wire = std::move(***opened);
  auto done = core.runtime()->block_on(run_on_clip_wire(on_wire, wire));
  // Returning here keeps a connection whose exchange failed out of the cache, where a later fetch
  // would pick it up.
  if (!done) return std::unexpected(std::move(done.error()));
  // Kept open a while for a fetch that follows.
  host.service->wire_cache.store(
      target.device_id, CachedClipWire{wire.line, std::make_shared<const crypto::SecretBytes>(std::move(wire.kex_secret)),
                                       host.clock->mono_ms()});
  return {};
}

ClipPublishReport clipboard_publish_fanout(session::CoreSession& core, const ClipRecord& clip) {
  const auto targets = current_clip_push_targets(core);
  log::info(kClipSessionLog, "clipboard publish fan-out",
            {{"clip_id", clip.clip_id}, {"kind", clip_kind_name(clip.kind)}, {"targets", targets.size()}});
  ClipPublishReport report{clip.clip_id, targets.size(), 0};
  auto host = clip_peer_host(core);
  std::vector<std::string> delivered;
  // Targets are served in turn and each may take up to exchange_ms just to connect, so slow
  // devices add up. A failed push is logged and the loop moves on to the next device.
  for (const auto& t : targets) {
    // A sibling the clip goes to is one met: its profile follows, once a run.
    session::gossip_profile_to_peer(core, t.device_id);
    auto pushed = dial_clip_wire(core, t, [&](ClipWire& wire) { return push_clip(host, wire, clip); });
    if (pushed) {
      ++report.sent;
      delivered.push_back(t.device_id);
      log::info(kClipSessionLog, "clipboard push written",
                {{"peer", t.device_id.substr(0, 16)}, {"addr", t.lan_control_addr}, {"clip_id", clip.clip_id}});
    } else {
      log::info(kClipSessionLog, "clipboard push failed",
                {{"peer", t.device_id.substr(0, 16)}, {"addr", t.lan_control_addr}, {"clip_id", clip.clip_id},
                 {"error", format_qv_error(pushed.error())}});
    }
  }
  if (targets.empty()) {
    log::info(kClipSessionLog, "clipboard publish reached NO peers — no same-account device holds a LAN address",
              {{"clip_id", clip.clip_id}});
  } else {
    log::info(kClipSessionLog, "clipboard publish fan-out done",
              {{"clip_id", clip.clip_id}, {"targets", targets.size()}, {"sent", report.sent}});
  }
  // Also runs when there were no targets at all: delivered is then empty, so any sibling in the
  // roster counts as missed and the wake is requested.
  wake_devices_for_missed_clip(core, delivered);
  return report;
}

Result<ClipPublishReport> publish_text_clip(session::CoreSession& core, std::string text) {
  auto& service = core.clipboard().service();
  if (!service.enabled()) return fail(clip_error_to_qv(ClipError::disabled()));
  // The limit counts bytes, not characters, and a text of exactly kClipTextMaxBytes still passes.
  if (text.size() > kClipTextMaxBytes) {
    return fail(clip_error_to_qv(ClipError::payload_too_large(text.size(), kClipTextMaxBytes)));
  }
  // Read before admission, which takes the own device id; a credentials error therefore returns
  // before admit_local_text has seen the text.
  auto creds = nearby::core_nearby_host(core.shared_from_this())->local_kex_credentials();
  if (!creds) return std::unexpected(std::move(creds.error()));
  const std::string own = creds->device_id;
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms());
  // A text that is not admitted is no error: the default report, with an empty clip id and zero
  // counts, tells the caller that nothing went out.
  if (!service.admit_local_text(text, now, own)) return ClipPublishReport{};
  auto clip = new_text_clip(own, std::move(text), now);
  if (!clip) return fail(clip_error_to_qv(clip.error()));
  service.record_clip(*clip, true);
  // Stored before the fan-out, so this stays the last local clip even if every push fails.
  service.last_local.with([&](std::optional<ClipRecord>& l) { l = *clip; });
  return clipboard_publish_fanout(core, *clip);
}

// Bypasses admit_local_text, record_clip and last_local, so sending an old row again neither meets
// the debounce nor replaces the clip that sightings back-fill.
Status resend_clip_history_row(session::CoreSession& core, std::string_view key, std::string_view device_id) {
  auto& service = core.clipboard().service();
  if (!service.enabled()) return fail(clip_error_to_qv(ClipError::disabled()));
  auto text = service.history.with([&](const ClipHistory& h) { return clip_history_text(h, key); });
  if (!text) {
    return fail(ErrorKind::InvalidArgument, fmt::format("clipboard history {} has no re-sendable text", key));
  }
  std::optional<ClipPushTarget> target;
  for (auto& t : current_clip_push_targets(core)) {
    // Keeps the last matching row if the device is listed more than once.
    if (t.device_id == device_id) target = std::move(t);
  }
  if (!target) return fail(clip_error_to_qv(ClipError::no_lan_path()));
  auto creds = nearby::core_nearby_host(core.shared_from_this())->local_kex_credentials();
  if (!creds) return std::unexpected(std::move(creds.error()));
  auto clip = new_text_clip(creds->device_id, std::move(*text), static_cast<std::int64_t>(core.clock().unix_ms()));
  if (!clip) return fail(clip_error_to_qv(clip.error()));
  log::info(kClipSessionLog, "clipboard history row re-sent to one device",
            {{"clip_id", clip->clip_id}, {"peer", target->device_id.substr(0, 16)}});
  auto host = clip_peer_host(core);
  return dial_clip_wire(core, *target, [&](ClipWire& wire) { return push_clip(host, wire, *clip); });
}

void clip_backfill_on_sighting(session::CoreSession& core, std::string_view device_id) {
  auto& service = core.clipboard().service();
  if (device_id.empty() || !service.enabled()) return;
  auto clip = service.current_local_clip();
  if (!clip) return;
  // A cheap look on the caller's thread that spares a thread for a device already given this clip.
  // It claims nothing, so the decision is made again under the lock inside the thread.
  const bool already = service.backfill.with([&](const std::map<std::string, std::string, std::less<>>& m) {
    auto it = m.find(device_id);
    return it != m.end() && it->second == clip->clip_id;
  });
  if (already) return;
  // The thread is detached, so it owns the clip and a string copy of the id; the caller's
  // string_view may be gone by the time it runs.
  std::thread([weak = core.weak_from_this(), clip = std::move(*clip), id = std::string(device_id)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    bool target = false;
    // Checked before the slot is claimed. Otherwise a device without a LAN address would be marked
    // as served and its next sighting, perhaps with an address, would be ignored.
    for (const auto& t : current_clip_push_targets(*core)) target = target || t.device_id == id;
    if (!target) return;
    auto& service = core->clipboard().service();
    // Test and claim happen under one lock. If two sightings of a device both pass the first look,
    // the first thread writes the clip id into the slot, and the second finds it there and stops.
    const bool fresh = service.backfill.with([&](std::map<std::string, std::string, std::less<>>& m) {
      auto& slot = m[id];
      if (slot == clip.clip_id) return false;
      slot = clip.clip_id;
      return true;
    });
    if (!fresh) {
      log::debug(kClipSessionLog, "clipboard back-fill debounced — already sent in this reachability window",
                 {{"peer", id.substr(0, 16)}, {"clip_id", clip.clip_id}});
      return;
    }
    log::info(kClipSessionLog, "clipboard back-fill to a device that appeared after the copy",
              {{"peer", id.substr(0, 16)}, {"clip_id", clip.clip_id}, {"kind", clip_kind_name(clip.kind)}});
    // run_clip_backfill locks the core for each attempt; a reference kept here would hold the core
    // through all the pauses.
    core.reset();
    run_clip_backfill(std::move(weak), std::move(clip), std::move(id));
  }).detach();
}

Status set_clipboard_enabled(session::CoreSession& core, bool enabled) {
  auto& service = core.clipboard().service();
  // Set before the cleanup, so publish calls that start from here on are refused while the state
  // is being cleared.
  service.apply_enabled(enabled);
  if (!enabled) {
    service.wire_cache.clear();
    service.last_local.with([](std::optional<ClipRecord>& l) { l.reset(); });
    service.backfill.with([](std::map<std::string, std::string, std::less<>>& m) { m.clear(); });
    // A staging folder that cannot be removed does not fail the switch; the error code is dropped.
    std::error_code ec;
    if (!service.staging_root.empty()) std::filesystem::remove_all(service.staging_root, ec);
  }
  // The new state is already in force in memory, so an error from here means only that it was not
  // written to disk.
  return session::write_store_file(core.data_dir(), kClipboardPrefsFile, encode_clipboard_prefs({enabled}),
                                   "write clipboard prefs");
}

void set_clipboard_listener(session::CoreSession& core, std::shared_ptr<ClipboardListener> listener) {
  core.clipboard().service().set_listener(std::move(listener));
}

}  // namespace qv::clipboard
