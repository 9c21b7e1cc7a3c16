#include "core/session/enroll/session_invite.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/cert/cert_body.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/enroll/account_invite.h"
#include "core/services/enroll/enroll_error.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/enroll/invite_link_lane.h"
#include "core/session/enroll/session_enroll_internal.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/enroll/session_invite_internal.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/services/control/control_service.h"
#include "core/identity/views/device_views.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {
namespace detail_session_invite {

namespace asio = boost::asio;

std::string cut12(std::string_view key) { return std::string(key.substr(0, 12)); }

std::optional<enroll::InviteContext> invite_offer_context(CoreSession& core) {
  auto offer = core.enroll_state().ble_offer.with([](const auto& slot) { return slot; });
  if (!offer) return std::nullopt;
  enroll::InviteContext ctx;
  ctx.offer_url = offer->url;
  ctx.enroll_id = offer->enroll_id;
  ctx.session = offer->session;
  ctx.approval = offer->approval;
  ctx.stop = offer->stop;
  ctx.listener = offer->listener;
  ctx.roster_add = offer->roster_add;
  ctx.response_bound = std::chrono::milliseconds(core.enroll_state().invite_response_bound_ms.load());
  if (auto cert = core.identity().current_self_cert()) {
    if (auto body = identity::decode_cert_body(cert->body)) {
      ctx.offerer_name = body->name;
      ctx.offerer_device_type = body->type;
    }
  }
  if (auto account = core.identity().current_account_id()) ctx.offerer_account_id = account->text();
  return ctx;
}

struct InviteTarget {
  std::optional<std::string> device_id;
  std::optional<std::string> ble_addr;
};

std::optional<InviteTarget> find_invite_target(CoreSession& core, std::string_view device_key) {
  auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return std::nullopt;
  for (const auto& row : routing->registry().snapshot())
    if (row.key == device_key) return InviteTarget{row.device_id, row.ble_addr};
  return std::nullopt;
}

// This device's nearby id with the pairing key it shares with the target.
std::optional<enroll::InviteProofIdentity> proof_identity_for(CoreSession& core, const std::optional<std::string>& target) {
  if (!target) return std::nullopt;
  auto link = ble::session_ble_link(core);
  if (!link || link->identity().device_id.empty()) return std::nullopt;
  auto pairing = pairing_key_of(core, *target);
  if (!pairing) return std::nullopt;
  return enroll::InviteProofIdentity{link->identity().device_id, std::move(pairing->pairing_key)};
}

constexpr std::uint32_t kLinkEnrollMinBuild = 2;

// The pairing's control seal holds a context for the peer (both halves of
// its salt came this run).
bool pairing_seals_link(CoreSession& core, const std::string& device_id) {
  auto services = pair_state::session_pair_state(core);
  auto local = identity::local_device_identity(core.identity_context());
  if (!services || !(*services)->control || !local) return false;
  return (*services)->control->current_control_seal_context(device_id, local->device_public).has_value();
}

struct RideAnswer {
  std::string unusable;                  // why the link cannot carry the invite
  std::optional<std::uint32_t> too_old;  // the peer's build, below the minimum
  std::unique_ptr<enroll::EnrollCarrier> lane;
  // The link is the paired peer's, but the peer's proven seal-salt advert
  // has not come yet.
  bool seal_pending = false;
};

// Whether the control link already up to `device_id` can carry the invite
// on a new lane.
RideAnswer ride_invite_link(CoreSession& core, const std::string& device_id) {
  auto link = ble::session_ble_link(core);
  auto conn = link ? link->lookup_ble_handle(device_id) : std::nullopt;
  if (!conn) return {"no control link recorded for the device", {}, nullptr};
  if (!link->ble_raw_conn_for(*conn)) return {"its control link is down", {}, nullptr};
  if (!link->authenticated_conn_matches(*conn, device_id)) return {"the link has not proven this device", {}, nullptr};
  if (!pairing_key_of(core, device_id)) return {"no completed pairing seals the link", {}, nullptr};
  // Only a peer that holds the pairing can prove its seal-salt advert with
  // it, and it sends that advert once it serves the link as the paired
  // peer's: before, a line would reach it while it still reads the link as
  // the pairing's.
  // A peer too old for link-enroll takes the dial whatever its link's seal.
  const auto build = core.peer_compat().peer_build_number(device_id);
  if (build && *build < kLinkEnrollMinBuild) return {{}, build, nullptr};
  auto peek = link->ble_conn_accessor(*conn);
  if (!peek || !peek->auth || !pairing_seals_link(core, device_id))
    return {"no completed pairing seals the link", {}, nullptr, true};
  if (link->identity().device_id.empty()) return {"no pairing identity to seal with", {}, nullptr};
  auto lane = invite_lane_carrier(link, device_id, crypto::random_array<16>());
  if (!lane) return {"no pump serves the link, or its lane cap is reached", {}, nullptr};
  return {{}, {}, std::move(lane)};
}

std::optional<enroll::InviteContext> take_parked_invite(CoreSession& core, std::string_view address) {
  return core.enroll_state().parked_invites.with([&](auto& parked) -> std::optional<enroll::InviteContext> {
    auto it = parked.find(address);
    if (it == parked.end()) return std::nullopt;
    enroll::InviteContext taken = std::move(it->second);
    parked.erase(it);
    return taken;
  });
}

// The invite over the link its dial brought. The link was dialed for the
// invite alone and never proven: once the invite ends, however it ends, it is
// closed, so that a later invite of the same device can dial again (the
// link's own time to live would hold the peer's one link slot for minutes).
asio::awaitable<void> run_invite_on_dialed_link(std::weak_ptr<CoreSession> weak, enroll::InviteContext ctx,
                                                std::unique_ptr<enroll::EnrollCarrier> carrier, std::string conn_id) {
  auto core = weak.lock();
  if (!core) co_return;
  const WaitClock& clock = enroll_wait_clock(*core);
  core.reset();
  auto run = enroll::run_account_invite(std::move(ctx), std::move(carrier), clock);
  co_await std::move(run);
  core = weak.lock();
  if (!core) co_return;
  if (auto link = ble::session_ble_link(*core)) {
    log::debug(kEnrollLogTarget, "account invite over its dialed link ended; closing the link",
               {{"conn", cut12(conn_id)}});
    link->teardown_ble_control_wire(conn_id, true);
  }
}

class SessionInviteLinks final : public ble::InviteLinkReceiver {
 public:
  explicit SessionInviteLinks(std::weak_ptr<CoreSession> core) : core_(std::move(core)) {}

