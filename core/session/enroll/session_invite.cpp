#include "core/session/enroll/session_invite.h"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/cert/cert_body.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/accounts/account_summary.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/enroll/account_invite.h"
#include "core/services/enroll/add_device_url.h"
#include "core/services/enroll/enroll_error.h"
#include "core/services/enroll/joiner_exchange.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/account_link/account_change.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/services/enroll/enroll_link_wire.h"
#include "core/session/enroll/account_change_watch.h"
#include "core/session/enroll/invite_link_lane.h"
#include "core/session/enroll/joined_identity.h"
#include "core/session/enroll/session_enroll_internal.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/services/control/control_service.h"
#include "core/identity/views/device_views.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/wipe_this_device.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/mux/mux_link.h"

namespace qv::session {
namespace detail_session_invite {

namespace asio = boost::asio;

constexpr std::uint8_t kUndecided = 0;
constexpr std::uint8_t kAccept = 1;
constexpr std::uint8_t kAcceptReplacing = 2;

std::string cut12(std::string_view key) { return std::string(key.substr(0, 12)); }

// --- inviting side --------------------------------------------------------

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

// A link-enroll lane's carrier with the wire it runs over.
class LaneCarrier final : public enroll::EnrollCarrier {
 public:
  explicit LaneCarrier(std::unique_ptr<enroll::EnrollLinkWire> wire)
      : wire_(std::move(wire)), inner_(enroll::link_enroll_carrier(*wire_)) {}
  asio::awaitable<Status> send(const enroll::EnrollWireMessage& m) override { return inner_->send(m); }
  asio::awaitable<Result<enroll::EnrollWireMessage>> recv() override { return inner_->recv(); }
  bool fits(const enroll::EnrollWireMessage& m) const override { return inner_->fits(m); }

 private:
  std::unique_ptr<enroll::EnrollLinkWire> wire_;
  std::unique_ptr<enroll::EnrollCarrier> inner_;
};

// The sealed lane `lane_id` of the proven link to `device_id`; none when no
// pump serves the link or its lane cap is reached.
std::unique_ptr<enroll::EnrollCarrier> invite_lane_carrier(const std::shared_ptr<ble::BleLink>& link,
                                                           const std::string& device_id,
                                                           const crypto::ByteArray<16>& lane_id) {
  auto lane = link->mux_lane_open_local(device_id, lane_id);
  if (!lane) return nullptr;
  auto sealed = sealed_invite_lane(link, device_id, lane_id, std::move(lane));
  return std::make_unique<LaneCarrier>(std::make_unique<enroll::EnrollLinkWire>(std::move(sealed), lane_id));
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
};

// Whether the control link already up to `device_id` can carry the invite
// on a new lane.
RideAnswer ride_invite_link(CoreSession& core, const std::string& device_id) {
  auto link = ble::session_ble_link(core);
  auto conn = link ? link->lookup_ble_handle(device_id) : std::nullopt;
  if (!conn) return {"no control link recorded for the device", {}, nullptr};
  if (!link->ble_raw_conn_for(*conn)) return {"its control link is down", {}, nullptr};
  if (!link->authenticated_conn_matches(*conn, device_id)) return {"the link has not proven this device", {}, nullptr};
  if (!pairing_key_of(core, device_id) || !pairing_seals_link(core, device_id))
    return {"no completed pairing seals the link", {}, nullptr};
  const auto build = core.peer_compat().peer_build_number(device_id);
  if (build && *build < kLinkEnrollMinBuild) return {{}, build, nullptr};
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
                                   enroll::run_account_invite(std::move(*ctx), std::move(carrier), enroll_wait_clock(*core)));
    return id;
  }

  std::optional<std::string> fail_invite(std::string_view peer_key, std::string_view reason) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    auto ctx = take_parked_invite(*core, peer_key);
    if (!ctx) return std::nullopt;
    std::string id = crypto::hex_lower(ctx->enroll_id);
    ctx->listener->on_enrollment_failed(id, enroll::enroll_fail(enroll::EnrollErrorKind::Link, std::string(reason)).error());
    return id;
  }

  void take_link_enroll(std::string_view conn_id, std::string_view device_id, const std::array<std::uint8_t, 16>& lane,
                        std::string line) override;

 private:
  std::weak_ptr<CoreSession> core_;
};

