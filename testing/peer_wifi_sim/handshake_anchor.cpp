/*
 * Turns a plain control line into a sealed one: each end runs its side of the same-account key
 * exchange, then wraps the line under the session key that came out. The dialler brings the
 * session id and the answerer reads it from the dialler's first message, so both seal over the
 * same id. The two ends have to run concurrently, since each waits for the other's messages, and
 * their credentials have to come from one account key.
 */
#include "testing/peer_wifi_sim/handshake_anchor.h"

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_responder.h"
#include "core/services/nearby/kex/kex_rung.h"

namespace qv::testing {
namespace handshake_anchor_detail {

// Last step of both ends. The peer key that the exchange yielded goes into the rung beside this
// device's own, and its hex id becomes the anchor's peer_device_id.
Result<HandshakeAnchor> seal_over(std::shared_ptr<ports::ControlTransport> line, const nearby::KexCredentials& creds,
                                  nearby::KexOutcome& outcome, const sessions::SessionId& session_id) {
  auto rung = nearby::new_kex_rung(std::move(line), outcome.session_key.key(), creds.device_public,
                                   outcome.peer_device_key, session_id);
  if (!rung) return fail(rung.error());
  return HandshakeAnchor{*rung, identity::key_id_hex(outcome.peer_device_key), session_id};
}

// Draws a new device key on each call, so two calls with one account give two distinct devices
// under the same account_public. The certificate's did, device_public, device_id and device_seed
// all have to come from that one key pair.
std::shared_ptr<const nearby::KexCredentials> account_device(const crypto::Ed25519KeyPair& account, std::string name) {
  const auto dev = crypto::generate_ed25519_keypair();
  identity::CertBody body;
  body.aid = account.public_key;
  body.did = dev.public_key;
  body.name = std::move(name);
  body.type = "desktop";
  body.enrolled = 1'700'000'000'000;
  auto c = std::make_shared<nearby::KexCredentials>();
  // Signed with the account's seed, not the device's, which ties the device to account_public. The
  // body has to be complete by now, as later changes to it would not be signed.
  c->self_cert = identity::sign_device_cert(body, account.seed.key());
  // Random bytes in hex: no TLS certificate stands behind this fingerprint.
  c->tls_fingerprint_hex = crypto::hex_lower(crypto::random_array<32>());
  c->account_public = account.public_key;
  c->device_seed = crypto::SecretBytes::copy_of(dev.seed.key());
  c->device_public = dev.public_key;
  c->device_id = identity::key_id_hex(dev.public_key);
  return c;
}

}  // namespace handshake_anchor_detail

std::pair<std::shared_ptr<const nearby::KexCredentials>, std::shared_ptr<const nearby::KexCredentials>>
handshake_account_devices() {
  const auto account = crypto::generate_ed25519_keypair();
  return {handshake_anchor_detail::account_device(account, "a"), handshake_anchor_detail::account_device(account, "b")};
}

boost::asio::awaitable<Result<HandshakeAnchor>> dial_handshake_anchor(std::shared_ptr<ports::ControlTransport> line,
                                                                      std::shared_ptr<const nearby::KexCredentials> creds,
                                                                      sessions::SessionId session_id) {
  nearby::KexInitiatorRequest kex;
  // Copied, not moved, because the line is needed again for sealing once the exchange is done.
  kex.wire = line;
  kex.credentials = creds;
  kex.session_id = session_id;
  kex.trust = nearby::KexTrust{nearby::OwnAccountTrust{}};
  auto outcome = co_await nearby::run_same_account_kex_initiator(std::move(kex));
  if (!outcome) co_return fail(outcome.error());
  co_return handshake_anchor_detail::seal_over(std::move(line), *creds, *outcome, session_id);
}

boost::asio::awaitable<Result<HandshakeAnchor>> answer_handshake_anchor(
    std::shared_ptr<ports::ControlTransport> line, std::shared_ptr<const nearby::KexCredentials> creds) {
  // The responder takes the hello as an input, so it is read off the line here, before the
  // exchange starts.
  auto first = co_await line->recv();
  if (!first) co_return fail(first.error());
  auto* hello = std::get_if<wires::SessionHello>(&*first);
  if (!hello) {
    co_return fail(ErrorKind::Protocol,
                   "handshake anchor: expected a session-hello, got " + std::string(wires::control_message_type_name(*first)));
  }
  auto session_id = sessions::decode_hex_id16(hello->session_id);
  if (!session_id) co_return fail(ErrorKind::Protocol, "handshake anchor: bad session id");
  nearby::KexResponderRequest answer;
  answer.lane = line;
  answer.credentials = creds;
  answer.session_id = *session_id;
  // Moved only after the session id was decoded from it. The hello lives inside first, which stays
  // in the coroutine frame across the await.
  answer.hello = std::move(*hello);
  answer.trust = nearby::KexTrust{nearby::OwnAccountTrust{}};
  auto outcome = co_await nearby::same_account_kex_responder(std::move(answer));
  if (!outcome) co_return fail(outcome.error());
  co_return handshake_anchor_detail::seal_over(std::move(line), *creds, *outcome, *session_id);
}

}  // namespace qv::testing