  std::optional<std::string> take_invite_link(const ble::DialedLink& link) override {
    auto core = core_.lock();
    if (!core || !link.raw) return std::nullopt;
    auto ctx = take_parked_invite(*core, link.peer_key);
    if (!ctx) return std::nullopt;
    std::string id = crypto::hex_lower(ctx->enroll_id);
    auto carrier = ble_enroll_carrier(*core, link.raw);
    core->runtime()->spawn_tracked(core->tasks(),
                                   run_invite_on_dialed_link(core_, std::move(*ctx), std::move(carrier), link.conn_id));
    return id;
  }

  std::optional<std::string> fail_invite(std::string_view peer_key, std::string_view reason) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    auto ctx = take_parked_invite(*core, peer_key);
    if (!ctx) return std::nullopt;
    std::string id = crypto::hex_lower(ctx->enroll_id);
    const QvError error = enroll::enroll_fail(enroll::EnrollErrorKind::Link, std::string(reason)).error();
    // The link layer's task is not held up while the shell handles the event.
    run_blocking([&] { ctx->listener->on_enrollment_failed(id, error); });
    return id;
  }

  void take_link_enroll(std::string_view conn_id, std::string_view device_id, const std::array<std::uint8_t, 16>& lane,
                        std::string line) override;

 private:
  std::weak_ptr<CoreSession> core_;
};

