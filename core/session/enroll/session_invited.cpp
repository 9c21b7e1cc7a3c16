// The invited end of an account invite: the checks before a prompt, the
// pairing challenge, the prompt and its answer, and the join it leads to.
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
#include "core/services/enroll/account_invite.h"
#include "core/services/enroll/enroll_error.h"
#include "core/services/enroll/joiner_exchange.h"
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
#include "core/session/enroll/session_invite_internal.h"
#include "core/session/wipe_this_device.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {
namespace detail_session_invited {

namespace asio = boost::asio;

constexpr std::uint8_t kUndecided = 0;
constexpr std::uint8_t kAccept = 1;
constexpr std::uint8_t kAcceptReplacing = 2;
constexpr std::uint8_t kDecline = 3;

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
  // The wipe's teardown ends the running join; this join is why the wipe
  // runs, so it leaves the slot for the wipe's length.
  auto& slot = core->enroll_state().join_abort;
  slot.with([&](auto& held) {
    if (held == abort) held.reset();
  });
  const Status wiped =
      run_blocking([&] { return wipe_this_device(*core, [&] { accounts::self_revoke_before_wipe(*core); }); });
  slot.with([&](auto& held) {
    if (!held) held = abort;
  });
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

}  // namespace detail_session_invited

using namespace detail_session_invited;

void take_invite_lane(std::weak_ptr<CoreSession> weak, std::string_view conn_id, std::string_view device_id,
                      const std::array<std::uint8_t, 16>& lane, std::string line) {
  auto decoded = enroll::decode_enroll_line(line);
  if (!decoded || !std::holds_alternative<enroll::EnrollInvite>(*decoded)) {
    log::info(kEnrollLogTarget, "dropping a link-enroll whose first line is not an enroll-invite",
              {{"conn", std::string(conn_id.substr(0, 16))}});
    return;
  }
  log::info(kEnrollLogTarget, "enroll-invite received over a control link already up",
            {{"conn", std::string(conn_id.substr(0, 16))}});
  auto core = weak.lock();
  auto link = core ? ble::session_ble_link(*core) : nullptr;
  if (!link) return;
  auto carrier = invite_lane_carrier(link, std::string(device_id), lane);
  if (!carrier) {
    log::warn(kEnrollLogTarget, "enroll-invite over a control link dropped: no lane could be opened for it");
    return;
  }
  core->runtime()->spawn_tracked(core->tasks(), serve_invite_lane(weak, std::move(carrier), std::move(line)));
}

void withdraw_shown_invite(CoreSession& core) {
  auto shown = core.enroll_state().invite_recipient.with([](auto& slot) { return std::exchange(slot, nullptr); });
  if (!shown) return;
  // Its task declines on the wire and ends; no command can answer it now.
  log::info(kEnrollLogTarget, "enroll-invite prompt withdrawn: this device leaves its account");
  shown->decision.with([](auto& d) {
    if (d == kUndecided) d = kDecline;
  });
  shown->wake.publish(shown->wake.get() + 1);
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
