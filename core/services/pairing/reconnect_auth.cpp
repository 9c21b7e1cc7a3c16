#include "core/services/pairing/reconnect_auth.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hmac.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/obs/log.h"

namespace qv::pairing {
namespace detail_reconnect_auth {

constexpr std::string_view kReconnectLog = "qv::transport::ble";

crypto::Sha256Digest labelled_hmac(crypto::KeyView key, std::string_view label,
                                   std::initializer_list<crypto::ByteView> parts) {
  crypto::Bytes msg(label.begin(), label.end());
  for (auto p : parts) msg.insert(msg.end(), p.begin(), p.end());
  return crypto::hmac_sha256(key, msg);
}

// A received proof counts only when it decodes to exactly 32 bytes, and is
// then compared in constant time.
bool proof_matches(std::string_view hex, const crypto::Sha256Digest& want) {
  auto got = crypto::hex_decode(hex);
  return got && got->size() == want.size() && crypto::equal_ct(*got, want);
}

}  // namespace detail_reconnect_auth

using namespace detail_reconnect_auth;

crypto::Sha256Digest reconnect_opener_proof(crypto::KeyView key, std::string_view claimed_id, crypto::ByteView challenge) {
  return labelled_hmac(key, crypto::labels::kReconnectOpenerProof, {crypto::as_bytes(claimed_id), challenge});
}

crypto::Sha256Digest reconnect_auth_proof(crypto::KeyView key, crypto::ByteView initiator_challenge) {
  return labelled_hmac(key, crypto::labels::kReconnectAuthProof, {initiator_challenge});
}

crypto::Sha256Digest reconnect_confirm_proof(crypto::KeyView key, std::string_view initiator_id,
                                             crypto::ByteView initiator_challenge, crypto::ByteView responder_challenge) {
  return labelled_hmac(key, crypto::labels::kReconnectConfirmProof,
                       {crypto::as_bytes(initiator_id), initiator_challenge, responder_challenge});
}

crypto::Sha256Digest link_opener_proof(crypto::KeyView key, std::string_view claimed_id, crypto::ByteView nonce) {
  return labelled_hmac(key, crypto::labels::kLinkOpenerProof, {crypto::as_bytes(claimed_id), nonce});
}

std::optional<crypto::SecretBytes> ReconnectAuth::reconnect_key_for(std::string_view device_id) const {
  if (auto own = own_id_(); own && *own == device_id) return std::nullopt;
  if (!state_->has_pairing_record(device_id)) return std::nullopt;
  auto rec = state_->lookup_pairing_record(device_id);
  if (!rec) return std::nullopt;
  return std::move(rec->pairing_key);
}

bool ReconnectAuth::insert(const std::string& conn, Entry e) {
  // Liveness is asked before the lock: the port may take the link's locks.
  std::vector<std::string> held;
  table_.with([&](const Table& t) {
    if (!t.contains(conn) && t.size() >= kMaxReconnectEntries) {
      for (const auto& [k, v] : t) held.push_back(k);
    }
  });
  std::vector<std::string> dead;
  for (const auto& k : held) {
    if (!port_.conn_live(k)) dead.push_back(k);
  }
  return table_.with([&](Table& t) {
    if (!t.contains(conn) && t.size() >= kMaxReconnectEntries) {
      for (const auto& k : dead) t.erase(k);
      if (t.size() >= kMaxReconnectEntries) return false;
    }
    t.insert_or_assign(conn, std::move(e));
    return true;
  });
}

void ReconnectAuth::send_reconnect_challenge(const std::string& conn, const std::string& peer_id) {
  auto key = reconnect_key_for(peer_id);
  auto own = own_id_();
  if (!key || !own) return;
  const auto challenge = crypto::random_array<kReconnectChallengeSize>();
  if (!insert(conn, InitiatorEntry{challenge})) return;
  const auto proof = reconnect_opener_proof(key->key(), *own, challenge);
  const wires::ControlMessage m = wires::ReconnectChallenge{crypto::hex_lower(challenge), *own, crypto::hex_lower(proof)};
  port_.send(conn, m);
}

Status ReconnectAuth::on_reconnect_challenge(const std::string& conn, const std::string& peer_key,
                                             const wires::ReconnectChallenge& m) {
  auto challenge = crypto::hex_decode(m.challenge);
  // Only a challenge of its own size: a short one would let a replayer mint
  // proofs over a value of its choosing.
  if (!challenge || challenge->size() != kReconnectChallengeSize) {
    log::debug(kReconnectLog, "reconnect-challenge of a wrong size ignored", {{"conn", conn.substr(0, 16)}});
    return {};
  }
  auto key = reconnect_key_for(m.claimed_device_id);
  if (!key || !proof_matches(m.opener_proof, reconnect_opener_proof(key->key(), m.claimed_device_id, *challenge))) {
    port_.send(conn, wires::ControlMessage(wires::UnknownPeer{}));
    return fail(ErrorKind::Protocol,
                "reconnect-challenge from a peer with no proven pairing record — sent unknown-peer NACK");
  }
  Id16 initiator{};
  std::copy(challenge->begin(), challenge->end(), initiator.begin());
  std::optional<Id16> responder;
  const bool own_challenge_out = table_.with([&](const Table& t) {
    auto it = t.find(conn);
    return it != t.end() && std::holds_alternative<InitiatorEntry>(it->second);
  });
  if (!own_challenge_out) {
    const auto r = crypto::random_array<kReconnectChallengeSize>();
    if (insert(conn, ResponderEntry{m.claimed_device_id, peer_key, initiator, r})) responder = r;
  }
  wires::ReconnectProof proof;
  proof.proof = crypto::hex_lower(reconnect_auth_proof(key->key(), initiator));
  if (responder) proof.responder_challenge = crypto::hex_lower(*responder);
  const wires::ControlMessage answer = std::move(proof);
  port_.send(conn, answer);
  return {};
}

void ReconnectAuth::on_reconnect_proof(const std::string& conn, const std::string& peer_id,
                                       const wires::ReconnectProof& m) {
  auto challenge = table_.with([&](const Table& t) -> std::optional<Id16> {
    auto it = t.find(conn);
    if (it == t.end()) return std::nullopt;
    auto* e = std::get_if<InitiatorEntry>(&it->second);
    if (!e) return std::nullopt;
    return e->initiator_challenge;
  });
  if (!challenge) return;
  auto key = reconnect_key_for(peer_id);
  if (!key || !proof_matches(m.proof, reconnect_auth_proof(key->key(), *challenge))) return;
  port_.send_seal_salt(conn, peer_id);
  if (m.responder_challenge) {
    auto r = crypto::hex_decode(*m.responder_challenge);
    auto own = own_id_();
    if (r && r->size() == kReconnectChallengeSize && own) {
      const wires::ControlMessage confirm =
          wires::ReconnectConfirm{crypto::hex_lower(reconnect_confirm_proof(key->key(), *own, *challenge, *r))};
      port_.send(conn, confirm);
    }
  }
  port_.mark_authenticated(conn, peer_id);
  port_.check_reconnect_auth(peer_id, conn);
  table_.with([&](Table& t) { t.erase(conn); });
  port_.kick_pair_state_outbox(peer_id, conn);
  port_.initiator_authenticated(conn, peer_id);
}

void ReconnectAuth::on_reconnect_confirm(const std::string& conn, const wires::ReconnectConfirm& m) {
  auto entry = table_.with([&](Table& t) -> std::optional<ResponderEntry> {
    auto it = t.find(conn);
    if (it == t.end()) return std::nullopt;
    auto* e = std::get_if<ResponderEntry>(&it->second);
    if (!e) return std::nullopt;
    auto out = std::move(*e);
    t.erase(it);
    return out;
  });
  if (!entry) return;
  auto key = reconnect_key_for(entry->claimed_device_id);
  if (!key) return;
  const bool verified = proof_matches(
      m.proof, reconnect_confirm_proof(key->key(), entry->claimed_device_id, entry->initiator_challenge,
                                       entry->responder_challenge));
  log::debug(kReconnectLog, "reconnect-confirm checked on the responder conn",
             {{"conn", conn.substr(0, 16)}, {"peer", entry->claimed_device_id.substr(0, 16)}, {"verified", verified}});
  if (!verified) return;
  const auto& peer = entry->claimed_device_id;
  port_.note_conn_peer(entry->peer_key, peer);
  port_.send_seal_salt(conn, peer);
  port_.check_reconnect_auth(peer, conn);
  port_.mark_authenticated(conn, peer);
  port_.kick_pair_state_outbox(peer, conn);
  port_.adopt(conn, peer);
}

bool ReconnectAuth::note_link_nonce(const std::string& conn, const Id16& nonce) {
  return insert(conn, LinkNonceEntry{nonce});
}

std::optional<Id16> ReconnectAuth::take_link_nonce(const std::string& conn) {
  return table_.with([&](Table& t) -> std::optional<Id16> {
    auto it = t.find(conn);
    if (it == t.end()) return std::nullopt;
    auto* e = std::get_if<LinkNonceEntry>(&it->second);
    if (!e) return std::nullopt;
    const auto n = e->nonce;
    t.erase(it);
    return n;
  });
}

std::optional<Id16> ReconnectAuth::offer_link_nonce(const std::string& conn) {
  if (challenge_open(conn)) return std::nullopt;
  const auto nonce = crypto::random_array<kReconnectChallengeSize>();
  if (!insert(conn, LinkNonceEntry{nonce})) return std::nullopt;
  return nonce;
}

bool ReconnectAuth::challenge_open(const std::string& conn) const {
  return table_.with([&](const Table& t) {
    auto it = t.find(conn);
    return it != t.end() && !std::holds_alternative<LinkNonceEntry>(it->second);
  });
}

void ReconnectAuth::forget(const std::string& conn) {
  table_.with([&](Table& t) { t.erase(conn); });
}

bool ReconnectAuth::on_link_opener(const std::string& conn, const std::string& peer_key, const wires::LinkOpener& m) {
  auto refuse = [&](std::string_view why) {
    log::info(kReconnectLog, "link-opener refused", {{"conn", conn.substr(0, 16)}, {"peer", peer_key.substr(0, 16)}, {"why", why}});
    return false;
  };
  if (port_.is_authenticated(conn)) return refuse("authenticated-conn");
  auto nonce = take_link_nonce(conn);
  if (!nonce) return refuse("no-offered-nonce");
  auto key = reconnect_key_for(m.claimed_device_id);
  if (!key) return refuse("no-key");
  if (!proof_matches(m.proof, link_opener_proof(key->key(), m.claimed_device_id, *nonce))) return refuse("bad-proof");
  port_.note_conn_peer(peer_key, m.claimed_device_id);
  port_.send_seal_salt(conn, m.claimed_device_id);
  log::info(kReconnectLog, "link-opener verified — conn attributed",
            {{"conn", conn.substr(0, 16)}, {"peer", m.claimed_device_id.substr(0, 16)}, {"lane", "paired"}});
  return true;
}

std::optional<wires::LinkOpener> ReconnectAuth::make_link_opener(const std::string& device_id, const Id16& nonce) const {
  auto key = reconnect_key_for(device_id);
  auto own = own_id_();
  if (!key || !own) return std::nullopt;
  return wires::LinkOpener{*own, crypto::hex_lower(link_opener_proof(key->key(), *own, nonce))};
}

std::size_t ReconnectAuth::entries() const {
  return table_.with([](const Table& t) { return t.size(); });
}

}  // namespace qv::pairing