// --- invited side ---------------------------------------------------------

struct ReceivedInvite {
  crypto::ByteArray<16> enroll_id{};
  crypto::X25519PublicKey eph_pub{};
  crypto::Ed25519PublicKey device_pub{};
  std::string offerer_name, offerer_device_type, offerer_account_id;
};

Result<ReceivedInvite> read_invite(const enroll::EnrollInvite& m) {
  ReceivedInvite r;
  auto id = enroll::read_enroll_hex16("enrollId", m.enroll_id);
  if (!id) return std::unexpected(id.error());
  auto eph = enroll::read_enroll_hex32("ephPub", m.eph_pub);
  if (!eph) return std::unexpected(eph.error());
  auto device = enroll::read_enroll_hex32("devicePub", m.device_pub);
  if (!device) return std::unexpected(device.error());
  r.enroll_id = *id;
  r.eph_pub = *eph;
  r.device_pub = *device;
  r.offerer_name = m.offerer_name;
  r.offerer_device_type = m.offerer_device_type;
  r.offerer_account_id = m.offerer_account_id;
  return r;
}

bool invite_still_undecided(CoreSession& core) {
  return core.enroll_state().invite_recipient.with([](const auto& slot) {
    return slot && slot->decision.with([](const auto& d) { return d; }) == kUndecided;
  });
}

void clear_invite_recipient(CoreSession& core, const std::string& id) {
  core.enroll_state().invite_recipient.with([&](auto& slot) {
    if (slot && slot->enroll_id == id) slot.reset();
  });
}

asio::awaitable<void> send_declined(enroll::EnrollCarrier& carrier, const std::string& id) {
  const enroll::EnrollWireMessage declined = enroll::EnrollAbort{id, "invite-declined"};
  auto sending = carrier.send(declined);
  (void)co_await std::move(sending);
}

struct ProvenIdentity {
  std::string name, device_type;
};

// Asks the inviter to prove a completed pairing with this device.
asio::awaitable<std::optional<ProvenIdentity>> challenge_inviter(std::weak_ptr<CoreSession> weak,
                                                                 enroll::EnrollCarrier& carrier,
                                                                 const ReceivedInvite& invite, const WaitClock& clock,
                                                                 std::chrono::milliseconds bound) {
  const auto nonce = crypto::random_array<16>();
  const enroll::EnrollWireMessage challenge = enroll::EnrollInviteChallenge{crypto::hex_lower(nonce)};
  auto sending = carrier.send(challenge);
  const Status sent = co_await std::move(sending);
  if (!sent) co_return std::nullopt;
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(bound.count());
  auto receiving = carrier.recv();
  auto reply = co_await with_timeout(clock, deadline, std::move(receiving));
  if (!reply || !*reply) co_return std::nullopt;
  const auto* proof = std::get_if<enroll::EnrollInviteProof>(&**reply);
  if (proof == nullptr) co_return std::nullopt;
  auto core = weak.lock();
  if (!core) co_return std::nullopt;
  auto pairing = pairing_key_of(*core, proof->device_id);
  if (!pairing) co_return std::nullopt;
  auto tag = crypto::hex_decode_array<32>(proof->proof);
  if (!tag) co_return std::nullopt;
  const auto expected = enroll::invite_proof_mac(pairing->pairing_key.key(), nonce, invite.enroll_id, invite.eph_pub,
                                                 invite.device_pub, proof->device_id);
  if (!crypto::equal_ct(*tag, expected)) co_return std::nullopt;
  co_return ProvenIdentity{pairing->peer_name, pairing->peer_device_type};
}

enum class PromptEnd : std::uint8_t { Decided, LinkEnded, Expired };

