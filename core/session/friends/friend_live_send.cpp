/*
 * Sends files to a friend in one blocking call, either live to one of the friend's devices or as
 * an offer addressed to the account. send_to_friend_core collects the pinned key, the device list,
 * presence and LAN facts into FriendRouteFacts, and the route chosen from them decides between an
 * error, an offer and a live attempt. A live attempt may first make a BLE dial while this device
 * is hidden, then walks the friend ladder and starts the sender over the session it opened. The
 * LiveSend struct carries the state shared by those steps. The order matters: the dial comes
 * before the ladder so its link can serve it, and the access check on that link comes after.
 */
#include "core/session/friends/friend_live_send.h"

#include <algorithm>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/contact_store_error.h"
#include "core/services/nearby/ladder/anchor_rungs.h"
#include "core/services/nearby/ladder/lane_heal.h"
#include "core/services/nearby/ladder/rung_marks.h"
#include "core/services/nearby/ladder/send_ladder.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/nearby/send/same_account_send.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_queries.h"
#include "core/session/friends/friend_send_route.h"
#include "core/session/friends/friend_server.h"
#include "core/session/nearby_host/friend_dial.h"
#include "core/session/nearby_host/friend_link_acl.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/server_signal/signal_session.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::friends {
namespace detail_friend_live_send {

constexpr std::string_view kLiveSendLog = "qv::svc::friends";

std::string short_id(std::string_view id, std::size_t n) { return std::string(id.substr(0, std::min(n, id.size()))); }

// The friend's pinned account key, or the contact store's error.
Result<crypto::Ed25519PublicKey> pinned_friend_key(session::CoreSession& core, std::string_view account) {
  // The lookup runs inside the store's with(), and its result is handed out of the lambda, so the
  // error mapping below happens outside that call.
  auto key = core.friends().contacts.with([&](const ContactStore& s) { return contact_of(s.fields, account); });
  if (!key) return fail(map_contact_store_error(std::move(key.error())));
  return *key;
}

// The friend's devices from the server in listing order, stored; the cached
// ids when the server cannot be asked.
std::vector<std::string> friend_device_list(session::CoreSession& core, std::string_view account) {
  // An answer from the server is final even when it lists no device: the cached ids are read only
  // when opening the server or following the keys failed. An empty result can therefore mean
  // either that the server named no device or that it failed while the cache was empty.
  std::vector<std::string> ids;
  auto server = open_friend_server(core);
  std::string failure;
  if (server) {
    auto followed = follow_friend_keys(core, *server, account);
    if (followed) {
      store_friend_device_ids(core, account, followed->devices);
      for (const auto& d : followed->devices) ids.push_back(d.device_id);
      return ids;
    }
    failure = map_contact_store_error(std::move(followed.error())).text;
  } else {
    failure = server.error().text;
  }
  for (const auto& d : friend_device_ids(core, account)) ids.push_back(d.device_id);
  log::debug(kLiveSendLog, "friend key fetch failed — falling back to the cached device ids (local-first)",
             {{"error", failure}, {"cached", ids.size()}});
  return ids;
}

// A LAN address is known for the device: a pairing-peer record, else a
// friend LAN sighting.
bool lan_address_known(nearby::NearbyHost& host, std::string_view device) {
  return host.lookup_pairing_peer(device).has_value() || host.friend_lan_sighting(device).has_value();
}

// Returns the first device in list order with a known LAN address, so with devices A, B, C and
// addresses for B and C the hint is B. An empty list gives no hint.
std::optional<std::string> lan_hint_of(nearby::NearbyHost& host, const std::vector<std::string>& devices) {
  for (const auto& d : devices) {
    if (lan_address_known(host, d)) return d;
  }
  return std::nullopt;
}

// The request is only read and its files are copied, so the caller can keep using it. The picked
// device is not passed on, since the offer is addressed to the account. The id is wrapped in an
// optional because a success without text already means a live send.
Result<std::optional<std::string>> account_offer(session::CoreSession& core, const FriendSendRequest& request) {
  session::CreateOfferRequest offer;
  offer.to_account = request.account;
  offer.files = request.files;
  offer.session_hint = request.session_hint;
  auto id = session::create_transfer_offer_core(core, std::move(offer));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

// State of one live attempt, kept on the stack of send_to_friend_core. `request` is borrowed and
// the ladder body captures this struct by reference, so both must outlive the walk; they do
// because the call blocks until the ladder has returned.
struct LiveSend {
  std::shared_ptr<nearby::NearbyHost> host;
  const FriendSendRequest* request = nullptr;
  crypto::Ed25519PublicKey friend_key{};
  std::string device;
  bool hint_only = false;
  // Set by the ladder body and read after the walk. Being atomic, it can be written from whichever
  // thread runs the body.
  std::atomic<bool> anchor_opened{false};
};

// One walk of the friend ladder: the send over the first anchor whose key
// exchange proves a device of the friend's account.
Result<sessions::SendSessionHandle> walk_friend_ladder(LiveSend& live, const std::shared_ptr<nearby::FirstAttempt>& first,
                                                       const std::shared_ptr<nearby::WalkState>& walk) {
  // The first attempt and the walk state come from the caller instead of being made here, because
  // run_with_lane_heal may call this function a second time and both walks must share them.
  nearby::LadderRun run;
  run.member = nearby::LadderMember::Friend;
  run.peer = live.device;
  run.rungs = nearby::friend_ladder_rungs(*live.host, live.device, live.hint_only);
  run.first_attempt = first;
  run.walk = walk;
  run.block_on = nearby::host_block_on(live.host);
  run.body = [&live](nearby::LadderAttempt a) -> Result<sessions::SendSessionHandle> {
    // Set before the send is tried, so an anchor that opened and then failed its key exchange
    // still counts as opened.
    live.anchor_opened = true;
    nearby::SameAccountSendInputs in;
    in.host = live.host;
    in.peer = live.device;
    in.anchor = a.anchor.transport;
    in.anchor_class = a.anchor.anchor_class;
    // Copied, not moved: the body may run again for another anchor or for the retry, and the
    // request's files are needed later for the sender's manifest.
    in.files = live.request->files;
    in.listener = live.request->listener;
    in.trust = nearby::KexTrust{nearby::FriendTrust{live.request->account, live.friend_key}};
    in.session_id = *a.session_id;
    // The receiver's consent gate knows an accepted offer by its hint.
    if (!live.request->session_hint.empty()) in.transfer_id = live.request->session_hint;
    auto opened = nearby::run_same_account_send(std::move(in));
    // The accepted offer's attempt is told only once a send has opened; a failed anchor leaves it
    // untouched and the ladder's result decides.
    if (opened && live.request->attempt) live.request->attempt->mark_reached_data();
    return opened;
  };
  return nearby::walk_send_ladder(*live.host, std::move(run));
}

// The ladder (retried once through the lane heal on a trust-lane mismatch)
// and the start of the sender over what it opened.
Status run_live_send(session::CoreSession& core, LiveSend& live) {
  // Order: open a session over the ladder, register it with the attempt, announce it, then start
  // the sender. An error at either of the first two steps returns before any transfer is started.
  const FriendSendRequest& request = *live.request;
  log::debug(kLiveSendLog, "post_accept: walking the friend anchor ladder (LAN → relay)", {{"peer", short_id(request.account, 8)}});
  const std::string session_text = crypto::hex_lower(request.session_id);
  auto first = std::make_shared<nearby::FirstAttempt>(nearby::LadderSessionId(request.session_id));
  auto walk = std::make_shared<nearby::WalkState>();
  // Used only when the host keeps no cooldowns of its own. It lives for this call, so cooldowns
  // recorded in it do not carry over to the next send. The reference binds to one of the two
  // objects without copying.
  nearby::HealCooldowns fallback;
  nearby::HealCooldowns& cooldowns = live.host->heal_cooldowns() ? *live.host->heal_cooldowns() : fallback;
  auto opened = nearby::run_with_lane_heal(*live.host, cooldowns, live.device, session_text, request.listener,
                                           [&] { return walk_friend_ladder(live, first, walk); });
  if (!opened) return fail(std::move(opened.error()));
  if (request.attempt) {
    // Asked after the ladder and before the start, since the walk can take long enough for the
    // attempt to be abandoned meanwhile. A refusal ends the send here.
    if (Status registered = request.attempt->start_session(session_text); !registered) return registered;
  }
  if (request.user_initiated) tell_friend_send_started(core, request.account, session_text, "live", request.files);
  sessions::CoreTransferRequest start;
  start.manifest = request.files;
  start.peer_account_id = request.account;
  return sessions::start_core_transfer(core, *opened, std::move(start));
}

}  // namespace detail_friend_live_send

namespace detail_friend_hidden_dial {

// Only looks at routing that already exists and does not create it. Without routing the answer is
// false, so the device counts as hidden.
bool nearby_visible(session::CoreSession& core) {
  auto routing = nearby::session_nearby_routing_if_made(core);
  return routing && routing->nearby_visible();
}

// The preconditions, in the order they are asked: each later one only once
// the earlier ones held. The first that fails, or none when the dial applies.
std::optional<std::string_view> hidden_dial_withheld(session::CoreSession& core, nearby::NearbyHost& host,
                                                     ble::BleLink& link, std::string_view account,
                                                     std::string_view device) {
  // The own device id is needed by both binding checks below. The returned reasons are string
  // literals, so the views stay valid after the return.
  const auto own = nearby::this_device_id(core);
  if (!own) return "no device identity";
  // The two binding checks that follow differ only in their last argument. The dial goes on only
  // when the lookup finds nothing with false and finds a binding with true; any other combination
  // withholds it.
  if (!link.reconnect_peer_get(device)) return "not in the BLE reconnect set";
  // Hidden from the friend, yet the device is proven to be the friend's and admitted.
  if (!device_account_binding(core, account, device, *own, false)) return "this device is not hidden from the friend";
  if (device_account_binding(core, account, device, *own, true)) return "the device is not proven and admitted";
  if (auto handle = link.lookup_ble_handle(device); handle && link.has_live_ble_conn(*handle)) return "a link is up";
  if (host.has_ble_peer_binding(device)) return "a BLE binding exists";
  // The link's dial rule knows siblings and paired devices; a device of this
  // friend, not blocked, may be dialed for the friend's own send.
  if (!link.may_dial_peer(device) && friend_contact_of_device(core, device) != account) {
    return "the device may not be dialed";
  }
  // A burst already dialing the device, or a link already back, needs no dial of ours.
  const auto entry = link.reconnect_peer(device);
  // A device without an entry passes this check. With an entry, either flag is enough to withhold
  // the dial.
  if (entry && (entry->burst_running || entry->link_back)) return "the reconnect burst has it";
  // A LAN anchor would make the BLE dial pointless, so it is withheld when one can open.
  if (nearby::open_lan_anchor(host, device)) return "a LAN anchor can open";
  return std::nullopt;
}

// The re-dial and the friend-link proof under one budget.
boost::asio::awaitable<bool> dial_and_prove(std::weak_ptr<session::CoreSession> weak, std::shared_ptr<ble::BleLink> link,
                                            std::string device, std::chrono::milliseconds budget) {
  // The arguments are taken by value because the coroutine suspends and its frame must own them.
  // The core is held weakly, so a waiting dial does not keep it alive.
  const std::uint64_t start = link->clock().mono_ms();
  auto reconnect = link->ble_transfer_reconnect(budget, device);
  auto connected = co_await std::move(reconnect);
  if (!connected) {
    log::debug(ble::kWireLog, "own-send friend link: no connect inside the budget",
               {{"peer", ble::cut(device, 16)}, {"error", connected.error().text}});
    co_return false;
  }
  const std::uint64_t spent = link->clock().mono_ms() - start;
  // A negative budget is raised to 0 before the conversion to unsigned, which would otherwise turn
  // it into a huge number.
  const auto budget_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(budget.count(), 0));
  nearby::FriendDialOptions options;
  // The proof gets what the connect left over: with a budget of 4000 ms and 1500 ms spent it has
  // 2500 ms, and with 4500 ms spent it has 0. The comparison comes first because the unsigned
  // subtraction would wrap.
  options.budget = std::chrono::milliseconds(spent >= budget_ms ? 0 : budget_ms - spent);
  options.allowed_while_hidden = true;
  auto proof = nearby::friend_dial_auth(weak, *connected, device, options);
  // The dial logs and cools down its own failure; the ladder follows either way.
  (void)co_await std::move(proof);
  // True means the link connected, whatever the proof gave.
  co_return true;
}

}  // namespace detail_friend_hidden_dial
using namespace detail_friend_hidden_dial;

