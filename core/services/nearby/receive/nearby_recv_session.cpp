/*
 * Takes a certless session-hello from its checks to a finished receive. The hello is matched to a
 * pairing record, the peer's transfer row is armed, and this side's seal-salt advert goes out in
 * clear; from then on everything is written through a sealed wrapper over the same line. A space
 * check, then own-device status or a consent card, decides the answer, and an accepted session
 * gets a mirror over its lines and runs in the receiver's control loop. The order matters: nothing
 * is written before the checks pass, and no receive starts before the answer has been sent.
 */
#include "core/services/nearby/receive/nearby_recv_session.h"

#include "core/control_seal/sealed_control_transport.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/x25519.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/receive/receive_session_mirror.h"
#include "core/services/nearby/receive/same_account_recv_driver.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "core/transfer/free_space.h"
#include "core/transfer/session_error.h"

namespace qv::nearby {
namespace detail_nearby_recv_session {

std::unexpected<QvError> protocol(std::string text) { return fail(ErrorKind::Protocol, std::move(text)); }

// The answer, built the same way for yes and no: this side's fresh
// ephemeral key, its fingerprint and its signature over the session-bind
// transcript.
Result<wires::ControlMessage> build_answer(const sessions::AdmissionContext& rx, const sessions::SessionId& sid,
                                           bool accept, std::optional<wires::SessionReject> reject = std::nullopt) {
  // The fingerprint must be 64 hex digits, that is 32 bytes. The length is tested first, so a text
  // of any other size ends in the error below instead of an answer the sender could not check.
  auto own_fp = rx.own_tls_fingerprint.size() == 64 ? sessions::decode_hex_key32(rx.own_tls_fingerprint) : std::nullopt;
  if (!own_fp) {
    return std::unexpected(session_error_into_core(
        SessionError(SessionErrorKind::BadOwnTlsFingerprint, "receiver")));
  }
  // A new pair for each answer. Its public half goes into the signed transcript with the session
  // id and the fingerprint, so the signature can't be carried over to another session or another
  // certificate.
  auto own = crypto::generate_x25519_keypair();
  const auto transcript = sessions::session_bind_transcript(sid, own.public_key, *own_fp);
  const auto sig = crypto::ed25519_sign(transcript, rx.own_signing_key.key());
  // The reject part is filled for lack of space alone; a declined card sends accept false without
  // a reason.
  return wires::ControlMessage{wires::SessionAck{crypto::hex_lower(sid), "", crypto::base64url_encode(own.public_key),
                                                 accept, rx.own_tls_fingerprint, crypto::base64url_encode(sig),
                                                 std::move(reject)}};
}

// Offered files that cannot fit in the folder they would be saved in: no
// card is shown for them, since a yes could only end in a failed write after
// every byte has crossed.
std::optional<transfer::SpaceShortfall> offer_shortfall(const sessions::AdmissionContext& rx,
                                                        const std::vector<transfer::FileMeta>& files) {
  std::uint64_t need = 0;
  for (const auto& f : files) need += f.size;
  // No files, or only empty ones, need no room, so the disk is not asked.
  if (need == 0) return std::nullopt;
  // The callback, when set, wins over the fixed folder, so a folder changed while the receiver
  // runs is the one measured.
  const auto folder = rx.current_download_dir ? rx.current_download_dir() : rx.download_dir;
  // Asking the file system can block, hence run_blocking. The lambda borrows the locals by
  // reference, which holds because the result is in hand before this function returns.
  return run_blocking([&] { return transfer::space_shortfall(rx.free_space, folder, need); });
}

// The receiver's own row of a refused offer, so this side says why too.
void report_refused_offer(const sessions::AdmissionContext& rx, const sessions::IncomingNearbySession& incoming,
                          std::vector<transfer::FileMeta> files, QvError why) {
  // Without a listener nobody shows the row, and the refusal still goes to the sender.
  if (!rx.listener) return;
  sessions::IncomingSession row;
  row.session_id = incoming.session_id;
  row.sender_device_id = incoming.sender_device_id;
  row.sender_name = incoming.sender_name;
  row.files = std::move(files);
  // Both calls sit in one block and in this order: the row has to exist before it can be marked as
  // failed.
  run_blocking([&] {
    rx.listener->on_incoming_session(std::move(row));
    rx.listener->on_incoming_session_failed(incoming.session_id, std::move(why));
  });
}

}  // namespace detail_nearby_recv_session

// Cheap decoding comes first, then the record lookup, and the signature last, since it needs the
// key from the record. The first failed step decides the error. The record is found by the
// ephemeral key, so the peer's identity comes from the pairing and not from anything the hello
// says about itself.
Result<CheckedCertlessHello> check_certless_hello(const wires::SessionHello& hello, const HelloRecordMatch& match) {
  using namespace detail_nearby_recv_session;
  auto sid = sessions::decode_hex_id16(hello.session_id);
  // Built through the nearby error type, but the caller sees it as a Protocol error like its
  // neighbours.
  if (!sid) return nearby_fail(NearbyErrorKind::Failed, "bad session id");
  auto eph = sessions::decode_b64_32(hello.eph_pub);
  if (!eph) return protocol("bad eph_pub in nearby hello");
  auto tls = hello.tls_cert_fp.size() == 64 ? sessions::decode_hex_key32(hello.tls_cert_fp) : std::nullopt;
  if (!tls) return protocol("bad tlsCertFp in nearby hello");
  auto sig = sessions::decode_b64url_sig64(hello.eph_sig);
  if (!sig) return protocol("bad eph_sig in nearby hello");
  auto record = match(*eph);
  if (!record) return protocol("certless session-hello from an unpaired peer (no completed pairing record)");
  // The fingerprint must be the one pinned at pairing, so a peer that changed its certificate is
  // turned away here even if it signed the new one correctly.
  if (*tls != record->peer_tls_fp) return protocol("hello tls_cert_fp != pairing-pinned fp (B-N.8)");
  // The ephemeral key is public once it has crossed a network: only the
  // paired device's own key may speak with it.
  if (!crypto::ed25519_verify_strict(record->peer_device_pub, sessions::session_bind_transcript(*sid, *eph, *tls), *sig)) {
    return fail(ErrorKind::VerificationFailed, "session-hello eph_sig verification failed");
  }
  return CheckedCertlessHello{*sid, *eph, std::move(*record)};
}

// Parameters are taken by value because the coroutine suspends many times and its frame has to own
// them. An early co_return also drops the transfer row through its guard.
boost::asio::awaitable<Status> recv_session(wires::SessionHello hello, std::optional<wires::SealSaltAdv> seal_salt,
                                            std::shared_ptr<NearbyHost> host,
                                            std::shared_ptr<sessions::AdmissionContext> receiver,
                                            std::shared_ptr<ports::ControlTransport> control) {
  using namespace detail_nearby_recv_session;
  if (!receiver) co_return fail(ErrorKind::Internal, "certless dispatch implies a Nearby receiver context");
  // The match runs inside this call, before any suspension, so borrowing host by reference is
  // enough.
  auto checked = check_certless_hello(hello, [&](const crypto::X25519PublicKey& eph) { return host->match_hello_record(eph); });
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const auto sid = std::optional<sessions::SessionId>(checked->session_id);
  const std::string sid_text = crypto::hex_lower(*sid);
  const auto eph = std::optional<crypto::X25519PublicKey>(checked->eph_pub);
  auto record = std::optional<NearbyPeerRecord>(std::move(checked->record));
  const std::string peer = record->peer_device_id;
  // The session id is part of the derivation, which ties the key to this session and not to the
  // pairing as a whole.
  crypto::SecretBytes transfer_key = derive_nearby_transfer_key(record->pairing_key.key(), *sid, record->transcript_hash);

  // Kept apart from the list, which is moved into the consent request or the refusal before the
  // last log line needs the number.
  std::size_t file_count = 0;
  std::vector<transfer::FileMeta> announced;
  // A hello without a file list is still valid: it skips the limits and leaves the count at zero.
  if (hello.files) {
    // Limits are applied to the raw list before any entry is parsed, so an oversized offer costs
    // no parsing. Further down, a single bad entry fails the whole hello.
    if (auto refused = nearby_prepare_refusal(*hello.files)) co_return std::unexpected(std::move(*refused));
    for (const auto& d : *hello.files) {
      auto m = parse_nearby_file_desc(d);
      if (!m) co_return std::unexpected(std::move(m.error()));
      announced.push_back(std::move(*m));
    }
    file_count = hello.files->size();
  }

  // What the user will see comes from the pairing record, not from the hello, so a sender can't
  // pick a new name for its card.
  sessions::IncomingNearbySession incoming;
  incoming.session_id = sid_text;
  incoming.sender_device_id = peer;
  incoming.sender_name = record->peer_name;
  incoming.sender_device_type = record->peer_device_type;
  incoming.sender_tls_cert_fp = crypto::hex_lower(record->peer_tls_fp);

  const auto cls = host->classify_device(peer);
  // An unclassified device counts as foreign and has to go through the card.
  const bool own_device = cls && *cls == kDeviceClassOwn;
  // Held to the end of the coroutine, so the peer counts as busy through the consent wait and the
  // whole receive. An own device starts as Active, as nobody will be asked.
  std::optional<sm::PeerTransferRowGuard> row;
  if (auto* table = host->peer_transfer()) {
    row.emplace(table->arm(peer, sm::PeerTransferRole::Receiver,
                           own_device ? sm::PeerTransferState::Active : sm::PeerTransferState::AwaitingConsent, sid_text));
  }

  // This side's seal-salt advert leads; every later line is sealed under
  // the pair's context, the answer included, so a sender never reads a
  // cleartext yes or no.
  if (seal_salt) (void)host->peer_seal_context(peer, &*seal_salt, *record);
  auto context = host->peer_seal_context(peer, nullptr, *record);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // Sent on the bare line: the sender needs the salt before it can open anything sealed. With no
  // advert to give, the sealed answer is the first thing written.
  if (auto advert = host->seal_salt_advert_for_peer(peer)) {
    if (Status led = co_await control->send(std::move(*advert)); !led) co_return led;
  }
  // A second reference, taken before the context is moved into the wrapper, so that lines joining
  // later are sealed under the same state.
  const std::shared_ptr<control_seal::ControlSealState> seal_state = *context;
  std::shared_ptr<ports::ControlTransport> sealed(
      control_seal::SealedControlTransport::over_context(control, std::move(*context), short_device(peer)));

  // Applies to own devices as well, since it runs before acceptance is settled.
  if (auto short_of = offer_shortfall(*receiver, announced)) {
    QvError why(ErrorKind::Io, transfer::not_enough_space_text(*short_of));
    log::info(kNearbyLog, "offer refused before its card: the download folder cannot hold it",
              {{"session", short_session(sid_text)}, {"peer", short_device(peer)}, {"need", short_of->need},
               {"free", short_of->free}});
    // Carries the needed and the free bytes, so the sender can tell its user how much is missing.
    auto refusal = build_answer(*receiver, *sid, false,
                                wires::SessionReject{std::string(wires::kNotEnoughSpace), std::nullopt, short_of->need,
                                                     short_of->free});
    if (!refusal) co_return std::unexpected(std::move(refusal.error()));
    // Reported before the write, so this side shows the reason even if the line fails. A refusal
    // that was sent counts as success for the caller.
    report_refused_offer(*receiver, incoming, std::move(announced), std::move(why));
    co_return co_await sealed->send(std::move(*refusal));
  }

  // Starts as false for every foreign peer, so the branch that can't show a card declines without
  // setting anything.
  bool accepted = own_device;
  if (own_device) {
    log::info(kNearbyLog, "own device on the pairing-record lane: accepted without a card",
              {{"session", short_session(sid_text)}, {"peer", short_device(peer)}});
  } else if (auto port = host->consent_port(); port && port->registry) {
    sessions::ConsentRequest ask;
    ask.registry = port->registry;
    ask.listener = port->listener;
    ask.session = incoming;
    ask.files = std::move(announced);
    ask.claimant = peer;
    ask.session_id = *sid;
    // The request gets its own copy of the 32 bytes, because the key itself is moved into the
    // receive after a yes.
    std::copy_n(transfer_key.key().data(), 32, ask.key_material.begin());
    ask.quick_share = record->quick_share;
    ask.peer_device_id = peer;
    ask.peer_transfer = port->peer_transfer;
    ask.clock = &host->clock();
    ask.ttl = port->ttl;
    auto decided = co_await sessions::consent_decide(std::move(ask));
    // An error is not a no: the session ends here without an answer, while a declined card goes on
    // to send accept false.
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    accepted = *decided;
  } else {
    log::warn(kNearbyLog, "no consent card can be shown on this receiver — declining the session",
              {{"session", short_session(sid_text)}, {"peer", short_device(peer)}});
  }

  auto answer = build_answer(*receiver, *sid, accepted);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // If the answer can't be written the receive never starts, as the sender would not know it had
  // been accepted.
  if (Status sent = co_await sealed->send(std::move(*answer)); !sent) co_return sent;
  if (!accepted) {
    log::info(kNearbyLog, "nearby session declined", {{"session", short_session(sid_text)}, {"files", file_count}});
    // A no is a session that ended well.
    co_return Status{};
  }
  if (auto* table = host->peer_transfer(); table && !own_device) {
    // Without this reset the new row would be armed while the old guard was still alive, because
    // emplace evaluates its argument before it destroys the old value; the old guard would then be
    // released after the new row was in place.
    row.reset();
    row.emplace(table->arm(peer, sm::PeerTransferRole::Receiver, sm::PeerTransferState::Active, sid_text));
  }
  // From here the session talks through its mirror: the sealed anchor and
  // the sender's probe line, parked since the pick proved it, under the same
  // seal. The answer went on the anchor alone, where the sender waits for it.
  const SealLine seal_line = [seal_state, tag = short_device(peer)](std::shared_ptr<ports::ControlTransport> line) {
    return std::shared_ptr<ports::ControlTransport>(
        control_seal::SealedControlTransport::over_context(std::move(line), seal_state, tag));
  };
  auto session_control = receive_session_mirror(sealed, receive_anchor_kind(*control), *sid, host->clock(), *receiver,
                                                seal_line);
  // Opened with the host before the receive starts, because the call below returns only when the
  // session is over and other lines may join meanwhile.
  host->control_peer_mirror_open(peer, *sid, session_control, seal_line);
  sessions::AdmittedSender who{*sid, *eph, record->peer_device_pub, record->peer_name};
  Status result =
      co_await sessions::run_admitted_receive(receiver, session_control, std::move(who), std::move(transfer_key));
  // Only a session that ended well is remembered. If its candidates arrive again, the driver finds
  // the id in this window and finishes without an answer; a failed session is left out, so it
  // isn't taken for a completed one.
  if (result) receiver->registries->driver_window.insert(*sid, receiver->clock->mono_ms());
  co_return result;
}

}  // namespace qv::nearby