// Waits for the user's answer, the end of the link, or the deadline.
asio::awaitable<std::pair<PromptEnd, std::uint8_t>> wait_for_decision(PendingInvite& pending,
                                                                      enroll::EnrollCarrier& carrier,
                                                                      const WaitClock& clock, std::uint64_t deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto wakes = pending.wake.subscribe();
  for (;;) {
    const std::uint8_t decision = pending.decision.with([](const auto& d) { return d; });
    if (decision != kUndecided) co_return std::pair{PromptEnd::Decided, decision};
    if (clock.mono_ms() >= deadline) co_return std::pair{PromptEnd::Expired, kUndecided};
    // Named first: GCC 12 destroys a temporary of a co_await expression twice.
    auto woken = wakes.changed();
    auto line = carrier.recv();
    auto sleep = clock.sleep_until(deadline);
    auto race = std::move(woken) || std::move(line) || std::move(sleep);
    auto ended = co_await std::move(race);
    if (ended.index() == 1 && !std::get<1>(ended)) co_return std::pair{PromptEnd::LinkEnded, kUndecided};
    // A wake, the deadline (looked at on the next turn), or a line the
    // inviter had no business sending while the user decides.
  }
}

// The install of a join that replaces this device's account: before the
// ack only the credential is checked; after it the old account is revoked
// and wiped, and the new one installed.
asio::awaitable<Result<identity::SignedCertBody>> replace_account_after_ack(
    std::weak_ptr<CoreSession> weak, std::shared_ptr<enroll::JoinAbort> abort,
    std::shared_ptr<const enroll::EnrollIdentity> identity, const enroll::EnrollCredentialEnvelope& envelope) {
  auto core = weak.lock();
  if (!core) co_return enroll::enroll_fail(enroll::EnrollErrorKind::Cancelled);
  const Status wiped =
      run_blocking([&] { return wipe_this_device(*core, [&] { accounts::self_revoke_before_wipe(*core); }); });
  if (!wiped) co_return std::unexpected(wiped.error());
  auto installed = co_await install_joined_identity(weak, abort, identity, envelope);
  // The mark the wipe left stood for the account that is gone.
  if (installed) core->revoked_mark().store(false, std::memory_order_release);
  co_return installed;
}

