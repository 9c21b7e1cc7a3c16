/*
 * Turns one incoming certificate hello into a running receive session, or ends it with an error.
 * Local checks come first and settle which trust the key exchange is answered under; the exchange
 * then yields the session key and the peer's proven device key. From there control forks: a
 * sibling admitted only to heal goes to the heal lane, while any other sender has its session
 * registered with the receiver's data plane and handed to the receive driver. Order matters in the
 * last part, because the handover moves the rung and the session key out of the locals that
 * earlier steps read.
 */
#include "core/services/nearby/receive/same_account_accept.h"

#include "core/identity/cert/cert_envelope.h"
#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/kex/kex_responder.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/receive/receive_session_mirror.h"
#include "core/services/nearby/receive/rotation_heal_lane.h"

namespace qv::nearby {

// The hello, the context and the lane are taken by value so that they live in the coroutine's
// frame and outlast each suspension.
boost::asio::awaitable<Status> accept_same_account_session(wires::SessionHello hello, SameAccountAcceptContext ctx,
                                                           std::shared_ptr<ports::ControlTransport> lane,
                                                           std::string /*peer_id*/, AnchorRung /*anchor*/) {
  auto creds = ctx.host->local_kex_credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  auto credentials = std::make_shared<const KexCredentials>(std::move(*creds));
  auto sid = sessions::decode_hex_id16(hello.session_id);
  // The id has to decode before anything can be refused, since a refusal is sent for that id. A
  // malformed one therefore ends the session with nothing written.
  if (!sid) co_return nearby_fail(NearbyErrorKind::BadSessionId, "in same-account hello");
  const auto refuse = [&](QvError e) -> boost::asio::awaitable<Status> {
    (void)co_await send_session_refusal(*lane, *sid);
    co_return std::unexpected(std::move(e));
  };
  if (!ctx.receiver) co_return co_await refuse(QvError(ErrorKind::Transport, "no receiver is running on this device"));
  auto& registries = *ctx.receiver->registries;
  // The first hello with an id records it, so a second one fails here even if the first was
  // refused further down. The driver window is asked first; it holds ids of sessions the receive
  // driver has finished with, and a hit there leaves the hello window untouched.
  if (registries.driver_window.recently_seen(*sid) || !registries.hello_window.check_and_record(*sid)) {
    co_return nearby_fail(NearbyErrorKind::Failed, "replayed same-account session-hello");
  }

  auto sender = ctx.host->resolve_hello_sender(hello);
  // A sibling still certified under an account key this device retired (or
  // under one it does not hold yet) may only heal the rotation.
  std::optional<AccountKeysTrust> healed;
  // The roster and the rotation store are read from the disk.
  if (!sender) healed = run_blocking([&] { return ctx.host->heal_sibling_cert(hello); });
  if (!sender && !healed) {
    co_return co_await refuse(nearby_error_to_core_error(
        nearby_error(NearbyErrorKind::Rejected, "incoming session from a non-friend account (not same-account, not pinned)")));
  }
  // A healed sibling gets a plain same-account standing without friend fields, so the device and
  // lane checks below treat it like one of this account's own devices.
  if (!sender) sender = HelloSender{HelloSender::Kind::SameAccount, {}, {}};
  const bool is_friend = sender->kind == HelloSender::Kind::Friend;
  // The sender's device, as its certificate names it.
  std::string device_id;
  if (auto env = identity::decode_cert_envelope(hello.device_cert)) {
    if (auto body = identity::decode_cert_body(env->body)) device_id = identity::key_id_hex(body->did);
  }
  // A friend is held to its device list and an own device to revocation; one hello takes just one
  // of the two branches. Revocation has two sources, the receiver's set, which may be null, and
  // the host, and a hit in either refuses.
  if (is_friend) {
    if (!ctx.host->friend_device_allowed(sender->friend_account, device_id)) {
      co_return co_await refuse(nearby_error_to_core_error(
          nearby_error(NearbyErrorKind::Rejected, "friend session targets a device not in this friend's device ACL")));
    }
  } else if ((ctx.receiver->revoked && ctx.receiver->revoked->contains(device_id)) || ctx.host->is_revoked(device_id)) {
    log::warn(kNearbyLog, "refusing a REVOKED same-account device on the KEX recv lane (Spec 2 §5)",
              {{"device", short_device(device_id)}});
    co_return co_await refuse(nearby_error_to_core_error(nearby_error(NearbyErrorKind::Rejected, "device revoked on this account")));
  }
  const wires::PeerTier ours = is_friend ? wires::PeerTier::Friend : wires::PeerTier::SameAccount;
  // A hello that names no lane passes. An own device that names Paired is refused with a reason
  // carrying SameAccount, while a sibling here only to heal gets the bare refusal.
  if (auto reject = tier_mismatch_reject(hello.tier, ours)) {
    const std::string named(*optional_tier_name(hello.tier));
    const std::string served(lane_tier_name(is_friend));
    log::warn(kNearbyLog, "refusing a cert hello whose named trust lane diverges from our resolution",
              {{"device", short_device(device_id)}, {"named", named}, {"ours", served}});
    if (healed) {
      (void)co_await send_session_refusal(*lane, *sid);
    } else {
      (void)co_await send_session_refusal_with_reason(*lane, *sid, std::move(*reject));
    }
    co_return nearby_fail(NearbyErrorKind::TrustLaneMismatch, named, served);
  }

  KexTrust trust = healed      ? KexTrust{std::move(*healed)}
                   : is_friend ? KexTrust{FriendTrust{sender->friend_account, sender->friend_account_key}}
                               : KexTrust{OwnAccountTrust{}};
  // Read before the trust is moved into the request; afterwards the variant's content could no
  // longer be relied on.
  const bool heal_only = std::holds_alternative<AccountKeysTrust>(trust);
  KexResponderRequest answer{lane, credentials, *sid, hello, std::move(trust)};
  auto outcome = co_await same_account_kex_responder(std::move(answer));
  // The error goes back without a further ack. For a device that a rotation removed, for example,
  // the exchange has already written the refusing one.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (heal_only) {
    // A certificate that verified under none of the held keys is kept, to be
    // checked once the sibling's records are installed.
    SeedEpochHeal heal = [host = ctx.host, pending = outcome->kept](std::shared_ptr<ports::ControlTransport> rung,
                                                                    std::string peer, wires::SeedEpoch theirs) {
      return host->seed_epoch_heal(std::move(rung), std::move(peer), std::move(theirs), pending);
    };
    // This path leaves before a session is registered or a transfer key set, which keeps a stale
    // certificate away from the transfer code below.
    co_return co_await run_rotation_heal_lane(lane, *outcome, credentials->device_public, std::move(heal),
                                              ctx.host->clock(), ctx.bounds.rotation_heal_wait);
  }