void SessionInviteLinks::take_link_enroll(std::string_view conn_id, std::string_view device_id,
                                          const std::array<std::uint8_t, 16>& lane, std::string line) {
  take_invite_lane(core_, conn_id, device_id, lane, std::move(line));
}

// Steps of an invite that cannot ride a link: park it under the target's
// BLE handle and dial.
Status park_and_dial(CoreSession& core, enroll::InviteContext ctx, const InviteTarget& target,
                     std::string_view device_key) {
  if (!target.ble_addr) {
    log::warn(kEnrollLogTarget, "account invite refused: the device has no connectable control handle",
              {{"key", cut12(device_key)}});
    return enroll::enroll_fail(enroll::EnrollErrorKind::InviteTargetNotDialable);
  }
  const std::string address = *target.ble_addr;
  auto link = ble::session_ble_link(core);
  if (!link) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
  Status parked = core.enroll_state().parked_invites.with([&](auto& invites) -> Status {
    if (!invites.contains(address) && invites.size() >= kParkedInviteCap)
      return fail(ErrorKind::Transport, fmt::format("too many pending BLE invites (cap {})", kParkedInviteCap));
    // A newer invite of the same device replaces the older, which ends unheard.
    invites.insert_or_assign(address, std::move(ctx));
    return {};
  });
  if (!parked) {
    log::warn(kEnrollLogTarget, "account invite refused: could not park it for the dial", {{"key", cut12(device_key)}});
    return parked;
  }
  if (auto dialed = link->ble_dial_peer(address, false); !dialed) {
    log::warn(kEnrollLogTarget, "account invite dropped: the dial to the target could not start",
              {{"key", cut12(device_key)}, {"err", dialed.error().text}});
    (void)take_parked_invite(core, address);
    return std::unexpected(std::move(dialed.error()));
  }
  log::info(kEnrollLogTarget, "account invite parked and dial started", {{"key", cut12(device_key)}});
  return {};
}

// Rides the link when it can carry the invite now; else says why not. The
// context stays with the caller unless the invite rode.
bool ride_or_say_why(CoreSession& core, std::optional<enroll::InviteContext>& ctx, RideAnswer& ride,
                     std::string_view device_key) {
  if (ride.lane) {
    log::info(kEnrollLogTarget, "account invite riding the control link already up to the target",
              {{"key", cut12(device_key)}});
    core.runtime()->spawn_tracked(core.tasks(), enroll::run_account_invite(std::move(*ctx), std::move(ride.lane),
                                                                           enroll_wait_clock(core)));
    ctx.reset();
    return true;
  }
  if (ride.too_old)
    log::info(kEnrollLogTarget, "account invite: peer cannot serve link-enroll — using the dial path",
              {{"build", *ride.too_old}, {"min_build", kLinkEnrollMinBuild}});
  else
    log::info(kEnrollLogTarget, "account invite: no control link to ride; dialing", {{"reason", ride.unusable}});
  return false;
}

constexpr std::uint64_t kSealPollMs = 50;

