/*
 * Seals what a session writes on its control line and opens what it reads, as a layer over an
 * inner transport. A send encodes the message, seals the line and passes it down as base64url text
 * in a Sealed message; a receive undoes those steps in reverse and ends at the first that fails.
 * The builders below make the seal state once from the session key and hand that same state to
 * later rungs, whichever line they run over.
 */
#include "core/services/nearby/kex/kex_rung.h"

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/utf8.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/control/control_kind.h"

namespace qv::nearby {

KexRung::KexRung(std::shared_ptr<ports::ControlTransport> inner, std::shared_ptr<control_seal::ControlSealState> state,
                 std::string peer_label, sessions::SessionId session_id)
    : inner_(std::move(inner)), state_(std::move(state)), peer_label_(std::move(peer_label)), session_id_(session_id) {}

namespace detail_kex_rung {

// Wraps a status that is already known as an awaitable, so send can report an encoding error
// without being a coroutine itself.
boost::asio::awaitable<Status> ready(Status s) { co_return s; }

}  // namespace detail_kex_rung

// Not a coroutine: encoding and sealing run at the call, before the result is awaited, so frames
// are sealed in the order of the calls.
boost::asio::awaitable<Status> KexRung::send(wires::ControlMessage msg) {
  // The type test comes first, so another kind of message leaves the flag set; the exchange then
  // clears it, and the next candidates go out sealed.
  if (std::holds_alternative<wires::Candidates>(msg) && clear_candidates_.exchange(false)) {
    return inner_->send(std::move(msg));
  }
  Result<std::string> line = wires::encode_control_line(msg);
  if (!line) return detail_kex_rung::ready(std::unexpected(std::move(line.error())));
  const crypto::Bytes frame = control_seal::seal_control_frame(*state_, lane_id(), crypto::as_bytes(*line));
  return inner_->send(wires::Sealed{wires::SealedEnvelope{crypto::base64url_encode(frame)}});
}

boost::asio::awaitable<Result<wires::ControlMessage>> KexRung::recv() {
  Result<wires::ControlMessage> got = co_await inner_->recv();
  if (!got) co_return got;
  auto* sealed = std::get_if<wires::Sealed>(&*got);
  if (!sealed) {
    // A hello without the kex part or with an empty device certificate does not pass here; it
    // falls through to the plaintext error.
    if (auto* hello = std::get_if<wires::SessionHello>(&*got); hello && hello->kex && !hello->device_cert.empty()) {
      co_return got;
    }
    co_return fail(ErrorKind::Protocol, fmt::format("kex rung: plaintext '{}' on a sealed session line",
                                                    wires::control_kind_tag(wires::control_message_kind(*got))));
  }
  // The frame text is read once: decoded over itself.
  auto frame = crypto::base64url_decode_in_place(sealed->payload.frame);
  if (!frame) co_return fail(ErrorKind::Protocol, "kex rung: sealed frame did not open: not base64url");
  Result<control_seal::ControlSealFrame> opened = control_seal::control_seal_accept_frame(*state_, *frame);
  if (!opened) co_return fail(ErrorKind::Protocol, "kex rung: sealed frame did not open: " + opened.error().text);
  // A view into opened->plaintext, which must outlive the parsing below.
  const std::string_view text(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
  if (!is_valid_utf8(text)) co_return fail(ErrorKind::Protocol, "kex rung: sealed frame did not open: not utf-8");
  Result<wires::ParsedControlLine> parsed = wires::parse_control_line(text);
  // A parse error goes up unchanged, without the "kex rung" prefix of the errors around it.
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (auto* unknown = std::get_if<wires::UnknownControlKind>(&*parsed)) {
    co_return fail(ErrorKind::Protocol, "kex rung: unknown control kind " + unknown->type);
  }
  co_return std::move(std::get<wires::ControlMessage>(*parsed));
}

boost::asio::awaitable<void> KexRung::flush() { co_await inner_->flush(); }

Result<std::shared_ptr<KexRung>> new_kex_rung(std::shared_ptr<ports::ControlTransport> anchor,
                                              crypto::KeyView session_key, const crypto::Ed25519PublicKey& own_device_key,
                                              const crypto::Ed25519PublicKey& peer_device_key,
                                              const sessions::SessionId& session_id) {
  auto state = control_seal::make_control_seal_state(session_key, {}, own_device_key, peer_device_key);
  if (!state) return std::unexpected(std::move(state.error()));
  // The first 8 hex digits, that is the first 4 bytes of the peer's device key.
  std::string label = crypto::hex_lower(peer_device_key).substr(0, 8);
  return std::make_shared<KexRung>(std::move(anchor), std::move(*state), std::move(label), session_id);
}

// The new rung's clear-candidates flag starts off, even if it is still set on the given session's
// rung.
std::shared_ptr<KexRung> new_kex_rung_over(const KexRung& session, std::shared_ptr<ports::ControlTransport> line) {
  return std::make_shared<KexRung>(std::move(line), session.seal_state(), session.peer_label(), session.session_id());
}

KexRungSeal kex_rung_seal(const std::shared_ptr<KexRung>& rung) {
  // The lock keeps the rung alive while its successor is built; after that the successor holds the
  // seal state itself.
  return [weak = std::weak_ptr<KexRung>(rung)](std::shared_ptr<ports::ControlTransport> line) {
    auto session = weak.lock();
    return session ? std::shared_ptr<ports::ControlTransport>(new_kex_rung_over(*session, std::move(line))) : nullptr;
  };
}

}  // namespace qv::nearby