asio::awaitable<Status> handle_enroll_invite(std::weak_ptr<CoreSession> weak, enroll::EnrollCarrier& carrier,
                                             const std::string& first_line) {
  auto decoded = enroll::decode_enroll_line(first_line);
  if (!decoded)
    co_return enroll::enroll_fail(enroll::EnrollErrorKind::InviteReply,
                                  fmt::format("enroll-invite decode: {}", decoded.error().text));
  const auto* m = std::get_if<enroll::EnrollInvite>(&*decoded);
  if (m == nullptr) co_return enroll::enroll_fail(enroll::EnrollErrorKind::UnexpectedMessage, "expected enroll-invite");
  auto read = read_invite(*m);
  if (!read) co_return std::unexpected(read.error());
  const ReceivedInvite invite = std::move(*read);
  const std::string id = crypto::hex_lower(invite.enroll_id);
  log::info(kEnrollLogTarget, "enroll-invite received", {{"enroll_id", id}});

  auto core = weak.lock();
  if (!core) co_return enroll::enroll_fail(enroll::EnrollErrorKind::Cancelled);
  const WaitClock& clock = enroll_wait_clock(*core);
  const auto challenge_bound = core->enroll_state().timings.challenge;
  const auto response_bound = core->enroll_state().invite_response_bound_ms.load();
  if (invite_still_undecided(*core)) {
    log::warn(kEnrollLogTarget, "enroll-invite declined on the wire: another invite is already pending");
    co_await send_declined(carrier, id);
    co_return enroll::enroll_fail(enroll::EnrollErrorKind::InviteReply, "an enrollment invite is already pending");
  }
  const bool has_account = accounts::identity_has_account(*core);
  auto own_account = core->identity().current_account_id();
  if (has_account && own_account && !own_account->text().empty() && own_account->text() == invite.offerer_account_id) {
    log::warn(kEnrollLogTarget, "enroll-invite declined on the wire: the inviter is on this device's own account");
    co_await send_declined(carrier, id);
    co_return enroll::enroll_fail(enroll::EnrollErrorKind::AccountExists);
  }
  auto listener = core->enroll_state().invite_listener.with([](const auto& slot) { return slot; });
  if (!listener) {
    log::warn(kEnrollLogTarget, "enroll-invite declined on the wire: no enrollment listener registered");
    co_await send_declined(carrier, id);
    co_return enroll::enroll_fail(enroll::EnrollErrorKind::InviteReply, "no enrollment listener registered for invites");
  }
  auto pending = std::make_shared<PendingInvite>();
  pending->enroll_id = id;
  core->enroll_state().invite_recipient.with([&](auto& slot) { slot = pending; });
  core.reset();

  const auto decline_unproven = [&]() -> asio::awaitable<Status> {
    log::warn(kEnrollLogTarget, "enroll-invite declined on the wire: the inviter proved no pairing with this device");
    co_await send_declined(carrier, id);
    if (auto c = weak.lock()) clear_invite_recipient(*c, id);
    co_return enroll::enroll_fail(enroll::EnrollErrorKind::AccountExists);
  };
  std::optional<ProvenIdentity> proven;
  if (has_account) {
    auto challenging = challenge_inviter(weak, carrier, invite, clock, challenge_bound);
    proven = co_await std::move(challenging);
    if (!proven) {
      auto declining = decline_unproven();
      co_return co_await std::move(declining);
    }
  }
  const std::string shown_name = proven ? proven->name : invite.offerer_name;
  const std::string shown_type = proven ? proven->device_type : invite.offerer_device_type;
  log::info(kEnrollLogTarget, "enroll-invite raised to the listener (prompt)", {{"proven", proven.has_value()}});
  listener->on_enrollment_invite(id, shown_name, shown_type, invite.offerer_account_id);
  const std::uint64_t deadline = clock.mono_ms() + response_bound;

  auto waiting = wait_for_decision(*pending, carrier, clock, deadline);
  const auto [end, decision] = co_await std::move(waiting);
  if (end != PromptEnd::Decided) {
    if (auto c = weak.lock()) clear_invite_recipient(*c, id);
    QvError error = end == PromptEnd::LinkEnded
                        ? enroll::enroll_fail(enroll::EnrollErrorKind::Link, "the link to the inviting device ended").error()
                        : enroll::enroll_fail(enroll::EnrollErrorKind::Link, "the enrollment invite expired before an answer")
                              .error();
    if (end == PromptEnd::LinkEnded)
      log::warn(kEnrollLogTarget, "enroll-invite prompt cleared: the link to the inviter ended before an answer");
    else
      log::warn(kEnrollLogTarget, "enroll-invite prompt withdrawn: no answer within the inviter's response bound",
                {{"bound_ms", response_bound}});
    listener->on_enrollment_failed(id, error);
    co_return std::unexpected(std::move(error));
  }
  if (decision != kAccept && decision != kAcceptReplacing) {
    log::info(kEnrollLogTarget, "enroll-invite declined by the user");
    co_await send_declined(carrier, id);
    if (auto c = weak.lock()) clear_invite_recipient(*c, id);
    co_return Status{};
  }
  core = weak.lock();
  if (!core) co_return enroll::enroll_fail(enroll::EnrollErrorKind::Cancelled);
  const bool replacing = decision == kAcceptReplacing && accounts::identity_has_account(*core);
  if (replacing && !proven) {
    core.reset();
    auto declining = decline_unproven();
    co_return co_await std::move(declining);
  }
  log::info(kEnrollLogTarget, "enroll-invite accepted by the user; running the joiner flow", {{"replacing", replacing}});
  auto identity = std::make_shared<const enroll::EnrollIdentity>(load_enroll_identity(*core));
  auto abort = arm_enroll_join_abort(*core);
  auto watch = new_account_change_watch(core, listener);
  core.reset();
  const enroll::AddDeviceUrl offer{ports::SocketAddr{"0.0.0.0", 0}, invite.enroll_id, invite.eph_pub, invite.device_pub};
  enroll::JoinInstall install;
  enroll::JoinInstall after_ack;
  if (replacing) {
    // Only checked before the ack: the account this device has stays until
    // the inviter heard that the join went through.
    install = [identity](const enroll::EnrollCredentialEnvelope& e) -> asio::awaitable<Result<identity::SignedCertBody>> {
      auto body = identity::decode_cert_body(e.cert.body);
      if (!body || body->did != identity->device_pub)
        co_return enroll::enroll_fail(enroll::EnrollErrorKind::Internal, "enroll cert did != joiner device pubkey");
      co_return e.cert;
    };
    after_ack = [weak, abort, identity](const enroll::EnrollCredentialEnvelope& e) {
      return replace_account_after_ack(weak, abort, identity, e);
    };
  } else {
    install = [weak, abort, identity](const enroll::EnrollCredentialEnvelope& e) {
      return install_joined_identity(weak, abort, identity, e);
    };
  }
  enroll::JoinerExchange x{carrier, offer, *identity, "desktop", "desktop", *watch, abort, std::move(install),
                           std::move(after_ack)};
  auto run = enroll::run_joiner_exchange(std::move(x));
  const Result<enroll::JoinOutcome> r = co_await std::move(run);
  enroll::report_join_outcome(r, *watch, id);
  if (auto c = weak.lock()) clear_invite_recipient(*c, id);
  co_return Status{};
}

