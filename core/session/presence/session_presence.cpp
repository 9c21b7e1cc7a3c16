/*
 * Runs a session's heartbeat and spreads each ping's answer over the session. start_heartbeat
 * checks that the device may beat, builds a SessionBeatHost and spawns heartbeat_loop; the loop
 * works through that host, which hands answers back to SessionPresence::apply_answer. From there
 * they reach the friend rows, the listeners, the online set, the LAN address book, the roster and
 * the offer inbox. The friend rows, the seen sets and the server client sit behind locks, and
 * listeners are copied out of their slots before they are called.
 */
#include "core/session/presence/session_presence.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/random.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/ports/friend_event_listener.h"
#include "core/platform/http/http_client_pool.h"
#include "core/platform/net_bind/net_binder.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/session/app_update/refresh_client_policy.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/roster_refetch.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/nearby_host/lan_address_book.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/server_api_access.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/session_hooks.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/lan_discovery/local_ipv4.h"
#include "core/wires/server_api/signed_body.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/friends/mailbox_receipts.h"
#include "core/session/server_signal/same_account_presence.h"

namespace qv::session {
namespace session_presence_detail {

// Whole seconds, rounded down: 1'700'000'000'999 ms gives 1'700'000'000.
std::int64_t now_secs(const CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms() / 1000); }

// One heartbeat's view of the session: reached weakly on every call, so the
// loop never keeps the session alive; holds the server client the loop beats
// through until a recycle rebuilds it.
class SessionBeatHost final : public presence::HeartbeatHost {
 public:
  SessionBeatHost(std::weak_ptr<CoreSession> core, std::weak_ptr<SessionPresence> presence, std::shared_ptr<ServerApi> api)
      : core_(std::move(core)), presence_(std::move(presence)), api_("heartbeat server client lock", std::move(api)) {}

  void before_ping() override {
    auto core = core_.lock();
    if (!core) return;
    // Devices whose revocation waited for a transfer are dealt with here, so a transfer that ends
    // between two beats is noticed at the next one.
    accounts::run_deferred_revocations(*core);
    refresh_client_policy(*core, false);
  }

  // No value means that the ping goes out without a candidate, not that the beat fails. That
  // happens with the session gone, no IPv4 address, no key material or device id, or a failed
  // sealing.
  std::optional<std::string> lan_candidate() override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    // The registered binder's address where one is registered (the pinned
    // network), else the address the kernel would leave the LAN from.
    auto binder = platform::registered_net_binder();
    auto ipv4 = binder ? binder->local_ipv4() : std::nullopt;
    // The probe also runs when a binder is registered but has no address to give.
    if (!ipv4) ipv4 = lan::probe_local_ipv4();
    if (!ipv4) return std::nullopt;
    auto material = identity::keystore_identity_material(core->keystore());
    auto device = core->identity().current_device_id();
    if (!material || !device) return std::nullopt;
    // Sealed with the account secret and this device's id, the same pair open_sibling_candidates
    // uses to open it, so the account's other devices can read it.
    auto sealed = presence::seal_lan_candidate(material->account_secret.key(), device->text(), *ipv4,
                                               core->clock().unix_ms());
    if (!sealed) {
      log::debug(kPresenceLogTarget, fmt::format("no LAN candidate this beat: {}", sealed.error().text));
      return std::nullopt;
    }
    return std::move(*sealed);
  }

  // A closed session or a missing identity is returned as a Transport error, so the loop sees it
  // as it would a network failure.
  wires::ApiResult<wires::PresencePingReply> ping(const std::optional<std::string>& candidate) override {
    auto core = core_.lock();
    if (!core) return std::unexpected(wires::ServerApiError::of(wires::ServerApiErrorKind::Transport, "session closed"));
    auto who = server_request_identity(*core);
    if (!who) return std::unexpected(wires::ServerApiError::of(wires::ServerApiErrorKind::Transport, who.error().text));
    nlohmann::json body = nlohmann::json::object();
    if (candidate) body["lan_candidate"] = *candidate;
    // The candidate has to be in the body by now, since the body is moved into the signer together
    // with the method, path and time.
    auto signed_body = wires::sign_request_body(std::move(body),
                                                wires::BodySigner{who->account_id, who->device_id, who->signing_seed.key()},
                                                "POST", wires::presence_ping_path(), now_secs(*core));
    // Takes its own reference under the lock and lets the lock go before the call. recycle_server
    // can then swap the client during a slow ping, and the old one lives until that ping returns.
    auto api = api_.with([](const std::shared_ptr<ServerApi>& a) { return a; });
    core.reset();  // the call may block on the network: hold no session across it
    return api->presence_ping(signed_body);
  }

