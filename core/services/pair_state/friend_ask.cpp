/*
 * Carries a nearby friend ask between the radio link, the account server and the user. An incoming
 * message takes its peer's slot, moves to the pool and is handled there by kind; an outgoing ask
 * is recorded in the engine's table, sent, and later claimed by an answer, a failed send or the
 * expiry. On an accept the answering device requests the friendship on the server before it sends
 * its line, and the asking device then confirms that request. Binding tokens tie each answer to
 * the pairing under which the ask was made.
 */
#include "core/services/pair_state/friend_ask.h"

#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/cert/device_cert.h"
#include "core/obs/log.h"

namespace qv::pair_state {

std::string not_reachable_nearby_text(std::string_view device_id) {
  return "add friend: " + std::string(device_id.substr(0, 8)) + " is not reachable nearby right now";
}

// The result is the reason for refusal, so a value means failure and nullopt means the proof
// holds.
std::optional<std::string> check_friend_ask_proof(FriendServerPort& server, std::string_view proof,
                                                  std::string_view account_id,
                                                  const crypto::Ed25519PublicKey& expected_device_key) {
  auto cert = identity::decode_cert_envelope(proof);
  if (!cert) return "proof malformed";
  auto body = identity::decode_cert_body(cert->body);
  if (!body) return "proof malformed";
  // The body's account key is only a claim at this point. This step ties it to the account, the
  // next shows that it signed the certificate, and the last ties the certificate to the expected
  // device. Leaving one out would break the link from account to device.
  if (!server.verify_account_key_chain(account_id, body->aid)) return "proof key is not the account's";
  auto verified = identity::verify_device_cert(*cert, body->aid);
  if (!verified) return "proof signature invalid";
  // Stops a valid certificate of the same account that was issued for a different device than the
  // one on the link.
  if (!crypto::equal_ct(verified->did, expected_device_key)) return "proof certifies another device";
  return std::nullopt;
}

FriendAskService::FriendAskService(std::shared_ptr<PairStateEngine> engine, std::shared_ptr<FriendAskHost> host,
                                   std::shared_ptr<FriendServerPort> server, BlockingRunner pool, DelayedRunner after)
    : engine_(std::move(engine)),
      host_(std::move(host)),
      server_(std::move(server)),
      pool_(std::move(pool)),
      after_(std::move(after)) {}

void FriendAskService::set_listener(std::shared_ptr<NearbyFriendListener> listener) {
  listener_.with([&](auto& l) { l = std::move(listener); });
}

void FriendAskService::drop(std::string_view peer, std::string_view why) const {
  log::debug(kPairStateLogTarget, "dropping friend-ask", {{"device", peer.substr(0, 8)}, {"why", why}});
}

void FriendAskService::report_answer(const std::string& peer, const std::string& outcome) {
  // Copies the pointer under the lock and calls after releasing it, so the listener may call
  // set_listener itself and stays alive during the call even if it is replaced.
  auto l = listener_.with([](const auto& x) { return x; });
  if (l) l->on_answer(peer, outcome);
}

std::size_t FriendAskService::asks_in_flight() const {
  return in_flight_.with([](const auto& s) { return s.size(); });
}

void FriendAskService::handle_friend_ask(const std::string& peer, const crypto::Ed25519PublicKey& device_key,
                                         wires::FriendAsk ask) {
  // The slot is taken before the job is queued, so a second message is dropped even while the
  // first still waits for a pool thread. This covers accepts and declines as well as asks.
  const bool taken = in_flight_.with([&](auto& s) { return s.insert(peer).second; });
  if (!taken) {
    drop(peer, "an ask from this peer is already being handled");
    return;
  }
  // The weak pointer keeps a queued job from prolonging the service's life; once locked, it holds
  // the service until the job ends.
  pool_([weak = weak_from_this(), peer, device_key, ask = std::move(ask)] {
    auto self = weak.lock();
    if (!self) return;
    self->process(peer, device_key, ask);
    self->in_flight_.with([&](auto& s) { s.erase(peer); });
  });
}

void FriendAskService::process(const std::string& peer, const crypto::Ed25519PublicKey& device_key,
                               const wires::FriendAsk& ask) {
  using K = wires::FriendAskKind;
  auto binding = host_->peer_binding(peer);
  if (!binding) return drop(peer, "no pairing record");
  auto& table = engine_->friend_asks();
  switch (ask.kind) {
    case K::Decline:
      // A decline needs no proof, only an open ask under the current binding. Matching clears that
      // ask, so a repeated decline is dropped.
      if (!table.match_outgoing(peer, *binding)) return drop(peer, "decline with no open ask");
      return report_answer(peer, ask.reason && *ask.reason == "no-account" ? "no-account" : "declined");
    case K::Accept: {
      // The proof comes before the match because match_outgoing uses up the ask: an accept with a
      // bad proof leaves it open for a valid one.
      if (auto why = check_friend_ask_proof(*server_, ask.proof, ask.account_id, device_key)) return drop(peer, *why);
      if (!table.match_outgoing(peer, *binding)) return drop(peer, "accept with no open ask");
      // The ask is already cleared here, so a server failure is reported once as "failed" and the
      // expiry job adds no "declined".
      Status made = server_->answer_friend_request(ask.account_id, true);
      if (!made) {
        log::debug(kPairStateLogTarget, "friend-ask accept: the server would not complete the friendship",
                   {{"device", peer.substr(0, 8)}, {"error", made.error().text}});
        return report_answer(peer, "failed");
      }
      return report_answer(peer, "friends");
    }
    case K::Ask: {
      if (auto why = check_friend_ask_proof(*server_, ask.proof, ask.account_id, device_key)) return drop(peer, *why);
      // An error of any kind from the own fields, a missing user name included, is answered with
      // "no-account". The proof was checked first, so a peer that fails it gets no reply.
      if (!host_->own_ask_fields()) {
        wires::FriendAsk decline;
        decline.kind = K::Decline;
        decline.reason = "no-account";
        (void)host_->send_friend_ask(peer, decline);
        return;
      }
      if (host_->account_is_ours_friend_or_blocked(ask.account_id)) {
        return drop(peer, "account is blocked, ours or already a friend");
      }
      auto resolved = server_->resolve_handle_on_server(ask.handle);
      if (!resolved) return drop(peer, "handle did not resolve");
      // The user is shown the handle while the proof covers the account id, so both must name the
      // same account.
      if (*resolved != ask.account_id) return drop(peer, "handle names another account");
      // Recorded before the listener hears of it, so that an answer given from within on_ask
      // already finds the open ask.
      table.record_incoming(peer, *binding, ask.account_id, ask.handle);
      auto l = listener_.with([](const auto& x) { return x; });
      if (l) l->on_ask(peer, ask.handle);
      return;
    }
    case K::Unknown:
      return drop(peer, "unknown kind");
  }
}

Status FriendAskService::ask_nearby_friend(const std::string& peer) {
  auto binding = host_->peer_binding(peer);
  if (!binding) return fail(ErrorKind::UnknownDevice, peer);
  if (host_->peer_is_friends_device(peer)) return fail(ErrorKind::InvalidArgument, std::string(kAlreadyFriendsText));
  auto own = host_->own_ask_fields();
  if (!own) return std::unexpected(std::move(own.error()));
  // The peer checks this proof before it shows the ask; one it would drop
  // is refused here, where the user can be told why.
  if (check_friend_ask_proof(*server_, own->proof, own->account_id, own->device_key))
    return fail(ErrorKind::InvalidArgument, std::string(kOwnKeyChangedText));
  // Recorded before sending, since the peer's answer may arrive before send_friend_ask returns and
  // would otherwise be dropped as having no open ask.
  const AskToken token = engine_->friend_asks().record_outgoing(peer, *binding);
  wires::FriendAsk ask;
  ask.kind = wires::FriendAskKind::Ask;
  ask.handle = own->handle;
  ask.account_id = own->account_id;
  ask.proof = own->proof;
  // On failure the token withdraws exactly this ask; a newer one to the same peer, recorded
  // meanwhile, stays.
  if (!host_->send_friend_ask(peer, ask)) {
    (void)engine_->friend_asks().friend_ask_answer(peer, token);
    return fail(ErrorKind::PeerNotReachable, not_reachable_nearby_text(peer));
  }
  // The delay starts after the send while the answer window runs from the recording, so a slow
  // send makes the "declined" report later, not earlier.
  if (after_) {
    // Claims the ask only if nothing answered, withdrew or replaced it meanwhile.
    after_(engine_->friend_asks().answer_window_ms(), [weak = weak_from_this(), peer, token] {
      auto self = weak.lock();
      if (self && self->engine_->friend_asks().friend_ask_answer(peer, token)) self->report_answer(peer, "declined");
    });
  }
  return {};
}

Status FriendAskService::answer_nearby_friend(const std::string& peer, bool accept) {
  auto binding = host_->peer_binding(peer);
  if (!binding) return fail(ErrorKind::InvalidArgument, std::string(kNoOpenAskText));
  auto& table = engine_->friend_asks();
  auto incoming = table.open_incoming(peer, *binding);
  if (!incoming) return fail(ErrorKind::InvalidArgument, std::string(kNoOpenAskText));
  wires::FriendAsk answer;
  // Declining needs neither the own fields nor the server, so it also works on a device without an
  // account.
  if (!accept) {
    table.clear_incoming(peer);
    answer.kind = wires::FriendAskKind::Decline;
    (void)host_->send_friend_ask(peer, answer);
    return {};
  }
  // Fetched before the server call, so that missing fields end the accept before any friendship
  // has been requested.
  auto own = host_->own_ask_fields();
  if (!own) return std::unexpected(std::move(own.error()));
  // The server first: its refusal leaves the ask open for another try.
  if (Status made = server_->request_friendship(incoming->handle); !made) return made;
  table.clear_incoming(peer);
  answer.kind = wires::FriendAskKind::Accept;
  answer.handle = own->handle;
  answer.account_id = own->account_id;
  answer.proof = own->proof;
  if (!host_->send_friend_ask(peer, answer)) {
    log::info(kPairStateLogTarget, "friend-ask accept not delivered; the server request stands",
              {{"device", peer.substr(0, 8)}});
  }
  return {};
}

}  // namespace qv::pair_state
