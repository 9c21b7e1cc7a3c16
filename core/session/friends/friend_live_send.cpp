#include "core/session/friends/friend_live_send.h"

#include <algorithm>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/contact_store_error.h"
#include "core/services/nearby/ladder/lane_heal.h"
#include "core/services/nearby/ladder/rung_marks.h"
#include "core/services/nearby/ladder/send_ladder.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/nearby/send/same_account_send.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_queries.h"
#include "core/session/friends/friend_send_route.h"
#include "core/session/friends/friend_server.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/server_signal/signal_session.h"

namespace qv::friends {
namespace detail_friend_live_send {

constexpr std::string_view kLiveSendLog = "qv::svc::friends";

std::string short_id(std::string_view id, std::size_t n) { return std::string(id.substr(0, std::min(n, id.size()))); }

// The friend's pinned account key, or the contact store's error.
Result<crypto::Ed25519PublicKey> pinned_friend_key(session::CoreSession& core, std::string_view account) {
  auto key = core.friends().contacts.with([&](const ContactStore& s) { return contact_of(s.fields, account); });
  if (!key) return fail(map_contact_store_error(std::move(key.error())));
  return *key;
}

// The friend's devices from the server in listing order, stored; the cached
// ids when the server cannot be asked.
std::vector<std::string> friend_device_list(session::CoreSession& core, std::string_view account) {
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

std::optional<std::string> lan_hint_of(nearby::NearbyHost& host, const std::vector<std::string>& devices) {
  for (const auto& d : devices) {
    if (lan_address_known(host, d)) return d;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> account_offer(session::CoreSession& core, const FriendSendRequest& request) {
  session::CreateOfferRequest offer;
  offer.to_account = request.account;
  offer.files = request.files;
  offer.session_hint = request.session_hint;
  auto id = session::create_transfer_offer_core(core, std::move(offer));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

struct LiveSend {
  std::shared_ptr<nearby::NearbyHost> host;
  const FriendSendRequest* request = nullptr;
  crypto::Ed25519PublicKey friend_key{};
  std::string device;
  bool hint_only = false;
  std::atomic<bool> anchor_opened{false};
};

// One walk of the friend ladder: the send over the first anchor whose key
// exchange proves a device of the friend's account.
Result<sessions::SendSessionHandle> walk_friend_ladder(LiveSend& live, const std::shared_ptr<nearby::FirstAttempt>& first,
                                                       const std::shared_ptr<nearby::WalkState>& walk) {
  nearby::LadderRun run;
  run.member = nearby::LadderMember::Friend;
  run.peer = live.device;
  run.rungs = nearby::friend_ladder_rungs(*live.host, live.device, live.hint_only);
  run.first_attempt = first;
  run.walk = walk;
  run.block_on = nearby::host_block_on(live.host);
  run.body = [&live](nearby::LadderAttempt a) -> Result<sessions::SendSessionHandle> {
    live.anchor_opened = true;
    nearby::SameAccountSendInputs in;
    in.host = live.host;
    in.peer = live.device;
    in.anchor = a.anchor.transport;
    in.anchor_class = a.anchor.anchor_class;
    in.files = live.request->files;
    in.listener = live.request->listener;
    in.trust = nearby::KexTrust{nearby::FriendTrust{live.request->account, live.friend_key}};
    in.session_id = *a.session_id;
    // The receiver's consent gate knows an accepted offer by its hint.
    if (!live.request->session_hint.empty()) in.transfer_id = live.request->session_hint;
    return nearby::run_same_account_send(std::move(in));
  };
  return nearby::walk_send_ladder(*live.host, std::move(run));
}

// The ladder (retried once through the lane heal on a trust-lane mismatch)
// and the start of the sender over what it opened.
Status run_live_send(session::CoreSession& core, LiveSend& live) {
  const FriendSendRequest& request = *live.request;
  log::debug(kLiveSendLog, "post_accept: walking the friend anchor ladder (LAN → relay)", {{"peer", short_id(request.account, 8)}});
  const std::string session_text = crypto::hex_lower(request.session_id);
  auto first = std::make_shared<nearby::FirstAttempt>(nearby::LadderSessionId(request.session_id));
  auto walk = std::make_shared<nearby::WalkState>();
  nearby::HealCooldowns fallback;
  nearby::HealCooldowns& cooldowns = live.host->heal_cooldowns() ? *live.host->heal_cooldowns() : fallback;
  auto opened = nearby::run_with_lane_heal(*live.host, cooldowns, live.device, session_text, request.listener,
                                           [&] { return walk_friend_ladder(live, first, walk); });
  if (!opened) return fail(std::move(opened.error()));
  if (request.user_initiated) tell_friend_send_started(core, request.account, session_text, "live", request.files);
  sessions::CoreTransferRequest start;
  start.manifest = request.files;
  start.peer_account_id = request.account;
  return sessions::start_core_transfer(core, *opened, std::move(start));
}

}  // namespace detail_friend_live_send

Result<std::optional<std::string>> send_to_friend_core(session::CoreSession& core, FriendSendRequest request) {
  using namespace detail_friend_live_send;
  if (request.files.empty()) return fail(ErrorKind::InvalidArgument, "send_to_friend: no files");
  auto self = core.weak_from_this().lock();
  if (!self) return fail(ErrorKind::Internal, "send_to_friend: the core is closing");
  auto host = nearby::core_nearby_host(self);
  const std::string send_key = request.target_device.value_or(request.account);
  if (auto* marks = host->rung_marks()) marks->clear(send_key);

  if (auto key = pinned_friend_key(core, request.account); !key) return std::unexpected(std::move(key.error()));
  const std::vector<std::string> devices = friend_device_list(core, request.account);
  auto friend_key = pinned_friend_key(core, request.account);
  if (!friend_key) return std::unexpected(std::move(friend_key.error()));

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
      if (!request.user_initiated) return std::unexpected(friend_no_device_error(request.account, "", false));
      log::info(kLiveSendLog, "friend discloses no device — addressing the ACCOUNT (offer-first)",
                {{"peer", short_id(request.account, 8)}});
      return account_offer(core, request);
    case FriendRouteKind::Unreachable:
      if (!facts.has_signal_client) {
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
  auto sent = run_live_send(core, live);
  if (sent) return std::optional<std::string>{};
  if (live.hint_only && !live.anchor_opened) {
    log::info(kLiveSendLog, "friend LAN hint did not answer — falling back to the account-addressed offer (d-0eop8w)",
              {{"peer", short_id(request.account, 8)}});
    if (facts.friend_present) return account_offer(core, request);
    return std::unexpected(friend_no_device_error(request.account, "", false));
  }
  if (auto* marks = host->rung_marks()) {
    if (auto mark = marks->get(live.device)) marks->mark(send_key, *mark);
  }
  return std::unexpected(std::move(sent.error()));
}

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