// Blocks the calling thread until the dial has finished, so it must not be called from a thread
// the runtime needs to make progress. A missing core reference, link or runtime, or a failed
// precondition, returns the default outcome with both flags false.
HiddenDialOutcome hidden_own_send_dial(session::CoreSession& core, std::string_view account, std::string_view device) {
  const auto budget = core.friend_timings().hidden_dial_budget;
  auto self = core.weak_from_this().lock();
  auto link = ble::session_ble_link(core);
  auto runtime = core.runtime();
  if (!self || !link || !runtime) return {};
  auto host = nearby::core_nearby_host(self);
  if (auto withheld = hidden_dial_withheld(core, *host, *link, account, device)) {
    log::debug(ble::kWireLog, "own-send friend link: no hidden dial", {{"peer", ble::cut(device, 16)}, {"why", *withheld}});
    return {};
  }
  log::debug(ble::kWireLog, "hidden: dialing a friend for this user's own send (d-0flmqb)",
             {{"peer", ble::cut(device, 16)}, {"account", ble::cut(account, 8)}, {"budget_ms", budget.count()}});
  HiddenDialOutcome out;
  out.ran = true;
  auto dial = dial_and_prove(self, link, std::string(device), budget);
  (void)runtime->block_on(std::move(dial));
  // The friend dial bound the link with the device's proven keys.
  const auto handle = link->lookup_ble_handle(device);
  // Read from the link and the host after the dial rather than from the coroutine's result, which
  // reports only the connect. A link whose proof failed can thus leave `ran` true and `keys_found`
  // false.
  out.keys_found = handle && host->friend_ble_peer_for(*handle, device);
  return out;
}