  void apply_answer(const wires::PresencePingReply& reply) override {
    auto core = core_.lock();
    auto presence = presence_.lock();
    // An answer that arrives after the session or the service has gone is dropped.
    if (core && presence) presence->apply_answer(*core, reply);
  }

  // A failed ping ages the online set: once the server has been silent for a
  // minute with no signalling link, the own devices count as offline.
  void ping_failed(const wires::ServerApiError&) override {
    if (auto core = core_.lock()) refresh_same_account_presence(*core);
  }

  void recycle_server() override {
    // The reset needs no session, so it happens even when the session has gone. It comes before
    // the rebuild so that the new adapter is made after the old clients were dropped.
    platform::reset_http_clients();
    auto core = core_.lock();
    if (!core) return;
    auto rebuilt = build_api_http_client(*core);
    if (!rebuilt) {
      log::warn(kPresenceLogTarget, "heartbeat: rebuilding the server adapter failed; keeping the current one",
                {{"error", format_qv_error(rebuilt.error())}});
      return;
    }
    api_.with([&](std::shared_ptr<ServerApi>& a) { a = std::move(*rebuilt); });
  }

  std::uint16_t jitter_draw() override {
    std::uint16_t draw = 0;
    // Fills both bytes at random, so the draw spans 0 to 65535 and byte order does not matter.
    crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw));
    return draw;
  }

 private:
  std::weak_ptr<CoreSession> core_;
  std::weak_ptr<SessionPresence> presence_;  // owns this host
  NamedMutex<std::shared_ptr<ServerApi>> api_;
};

}  // namespace session_presence_detail

using namespace session_presence_detail;

SessionPresence::SessionPresence(std::weak_ptr<CoreSession> core, presence::PresenceTimings timings)
    : core_(std::move(core)), timings_(timings) {}

SessionPresence::~SessionPresence() { slot_.stop(); }

Status SessionPresence::signal_client_or_connect() {
  auto core = core_.lock();
  if (!core) return fail(ErrorKind::Cancelled, "session closed");
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // argument.
  return session::signal_client_or_connect(*core);
}

void SessionPresence::disconnect_signal_server_after_transfers() {
  if (auto core = core_.lock()) session::disconnect_signal_server_after_transfers(*core);
}

Status SessionPresence::start_heartbeat() {
  auto core = core_.lock();
  if (!core) return fail(ErrorKind::Cancelled, "session closed");
  // Checked before the presence setting, so a revoked device gets the error even with presence
  // off.
  if (core->revoked_mark().load()) {
    return fail(ErrorKind::CertInvalid, "device revoked: this device was removed from the account");
  }
  if (!presence_online(*core)) {
    stop_heartbeat();
    log::debug(kPresenceLogTarget, "heartbeat not started: presence opt-out is on");
    return {};
  }
  // The client and the identity are obtained before stop_heartbeat below, so a failure here leaves
  // a heartbeat that already runs untouched.
  auto api = build_api_http_client(*core);
  if (!api) return fail(api.error());
  // Only a check that an identity can be had; ping fetches it again for each beat.
  if (auto who = server_request_identity(*core); !who) return fail(who.error());
  stop_heartbeat();
  // weak_from_this works only while a shared_ptr owns this service, as install_session_presence
  // arranges. Without one the host's weak pointer would be empty and each answer would be dropped.
  std::shared_ptr<presence::HeartbeatHost> host = std::make_shared<SessionBeatHost>(core_, weak_from_this(), std::move(*api));
  presence::HeartbeatDeps deps;
  deps.host = host;
  deps.kick = kick_;
  // The session's clock also times the waits if it is a WaitClock, which lets a test step the
  // beats. For other clocks the cast gives null and the system's wait clock steps in.
  deps.clock = dynamic_cast<const WaitClock*>(&core->clock());
  if (!deps.clock) deps.clock = &system_wait_clock();
  deps.timings = timings_;
  // The owning reference moves into host_ and stays until stop_heartbeat resets it. Kept only in
  // this function, the host would die on return and leave the loop's weak reference empty.
  host_.with([&](std::shared_ptr<presence::HeartbeatHost>& h) { h = std::move(host); });
  slot_.replace(core->runtime()->spawn(presence::heartbeat_loop(std::move(deps))));
  return {};
}

void SessionPresence::stop_heartbeat() {
  slot_.stop();
  host_.with([](std::shared_ptr<presence::HeartbeatHost>& h) { h.reset(); });
}

// Returns a copy made under the lock, so the caller can read it while later beats change the rows.
std::map<std::string, FriendPresence> SessionPresence::friend_presence() const {
  return friends_.with([](const std::map<std::string, FriendPresence>& f) { return f; });
}