// The invited side of an invite on a lane of a link already up.
asio::awaitable<void> serve_invite_lane(std::weak_ptr<CoreSession> weak, std::unique_ptr<enroll::EnrollCarrier> carrier,
                                        std::string first_line) {
  auto handling = handle_enroll_invite(weak, *carrier, first_line);
  const Status done = co_await std::move(handling);
  if (!done) log::warn(kEnrollLogTarget, "enroll-invite over a control link ended with an error", {{"err", done.error().text}});
}

void SessionInviteLinks::take_link_enroll(std::string_view conn_id, std::string_view device_id,
                                          const std::array<std::uint8_t, 16>& lane, std::string line) {
  auto decoded = enroll::decode_enroll_line(line);
  if (!decoded || !std::holds_alternative<enroll::EnrollInvite>(*decoded)) {
    log::info(kEnrollLogTarget, "dropping a link-enroll whose first line is not an enroll-invite",
              {{"conn", std::string(conn_id.substr(0, 16))}});
    return;
  }
  log::info(kEnrollLogTarget, "enroll-invite received over a control link already up",
            {{"conn", std::string(conn_id.substr(0, 16))}});
  auto core = core_.lock();
  auto link = core ? ble::session_ble_link(*core) : nullptr;
  if (!link) return;
  auto carrier = invite_lane_carrier(link, std::string(device_id), lane);
  if (!carrier) {
    log::warn(kEnrollLogTarget, "enroll-invite over a control link dropped: no lane could be opened for it");
    return;
  }
  core->runtime()->spawn_tracked(core->tasks(), serve_invite_lane(core_, std::move(carrier), std::move(line)));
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
    if (ride.lane) {
      log::info(kEnrollLogTarget, "account invite riding the control link already up to the target",
                {{"key", cut12(device_key)}});
      core.runtime()->spawn_tracked(core.tasks(), enroll::run_account_invite(std::move(*ctx), std::move(ride.lane),
                                                                             enroll_wait_clock(core)));
      return {};
    }
    if (ride.too_old)
      log::info(kEnrollLogTarget, "account invite: peer cannot serve link-enroll — using the dial path",
                {{"build", *ride.too_old}, {"min_build", kLinkEnrollMinBuild}});
    else
      log::info(kEnrollLogTarget, "account invite: no control link to ride; dialing", {{"reason", ride.unusable}});
  }
  if (!target->ble_addr) {
    log::warn(kEnrollLogTarget, "account invite refused: the device has no connectable control handle",
              {{"key", cut12(device_key)}});
    return enroll::enroll_fail(enroll::EnrollErrorKind::InviteTargetNotDialable);
  }
  const std::string address = *target->ble_addr;
  auto link = ble::session_ble_link(core);
  if (!link) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
  Status parked = core.enroll_state().parked_invites.with([&](auto& invites) -> Status {
    if (!invites.contains(address) && invites.size() >= kParkedInviteCap)
      return fail(ErrorKind::Transport, fmt::format("too many pending BLE invites (cap {})", kParkedInviteCap));
    // A newer invite of the same device replaces the older, which ends unheard.
    invites.insert_or_assign(address, std::move(*ctx));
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

std::optional<InvitePairing> pairing_key_of(CoreSession& core, std::string_view device_id) {
  auto pairing = pairing::session_nearby_pairing_if_made(core);
  if (!pairing) return std::nullopt;
  // The state refuses this device's own id.
  auto record = pairing->state()->lookup_pairing_record(device_id);
  if (!record || record->pairing_key.size() != 32) return std::nullopt;
  return InvitePairing{std::move(record->pairing_key), record->peer_name, record->peer_device_type};
}

void register_enrollment_invite_listener(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener) {
  core.enroll_state().invite_listener.with([&](auto& slot) { slot = std::move(listener); });
}

Status decide_enroll_invite(CoreSession& core, std::string_view enroll_id, std::uint8_t decision) {
  auto pending = core.enroll_state().invite_recipient.with([&](const auto& slot) -> std::shared_ptr<PendingInvite> {
    return slot && slot->enroll_id == enroll_id ? slot : nullptr;
  });
  if (!pending) return enroll::enroll_fail(enroll::EnrollErrorKind::OfferNotArmed, "no pending invite for enroll_id");
  pending->decision.with([&](auto& d) { d = decision; });
  pending->wake.publish(pending->wake.get() + 1);
  return {};
}

Status accept_enrollment_invite(CoreSession& core, std::string_view enroll_id) {
  if (accounts::identity_has_account(core)) return enroll::enroll_fail(enroll::EnrollErrorKind::AccountExists);
  return decide_enroll_invite(core, enroll_id, kAccept);
}

std::optional<EnrollInviteInfo> enrollment_invite_info(CoreSession& core, std::string_view enroll_id) {
  const bool pending = core.enroll_state().invite_recipient.with(
      [&](const auto& slot) { return slot && slot->enroll_id == enroll_id; });
  if (!pending) return std::nullopt;
  EnrollInviteInfo info;
  info.replaces_account = accounts::identity_has_account(core);
  if (!info.replaces_account) return info;
  const auto summary = accounts::account_summary(core);
  if (summary.primary && !summary.primary->empty()) info.current_handle = *summary.primary;
  else if (!summary.handles.empty()) info.current_handle = summary.handles.front();
  bool other = false;
  if (auto roster = core.roster()) {
    for (const auto& [device, entry] : roster->snapshot().entries)
      if (device != roster->self_device_id()) other = true;
  }
  info.is_last_device = !other;
  return info;
}

std::string enroll_invite_info_json(const EnrollInviteInfo& info) {
  nlohmann::ordered_json j;
  j["replaces_account"] = info.replaces_account;
  j["current_handle"] = info.current_handle;
  j["is_last_device"] = info.is_last_device;
  return j.dump();
}

std::shared_ptr<ble::InviteLinkReceiver> make_invite_link_receiver(CoreSession& core) {
  return std::make_shared<SessionInviteLinks>(core.weak_from_this());
}

asio::awaitable<void> serve_enroll_invite_link(std::weak_ptr<CoreSession> weak, ble::LinkHandoff link) {
  auto core = weak.lock();
  if (!core || !link.raw) co_return;
  auto carrier = ble_enroll_carrier(*core, link.raw);
  core.reset();
  auto handling = handle_enroll_invite(weak, *carrier, link.first_line);
  const Status done = co_await std::move(handling);
  if (!done) log::warn(kEnrollLogTarget, "inbound enroll-invite ended with an error", {{"err", done.error().text}});
}

}  // namespace qv::session