// A line ridden before the peer serves the link as the paired peer's would
// reach a peer still reading the link as the pairing's, which drops it: the
// ride waits for the peer's seal-salt advert (at most the ride bound), then
// rides, or goes on with the dial, whose refusal the offer's listener hears.
asio::awaitable<void> ride_once_sealed(std::weak_ptr<CoreSession> weak, std::optional<enroll::InviteContext> ctx,
                                       InviteTarget target, std::string device_key) {
  auto core = weak.lock();
  if (!core) co_return;
  const WaitClock& clock = enroll_wait_clock(*core);
  const std::uint64_t deadline =
      clock.mono_ms() + static_cast<std::uint64_t>(core->enroll_state().timings.link_ride.count());
  core.reset();
  for (;;) {
    co_await clock.sleep_until(clock.mono_ms() + kSealPollMs);
    core = weak.lock();
    if (!core) co_return;
    RideAnswer ride = ride_invite_link(*core, *target.device_id);
    if (ride.seal_pending && !ride.lane && clock.mono_ms() < deadline) {
      core.reset();
      continue;
    }
    if (ride.seal_pending)
      log::warn(kEnrollLogTarget, "account invite: the peer's seal-salt advert did not come within the ride bound",
                {{"key", cut12(device_key)}});
    if (ride_or_say_why(*core, ctx, ride, device_key)) co_return;
    auto listener = ctx->listener;
    const std::string id = crypto::hex_lower(ctx->enroll_id);
    Status dialed = park_and_dial(*core, std::move(*ctx), target, device_key);
    if (!dialed && listener) run_blocking([&] { listener->on_enrollment_failed(id, dialed.error()); });
    co_return;
  }
}

}  // namespace detail_session_invite

using namespace detail_session_invite;

Status invite_device_to_account(CoreSession& core, std::string_view device_key) {
  auto ctx = invite_offer_context(core);
  if (!ctx) {
    log::warn(kEnrollLogTarget, "account invite refused: no armed enrollment offer");
    return enroll::enroll_fail(enroll::EnrollErrorKind::OfferNotArmed,
                               "no armed enrollment offer; call start_enrollment_offer_ble first");
  }
  auto target = find_invite_target(core, device_key);
  if (!target) {
    log::warn(kEnrollLogTarget, "account invite refused: no unified device with this key", {{"key", cut12(device_key)}});
    return enroll::enroll_fail(enroll::EnrollErrorKind::OfferNotArmed,
                               fmt::format("no unified device with key {}", device_key));
  }
  ctx->proof_identity = proof_identity_for(core, target->device_id);
  if (target->device_id) {
    RideAnswer ride = ride_invite_link(core, *target->device_id);
    if (ride.seal_pending) {
      log::info(kEnrollLogTarget, "account invite waits for the paired peer's seal-salt advert before riding its link",
                {{"key", cut12(device_key)}});
      core.runtime()->spawn_tracked(core.tasks(), ride_once_sealed(core.weak_from_this(), std::move(ctx), *target,
                                                                   std::string(device_key)));
      return {};
    }
    if (ride_or_say_why(core, ctx, ride, device_key)) return {};
  }
  return park_and_dial(core, std::move(*ctx), *target, device_key);
}

std::optional<InvitePairing> pairing_key_of(CoreSession& core, std::string_view device_id) {
  auto pairing = pairing::session_nearby_pairing_if_made(core);
  if (!pairing) return std::nullopt;
  // The state refuses this device's own id.
  auto record = pairing->state()->lookup_pairing_record(device_id);
  if (!record || record->pairing_key.size() != 32) return std::nullopt;
  return InvitePairing{std::move(record->pairing_key), record->peer_name, record->peer_device_type};
}

void clear_enrollment_invites(CoreSession& core) {
  auto& st = core.enroll_state();
  auto parked = st.parked_invites.with([](auto& invites) { return std::exchange(invites, {}); });
  for (auto& [address, ctx] : parked) {
    log::info(kEnrollLogTarget, "account invite dropped: this device leaves its account", {{"addr", cut12(address)}});
    if (ctx.listener)
      ctx.listener->on_enrollment_failed(crypto::hex_lower(ctx.enroll_id),
                                         enroll::enroll_fail(enroll::EnrollErrorKind::Cancelled).error());
  }
  withdraw_shown_invite(core);
}

std::shared_ptr<ble::InviteLinkReceiver> make_invite_link_receiver(CoreSession& core) {
  return std::make_shared<SessionInviteLinks>(core.weak_from_this());
}

}  // namespace qv::session