// Visibility is read again here because it may have changed while the send ran; once this device
// is visible the link is left alone. A failed check is only logged, so it cannot change the send's
// result.
void settle_hidden_dial_links(session::CoreSession& core, std::string_view device, const HiddenDialOutcome& dial) {
  if (!dial.keys_found || nearby_visible(core)) return;
  if (Status s = nearby::enforce_device_acl_on_links(core, device); !s) {
    log::debug(ble::kWireLog, "own-send friend link: access list check failed", {{"error", s.error().text}});
  }
}

Result<std::optional<std::string>> send_to_friend_core(session::CoreSession& core, FriendSendRequest request) {
  using namespace detail_friend_live_send;
  // Checked before anything is looked up or cleared, so an empty request has no side effects.
  if (request.files.empty()) return fail(ErrorKind::InvalidArgument, "send_to_friend: no files");
  auto self = core.weak_from_this().lock();
  if (!self) return fail(ErrorKind::Internal, "send_to_friend: the core is closing");
  auto host = nearby::core_nearby_host(self);
  // Rung marks are filed under the picked device, or under the account when none was picked. Old
  // marks under that key are cleared first, so what is found there afterwards belongs to this
  // send.
  const std::string send_key = request.target_device.value_or(request.account);
  if (auto* marks = host->rung_marks()) marks->clear(send_key);

  // An account that is not a friend ends here, before the server is asked for its devices.
  if (auto key = pinned_friend_key(core, request.account); !key) return std::unexpected(std::move(key.error()));
  const std::vector<std::string> devices = friend_device_list(core, request.account);
  // Read a second time because friend_device_list follows the friend's keys in between. The ladder
  // checks certificates against this later value, and a contact that has gone meanwhile ends the
  // send.
  auto friend_key = pinned_friend_key(core, request.account);
  if (!friend_key) return std::unexpected(std::move(friend_key.error()));

  // A failed connect does not end the send, since a LAN address may still be enough. The facts
  // below read the client afresh after this attempt.
  if (auto opened = session::signal_client_or_connect(core); !opened) {
    log::debug(kLiveSendLog, "on-demand WS open failed before the friend send — falling through to the presence gate",
               {{"error", opened.error().text}});
  }
  FriendRouteFacts facts;
  facts.devices = devices;
  facts.target = request.target_device;
  facts.has_signal_client = session::live_signal_client(core) != nullptr;
  facts.friend_present = presence_online_accounts(core).contains(request.account);
  facts.lan_hint = lan_hint_of(*host, devices);
  // The user's pick wins over the hint: with target B and hint A the candidate is B, and the LAN
  // check below asks about B only.
  const std::optional<std::string> candidate = facts.target ? facts.target : facts.lan_hint;
  facts.candidate_on_lan = candidate && lan_address_known(*host, *candidate);
  const bool online = friend_send_online(facts);
  log::debug(kLiveSendLog, "post_accept: live-send precondition",
             {{"has_signal_client", facts.has_signal_client},
              {"friend_present", facts.friend_present},
              {"lan_reachable", facts.lan_hint.has_value()},
              {"target_on_lan", facts.candidate_on_lan},
              {"online", online},
              {"devices", devices.size()}});
  const FriendRoute route = choose_friend_route(facts);
  log::debug(kLiveSendLog, "post_accept: friend send route chosen", {{"route", std::string(friend_route_text(route.kind))}});

  switch (route.kind) {
    case FriendRouteKind::NoDevice:
      return std::unexpected(friend_no_device_error(request.account, candidate.value_or(""), !devices.empty()));
    case FriendRouteKind::OfferAccount:
      // The worker of an accepted offer gets an error here, so accepting an offer does not create
      // another one.
      if (!request.user_initiated) return std::unexpected(friend_no_device_error(request.account, "", false));
      log::info(kLiveSendLog, "friend discloses no device — addressing the ACCOUNT (offer-first)",
                {{"peer", short_id(request.account, 8)}});
      return account_offer(core, request);
    case FriendRouteKind::Unreachable:
      if (!facts.has_signal_client) {
        // Marked only when there is no signal client: 1 if the host has a signal URL, 0 if it has
        // none.
        if (auto* marks = host->rung_marks()) marks->mark(send_key, host->has_signal_url() ? 1 : 0);
      }
      return std::unexpected(friend_unreachable_error(request.account, facts.has_signal_client));
    case FriendRouteKind::Live: break;
  }

  LiveSend live;
  live.host = host;
  live.request = &request;
  live.friend_key = *friend_key;
  live.device = *route.device;
  live.hint_only = !request.target_device && request.user_initiated && devices.empty() && facts.has_signal_client;
  // Runs before the ladder so that a proven BLE link is there when the rungs are tried. The
  // outcome is kept only for the settling step and does not decide whether the ladder runs.
  const HiddenDialOutcome dial = hidden_own_send_dial(core, request.account, live.device);
  auto sent = run_live_send(core, live);
  // Done on success and failure alike, and only after run_live_send has returned, so the check
  // cannot drop the link while the ladder is still using it.
  settle_hidden_dial_links(core, live.device, dial);
  if (sent) return std::optional<std::string>{};
  if (live.hint_only && !live.anchor_opened) {
    log::info(kLiveSendLog, "friend LAN hint did not answer — falling back to the account-addressed offer (d-0eop8w)",
              {{"peer", short_id(request.account, 8)}});
    if (facts.friend_present) return account_offer(core, request);
    return std::unexpected(friend_no_device_error(request.account, "", false));
  }
  // The mark is looked up under the device and copied to the key of this send. That matters when
  // no device was picked: the send is then filed under the account, where the device's mark would
  // not be found.
  if (auto* marks = host->rung_marks()) {
    if (auto mark = marks->get(live.device)) marks->mark(send_key, *mark);
  }
  return std::unexpected(std::move(sent.error()));
}

// The session id and the hint are two separate draws of 16 random bytes. The hint is written as 32
// hex characters, while the id stays binary until the live send needs its text.
Result<std::optional<std::string>> send_to_friend_device_core(session::CoreSession& core, std::string_view account,
                                                              std::vector<sessions::SendFile> files,
                                                              std::shared_ptr<sessions::SendListener> listener,
                                                              std::optional<std::string> target_device) {
  FriendSendRequest request;
  request.account = std::string(account);
  request.files = std::move(files);
  request.listener = std::move(listener);
  request.target_device = std::move(target_device);
  request.user_initiated = true;
  request.session_id = crypto::random_array<16>();
  request.session_hint = crypto::hex_lower(crypto::random_array<16>());
  return send_to_friend_core(core, std::move(request));
}

}  // namespace qv::friends