  // Recorded only after the exchange has succeeded: until then the device key was a claim in the
  // hello, not something the peer had proven.
  ctx.host->record_proven_device(is_friend ? sender->friend_account : ctx.host->own_account_id(), outcome->peer_device_key);
  if (!is_friend && lane->is_lan()) {
    if (auto from = lane->peer_addr()) ctx.host->note_inbound_sibling(identity::key_id_hex(outcome->peer_device_key), *from);
  }
  const auto peer_eph = sessions::decode_b64_32(hello.eph_pub).value_or(crypto::X25519PublicKey{});
  // The probe of the sender's path pick finds the session's key here.
  ctx.receiver->data->register_session(*sid, peer_eph);
  ctx.receiver->data->set_transfer_key(*sid, outcome->session_key.key());
  ctx.receiver->data->set_session_owner(*sid, identity::key_id_hex(outcome->peer_device_key));
  auto rung = new_kex_rung(lane, outcome->session_key.key(), credentials->device_public, outcome->peer_device_key, *sid);
  if (!rung) co_return std::unexpected(std::move(rung.error()));

  SameAccountRecvInputs in;
  // The mirror and the standby lane's seal are both built from the rung, so they must be made
  // before the rung is moved into the inputs.
  auto mirror = receive_session_mirror(*rung, *lane, *sid, ctx.host->clock(), *ctx.receiver);
  // The peer's proven BLE link gives the session its standby control lane.
  ctx.host->control_peer_mirror_open(identity::key_id_hex(outcome->peer_device_key), *sid, mirror, kex_rung_seal(*rung));
  in.session_control = std::move(mirror);
  in.lane = std::move(*rung);
  in.host = ctx.host;
  in.receiver = ctx.receiver;
  in.session_id = *sid;
  // Both forms are needed: the binary id is the key for the registries and the data plane, and the
  // text goes back to the sender in the driver's lines as the hello spelled it.
  in.session_id_text = hello.session_id;
  in.peer_device_key = outcome->peer_device_key;
  in.peer_eph = peer_eph;
  in.session_key = std::move(outcome->session_key);
  in.peer_name = outcome->peer_name;
  in.is_friend = is_friend;
  if (is_friend) in.friend_account = sender->friend_account;
  in.bounds = ctx.bounds;
  co_return co_await run_same_account_recv_driver(std::move(in));
}

}  // namespace qv::nearby
