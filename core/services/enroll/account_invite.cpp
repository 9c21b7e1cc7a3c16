/*
 * Runs the inviter's half of an account invite over one carrier and turns its failures and
 * declines into listener calls. The conversation rebuilds the offer from its URL, sends the
 * invite, waits for a reply, answers a first challenge with a keyed proof and then goes on only
 * with a hello. The armed session stays in its shared cell until that hello has decoded, so
 * earlier ends leave it usable. From there the ordinary inviter exchange takes over with the
 * session, the hello and the same carrier.
 */
#include "core/services/enroll/account_invite.h"

#include <utility>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hmac.h"
#include "core/domain/crypto/labels.h"
#include "core/obs/log.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/enroll/enroll_error.h"
#include "core/services/enroll/offer_session.h"

namespace qv::enroll {
namespace detail_account_invite {

constexpr std::string_view kInviteLog = "qv::svc::enroll";

// The next reply, or nothing once the end is reported to the listener.
boost::asio::awaitable<std::optional<EnrollWireMessage>> read_invite_reply(EnrollCarrier& carrier,
                                                                           const InviteContext& ctx,
                                                                           const std::string& id,
                                                                           const WaitClock& clock) {
  const auto bound_ms = static_cast<std::uint64_t>(ctx.response_bound.count());
  // The deadline is set anew for each call, so time spent waiting for a challenge does not shorten
  // the wait after the proof. With a bound of 180'000 ms, the two reads together can last up to
  // 360'000 ms.
  const std::uint64_t deadline = clock.mono_ms() + bound_ms;
  auto receiving = carrier.recv();
  auto reply = co_await with_timeout(clock, deadline, std::move(receiving));
  // Two layers are checked in turn: the outer one is empty when the deadline passed, the inner one
  // holds the carrier's own error. Both are reported here, so a caller that gets nothing must end
  // without reporting again.
  if (!reply) {
    log::warn(kInviteLog, "no reply to enroll-invite before the response timeout", {{"bound_ms", bound_ms}});
    ctx.listener->on_enrollment_failed(id, enroll_fail(EnrollErrorKind::Link, "enrollment invite response timed out").error());
    co_return std::nullopt;
  }
  if (!*reply) {
    log::warn(kInviteLog, "reading the target's reply to enroll-invite failed", {{"err", reply->error().text}});
    ctx.listener->on_enrollment_failed(id, reply->error());
    co_return std::nullopt;
  }
  co_return std::move(**reply);
}

}  // namespace detail_account_invite

using namespace detail_account_invite;

// Joins the fields without separators or lengths and authenticates the result. The order is part
// of the proof: whoever checks it has to join the same bytes in the same order.
crypto::Sha256Digest invite_proof_mac(crypto::KeyView pairing_key, crypto::ByteView nonce,
                                      const crypto::ByteArray<16>& enroll_id, const crypto::X25519PublicKey& eph_pub,
                                      const crypto::Ed25519PublicKey& device_pub, std::string_view device_id) {
  crypto::Bytes data;
  // The 64 stands for the two 32-byte public keys. With a 16-byte nonce and a 64-character device
  // id this reserves 160 bytes beyond the label. It only saves regrowth; the inserts decide the
  // real length.
  data.reserve(crypto::labels::kEnrollInviteProof.size() + nonce.size() + 16 + 64 + device_id.size());
  data.insert(data.end(), crypto::labels::kEnrollInviteProof.begin(), crypto::labels::kEnrollInviteProof.end());
  data.insert(data.end(), nonce.begin(), nonce.end());
  data.insert(data.end(), enroll_id.begin(), enroll_id.end());
  data.insert(data.end(), eph_pub.begin(), eph_pub.end());
  data.insert(data.end(), device_pub.begin(), device_pub.end());
  // The id goes in as its characters, not as decoded bytes, so the same id in upper-case hex would
  // give another tag.
  data.insert(data.end(), device_id.begin(), device_id.end());
  return crypto::hmac_sha256(pairing_key, data);
}

EnrollInvite build_enroll_invite(const AddDeviceUrl& offer, std::string_view offerer_name,
                                 std::string_view offerer_device_type, std::string_view offerer_account_id) {
  // All six members are filled by position from strings, so two swapped arguments would still
  // compile and put the wrong text on the wire.
  return EnrollInvite{crypto::hex_lower(offer.enroll_id),    crypto::hex_lower(offer.e_eph_pub),
                      crypto::hex_lower(offer.e_device_pub), std::string(offerer_name),
                      std::string(offerer_device_type),      std::string(offerer_account_id)};
}

EnrollInviteProof build_invite_proof(const InviteContext& ctx, const AddDeviceUrl& offer, std::string_view nonce_hex) {
  auto nonce = crypto::hex_decode_array<16>(nonce_hex);
  // A proof that cannot be made is not an error here: the caller sends the empty one and leaves
  // the answer to the target. A nonce of 31 hex digits ends up here, as does an invite without a
  // pairing.
  if (!nonce || !ctx.proof_identity) return EnrollInviteProof{};
  const InviteProofIdentity& me = *ctx.proof_identity;
  const auto tag =
      invite_proof_mac(me.pairing_key.key(), *nonce, offer.enroll_id, offer.e_eph_pub, offer.e_device_pub, me.device_id);
  return EnrollInviteProof{me.device_id, crypto::hex_lower(tag)};
}

// The context and the carrier are taken by value so that they live in the coroutine across its
// suspensions. The clock is only referenced and has to outlive the conversation.
boost::asio::awaitable<void> run_account_invite(InviteContext ctx, std::unique_ptr<EnrollCarrier> carrier,
                                                const WaitClock& clock) {
  const std::string id = crypto::hex_lower(ctx.enroll_id);
  EnrollListener& listener = *ctx.listener;
  auto offer = parse_add_device_url(ctx.offer_url);
  if (!offer) {
    log::warn(kInviteLog, "account invite failed: the armed offer's bootstrap params did not parse",
              {{"err", offer.error().text}});
    listener.on_enrollment_failed(id, offer.error());
    co_return;
  }
  // Every line is a named local before it is sent: GCC 12 destroys a
  // temporary of a co_await expression twice.
  const EnrollWireMessage invite =
      build_enroll_invite(*offer, ctx.offerer_name, ctx.offerer_device_type, ctx.offerer_account_id);
  const Status sent = co_await carrier->send(invite);
  if (!sent) {
    log::warn(kInviteLog, "writing enroll-invite to the target failed", {{"err", sent.error().text}});
    listener.on_enrollment_failed(id, sent.error());
    co_return;
  }
  log::info(kInviteLog, "enroll-invite written; awaiting the target's reply",
            {{"bound_ms", static_cast<std::uint64_t>(ctx.response_bound.count())}});
  std::optional<EnrollWireMessage> reply = co_await read_invite_reply(*carrier, ctx, id, clock);
  if (!reply) co_return;
  // `challenge` points into `reply` and is valid only until the second read overwrites it, so the
  // proof is built from its nonce before that.
  if (const auto* challenge = std::get_if<EnrollInviteChallenge>(&*reply)) {
    log::info(kInviteLog, "target answered enroll-invite-challenge; sending the pairing proof",
              {{"proven", ctx.proof_identity.has_value()}});
    const EnrollWireMessage proof = build_invite_proof(ctx, *offer, challenge->nonce);
    const Status proof_sent = co_await carrier->send(proof);
    if (!proof_sent) {
      log::warn(kInviteLog, "writing enroll-invite-proof to the target failed", {{"err", proof_sent.error().text}});
      listener.on_enrollment_failed(id, proof_sent.error());
      co_return;
    }
    reply = co_await read_invite_reply(*carrier, ctx, id, clock);
    if (!reply) co_return;
  }
  // The first reply and the one after a proof meet here and are judged alike. A second challenge
  // is therefore not answered but falls through to the unexpected reply below.
  if (std::holds_alternative<EnrollAbort>(*reply)) {
    log::info(kInviteLog, "target declined the invite (enroll-abort); offer stays armed");
    // The listener gets this fixed word; the reason carried in the abort is not passed on.
    listener.on_enrollment_aborted(id, "declined");
    co_return;
  }
  const auto* hello = std::get_if<EnrollHello>(&*reply);
  if (hello == nullptr) {
    log::warn(kInviteLog, "unexpected reply to enroll-invite; offer stays armed",
              {{"kind", enroll_message_kind(*reply)}});
    listener.on_enrollment_failed(
        id, enroll_fail(EnrollErrorKind::InviteReply, "unexpected reply to enrollment invite").error());
    co_return;
  }
  log::info(kInviteLog, "target accepted the invite (enroll-hello); running the offer pump");
  // (No declarations in conditions: GCC 12 destroys such a variable twice
  // when a coroutine leaves its scope.)
  const Result<JoinerHello> decoded = read_joiner_hello(*hello);
  // Decoding comes before the session is taken, so a malformed hello does not use up the offer.
  if (!decoded) {
    log::warn(kInviteLog, "target's enroll-hello did not decode", {{"err", decoded.error().text}});
    listener.on_enrollment_failed(id, decoded.error());
    co_return;
  }
  // Takes the session and empties the cell in one step under the cell's lock. If two invites for
  // the same offer are both accepted, one gets the session and the other finds nothing.
  std::optional<OfferSession> session = ctx.session->with([](auto& cell) { return std::exchange(cell, std::nullopt); });
  if (!session) {
    log::warn(kInviteLog, "target accepted but the enrollment offer was already consumed");
    listener.on_enrollment_failed(id,
                                  enroll_fail(EnrollErrorKind::InviteReply, "enrollment offer already consumed").error());
    co_return;
  }
  // Built from this coroutine's locals and the context's handles, which must all stay alive until
  // the exchange below has finished.
  const InviterExchange x{*carrier, *session, *ctx.approval, *ctx.stop, listener, ctx.roster_add, clock};
  auto run = run_inviter_exchange(x, std::move(*reply));
  const Status done = co_await std::move(run);
  // The session was moved out of the cell above and is not put back, so unlike the earlier
  // failures this one leaves no armed offer.
  if (!done) listener.on_enrollment_failed(id, done.error());
}

}  // namespace qv::enroll
