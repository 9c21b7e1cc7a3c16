/*
 * Answers a peer's opening hello in stages that each end the exchange on failure.
 * `SessionHelloService::on_session_hello` drives them: it records the session id in the replay
 * cache, has `check_certless_hello` turn the text fields into a proven peer id, applies the file
 * caps, then settles acceptance through `own_device` or `consent`. The consent port and the signed
 * ack are reached only after the signature and the pinned fingerprint have both matched. The ports
 * are plain callbacks, and several may be null.
 */
#include "core/transports/ble/ble_session_hello.h"

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/obs/log.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {

// An absent list passes. The limits are inclusive: 4096 files pass and 4097 fail. Name length is
// counted in bytes, not characters, and the block hash limit applies to each file separately, not
// to their sum.
Status check_offered_files_caps(const std::optional<std::vector<wires::NearbyFileDesc>>& files) {
  if (!files) return {};
  if (files->size() > kMaxOfferedFiles) return fail(ErrorKind::Protocol, "too many offered files");
  for (const auto& f : *files) {
    if (f.file_name.size() > kMaxOfferedFileNameBytes) return fail(ErrorKind::Protocol, "file name too long");
    if (f.block_hashes.size() > kMaxOfferedBlockHashes) return fail(ErrorKind::Protocol, "too many block hashes");
  }
  return {};
}

Result<CheckedHello> check_certless_hello(const wires::SessionHello& m, std::span<const HelloPeer> peers, bool& unpaired) {
  // Cleared before the first check, so a true value on return can only mean that no pairing record
  // held the ephemeral key.
  unpaired = false;
  CheckedHello out;
  auto sid = sessions::decode_hex_id16(m.session_id);
  if (!sid) return fail(ErrorKind::Protocol, "bad session id");
  out.session_id = *sid;
  if (!m.device_cert.empty()) return fail(ErrorKind::Protocol, "same-account session-hello over BLE is deferred (Plan 3b)");
  auto eph = sessions::decode_b64_32(m.eph_pub);
  if (!eph) return fail(ErrorKind::Protocol, "bad eph_pub in nearby hello");
  auto fp = sessions::decode_hex_key32(m.tls_cert_fp);
  if (!fp) return fail(ErrorKind::Protocol, "bad tlsCertFp in nearby hello");
  auto sig = sessions::decode_b64url_sig64(m.eph_sig);
  if (!sig) return fail(ErrorKind::Protocol, "bad eph_sig in nearby hello");
  const HelloPeer* peer = nullptr;
  // The ephemeral key is the lookup key. The scan does not stop at a match, so with duplicates the
  // last record wins.
  for (const auto& p : peers)
    if (p.eph_pub == *eph) peer = &p;
  if (!peer) {
    unpaired = true;
    return fail(ErrorKind::Protocol, "certless session-hello from an unpaired peer (no completed pairing record)");
  }
  const auto transcript = sessions::session_bind_transcript(*sid, *eph, *fp);
  // The transcript holds the fingerprint the hello claims, not the pinned one. A fingerprint
  // changed after signing therefore fails here, while one the peer really signed but never pinned
  // gets through to the comparison below.
  if (!crypto::ed25519_verify_strict(peer->device_pub, transcript, *sig)) {
    return fail(ErrorKind::VerificationFailed, "session-hello eph_sig verification failed");
  }
  if (*fp != peer->tls_fp) return fail(ErrorKind::CertInvalid, "hello tls_cert_fp != pairing-pinned fp (B-N.8)");
  out.peer_device_id = crypto::hex_lower(crypto::sha256_digest(peer->device_pub));
  return out;
}

bool HelloReplayCache::seen_or_record(const crypto::ByteArray<16>& id, std::uint64_t now_ms) {
  const std::string key = crypto::hex_lower(id);
  // Lookup and insert share one lock hold, so of two concurrent hellos with the same id only one
  // can be told it is new.
  return seen_.with([&](auto& m) {
    // A repeat does not refresh the stored time, so the window runs from the first sighting. Seen
    // at 1000, an id is refused at 300999 and accepted again at 301000. The unsigned subtraction
    // relies on `now_ms` never running backwards.
    if (const auto* at = m.find(key); at && now_ms - *at < kHelloReplayWindowMs) return true;
    (void)m.take(key);
    m.insert(key, now_ms);
    return false;
  });
}

boost::asio::awaitable<Status> SessionHelloService::on_session_hello(
    wires::SessionHello hello, std::function<Status(const wires::ControlMessage&)> reply) {
  // The cheap refusals first, then the replay guard, then the record.
  auto sid = sessions::decode_hex_id16(hello.session_id);
  // `check_certless_hello` repeats this test and the certificate test; running them here keeps
  // such hellos from taking a slot in the replay cache.
  if (!sid) co_return fail(ErrorKind::Protocol, "bad session id");
  if (!hello.device_cert.empty()) {
    co_return fail(ErrorKind::Protocol, "same-account session-hello over BLE is deferred (Plan 3b)");
  }
  if (replay_.seen_or_record(*sid, clock_.mono_ms())) {
    co_return fail(ErrorKind::Protocol, "session-hello replay: session_id already seen (C.1 replay cache)");
  }
  const auto peers = ports_.paired_peers ? ports_.paired_peers() : std::vector<HelloPeer>{};
  bool unpaired = false;
  auto checked = check_certless_hello(hello, peers, unpaired);
  if (!checked) {
    if (unpaired) (void)reply(wires::UnknownPeer{crypto::hex_lower(*sid)});
    co_return std::unexpected(std::move(checked.error()));
  }
  // Runs once the peer is proven but before the caps and the consent, so the level is noted even
  // for a hello that is then refused or declined.
  if (ports_.note_peer_compat) ports_.note_peer_compat(checked->peer_device_id, hello.compat);
  if (Status caps = check_offered_files_caps(hello.files); !caps) co_return caps;
  bool accept = false;
  if (ports_.own_device && ports_.own_device(checked->peer_device_id)) {
    log::info("qv::svc::control", "own device on the pairing-record lane: accepted without a card",
              {{"session", hello.session_id.substr(0, 12)}, {"peer", cut(checked->peer_device_id, 16)}});
    accept = true;
  } else {
    if (!ports_.consent) {
      co_return fail(ErrorKind::Protocol, "no incoming Nearby consent listener registered (BLE session-hello)");
    }
    // An error from the port ends the exchange without an ack, whereas a plain false goes on to
    // send one with `accept` unset.
    auto decided = co_await ports_.consent(checked->peer_device_id, hello);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    accept = *decided;
  }
  if (!ports_.signer) co_return fail(ErrorKind::Internal, "no signing identity for the session-ack");
  auto signer = ports_.signer();
  if (!signer) co_return std::unexpected(std::move(signer.error()));
  const auto eph = crypto::generate_x25519_keypair();
  // The ack is bound the same way as the hello: same session id, but this side's fresh ephemeral
  // key and its own fingerprint.
  const auto transcript = sessions::session_bind_transcript(*sid, eph.public_key, signer->second);
  wires::SessionAck ack;
  ack.session_id = crypto::hex_lower(*sid);
  ack.eph_pub = crypto::base64url_encode(eph.public_key);
  ack.accept = accept;
  ack.tls_cert_fp = crypto::hex_lower(signer->second);
  ack.eph_sig = crypto::base64url_encode(crypto::ed25519_sign(transcript, signer->first.key()));
  Status sent = reply(ack);
  // A declined card is answered whatever the send did.
  if (!accept) co_return Status{};
  co_return sent;
}

}  // namespace qv::ble