void SessionPresence::apply_answer(CoreSession& core, const wires::PresencePingReply& reply) {
  const std::int64_t now = now_secs(core);
  core.account_live_times().last_server_contact_secs.store(now);
  core.account_live_times().last_presence_ping_secs.store(now);

  friends_.with([&](std::map<std::string, FriendPresence>& rows) {
    for (const auto& note : reply.friend_presence) {
      // Overwrites the account's row; accounts the answer leaves out keep their last one. A
      // missing device list becomes an empty one here, while apply_friend_presence below gets the
      // optional itself and can tell the two apart.
      rows[note.account] = FriendPresence{note.online, note.online_devices.value_or(std::vector<std::string>{})};
    }
  });
  for (const auto& note : reply.friend_presence) friends::apply_friend_presence(core, note.account, note.online, note.online_devices);

  // With no listener nothing is marked seen, so a later ping reports it.
  if (auto listener = core.offer_listener_slot().with([](const std::shared_ptr<OfferListener>& l) { return l; })) {
    // With x already seen, an answer listing x, y, y reports y once: the first y is marked seen
    // before the second is looked up. The pointers returned point into `reply`, so they are good
    // only while it lives.
    const auto fresh = newly_seen(seen_mailbox_, reply.mailbox_notify, [](const wires::MailboxNote& n) { return n.item_id; });
    for (const auto* note : fresh) listener->on_mailbox_notify(note->item_id, note->from_account, note->size_bytes);
  }
  if (auto listener = core.friends().listener.with([](const std::shared_ptr<FriendEventListener>& l) { return l; })) {
    // Keyed by the requesting account, not by a request id.
    const auto fresh = newly_seen(seen_friend_requests_, reply.friend_requests, [](const std::string& from) { return from; });
    for (const auto* from : fresh) listener->on_friend_event(FriendRequestEvent{*from});
  }

  friends::consume_mailbox_receipts(core, reply.sent_receipts);

  // An answer without the field leaves the online set as it was; an empty list is still applied.
  if (reply.online_devices) on_device_presence_frame(core, *reply.online_devices);
  open_sibling_candidates(core, reply.lan_candidates);
  accounts::refetch_roster_if_behind(core, reply.roster_version, roster_refetching_);

  if (reply.pending_offers.empty()) return;
  const auto keys = inbox_keys(core);
  // The keys are fetched once and lent to each call below. Without them no offer in this answer is
  // opened.
  if (!keys) return;
  for (const auto& note : reply.pending_offers) {
    open_sealed_offers(core, PendingOfferItem{note.offer_id, note.from_account, note.sealed_payload, note.total_size},
                       /*check_target_device=*/true, /*look_up_names=*/true, &*keys);
  }
}

void SessionPresence::open_sibling_candidates(CoreSession& core, const std::map<std::string, crypto::Bytes>& candidates) {
  if (candidates.empty()) return;
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return;
  const auto self = core.identity().current_device_id();
  const std::uint64_t now_ms = core.clock().unix_ms();
  for (const auto& [device, sealed] : candidates) {
    // The answer may carry this device's own candidate, which is of no use for dialling a sibling.
    // With no device id known, every entry is tried.
    if (self && device == self->text()) continue;
    auto opened = presence::open_lan_candidate(material->account_secret.key(), device, sealed, now_ms);
    if (opened) {
      // Records the time the sibling sealed the address, not the time it arrived here.
      nearby::record_lan_address(core, device, opened->address, opened->made_ms);
      continue;
    }
    // The same bad candidate can come back with each beat, so the drop log decides per device
    // whether to write a line. It gets the monotonic clock, which a change of wall time does not
    // move.
    const bool log_it =
        drop_log_.with([&](presence::LanCandidateDropLog& l) { return l.should_log(device, core.clock().mono_ms()); });
    if (!log_it) continue;
    log::debug(kPresenceLogTarget, fmt::format("dropping an unopenable sibling LAN candidate: {}", opened.error().text),
               {{"device", device.substr(0, 8)}, {"len", static_cast<std::uint64_t>(sealed.size())}});
  }
}

std::shared_ptr<SessionPresence> install_session_presence(CoreSession& core, presence::PresenceTimings timings) {
  // The core must itself be owned by a shared_ptr here, or weak_from_this gives an empty pointer
  // and the service acts as if the session were closed.
  auto presence = std::make_shared<SessionPresence>(core.weak_from_this(), timings);
  core.set_presence_port(presence);
  return presence;
}

void join_presence_session_hooks(SessionHooks& hooks) {
  // The hook installs the service with default timings but starts no heartbeat; that waits for
  // start_heartbeat. The returned pointer can be dropped because the session's presence port keeps
  // the service alive.
  hooks.join({HookPoint::Open, 24, "presence service", [](CoreSession& core) -> Status {
                (void)install_session_presence(core);
                return {};
              }});
}

}  // namespace qv::session
