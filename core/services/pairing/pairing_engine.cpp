/*
 * Runs one side of a pairing as a state machine that does no I/O: it takes decoded messages and
 * returns the messages to send back. The sender's hello is answered by an ack, and the sender's
 * signature follows; by then both sides have checked a signature from the other and hashed the
 * same transcript. A scanned code finishes at that point, while digits or words hold the engine in
 * SasPending until the local user and the peer have both confirmed. A returned error leaves the
 * phase for the caller to settle, whereas an abort ends the pairing here and hands back the
 * message for the peer. No lock is taken, so calls on one engine must not overlap. Mismatch
 * strikes live outside the engine and so outlast a single pairing.
 */
#include "core/services/pairing/pairing_engine.h"

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/nearby/pairing_code.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/obs/log.h"
#include "core/services/pairing/display_text.h"
#include "core/domain/crypto/bip39_words.h"
#include "core/wires/pairing/quick_hello_proof.h"

namespace qv::pairing {

namespace wp = wires::pairing;

namespace detail_pairing_engine {

constexpr std::string_view kEngineLogTarget = "qv::svc::pairing";

PairingError field_error(std::string text) { return PairingError{PairingErrorKind::Field, std::move(text)}; }
PairingError protocol_error(std::string text) { return PairingError{PairingErrorKind::Protocol, std::move(text)}; }
PairingError verification_error(std::string text) {
  return PairingError{PairingErrorKind::Verification, std::move(text)};
}

// Decodes a field and insists on its exact length, so later code can use fixed-size arrays. A
// 31-byte sEphPub, for example, fails with "sEphPub must be 32 bytes, got 31". An absent optional
// field is passed in as empty text and fails on its length in the same way.
template <std::size_t N>
PairingResult<crypto::ByteArray<N>> b64_field(std::string_view key, std::string_view text) {
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) return std::unexpected(field_error(fmt::format("nearby pairing: {} base64url ({})", key, bytes.error().text)));
  if (bytes->size() != N) {
    return std::unexpected(field_error(fmt::format("nearby pairing: {} must be {} bytes, got {}", key, N, bytes->size())));
  }
  crypto::ByteArray<N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

template <std::size_t N>
PairingResult<crypto::ByteArray<N>> hex_field(std::string_view key, std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(field_error(fmt::format("nearby pairing: {} hex ({})", key, bytes.error().text)));
  if (bytes->size() != N) {
    return std::unexpected(field_error(fmt::format("nearby pairing: {} must be {} bytes, got {}", key, N, bytes->size())));
  }
  crypto::ByteArray<N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

PairingResult<Id16> pairing_id_field(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(field_error(fmt::format("nearby pairing: pairingId hex ({})", bytes.error().text)));
  if (bytes->size() != 16) {
    return std::unexpected(field_error(fmt::format("nearby pairing: pairingId must be 16 bytes, got {}", bytes->size())));
  }
  Id16 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// label · the parts, as raw bytes.
crypto::Bytes joined(std::string_view label, std::initializer_list<crypto::ByteView> parts) {
  // Neither lengths nor separators are written between the parts. The result is still unambiguous
  // because the callers pass fixed-size values, so both sides must list the same parts in the same
  // order.
  crypto::Bytes msg(label.begin(), label.end());
  for (auto p : parts) msg.insert(msg.end(), p.begin(), p.end());
  return msg;
}

// Declares a constant with the parsed value, or returns the field's error from the enclosing
// function. It expands to several statements, so it needs a braced block of its own when used
// under an if or else.
#define QV_TRY_FIELD(var, expr)                               \
  auto var##_r = (expr);                                      \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  const auto var = *var##_r

}  // namespace detail_pairing_engine

using namespace detail_pairing_engine;

// These texts go on the wire and also into the hello proof, so changing one breaks pairing with
// peers that use the old text. The parser below must accept the same three.
std::string_view pairing_mode_text(PairingMode m) {
  switch (m) {
    case PairingMode::Qr: return "qr";
    case PairingMode::Sas: return "sas";
    case PairingMode::QuickSend: return "quick-send";
  }
  return "qr";
}

PairingResult<PairingMode> parse_pairing_mode(std::string_view text) {
  if (text == "qr") return PairingMode::Qr;
  if (text == "sas") return PairingMode::Sas;
  if (text == "quick-send") return PairingMode::QuickSend;
  return std::unexpected(field_error(fmt::format("nearby pairing: unknown mode {}", text)));
}

// The 32-byte digest becomes 64 lowercase hex characters, the form in which device ids are
// compared as strings.
std::string device_id_of(const Key32& device_pub) { return crypto::hex_lower(crypto::sha256_digest(device_pub)); }

// Makes a fresh ephemeral key pair for each engine. The random pairing id is final for a sender,
// while a receiver replaces it with the one in the hello. The strikes object is kept by pointer
// and must outlive the engine.
PairingEngine::PairingEngine(PairingRole role, PairingMode mode, PairingIdentity identity,
                             std::shared_ptr<PairingListener> listener, SasStrikes& strikes)
    : role_(role),
      mode_(mode),
      phase_(role == PairingRole::Sender ? PairingPhase::Created : PairingPhase::AwaitingHello),
      identity_(std::move(identity)),
      listener_(std::move(listener)),
      strikes_(&strikes) {
  auto eph = crypto::generate_x25519_keypair();
  own_eph_secret_ = std::move(eph.secret);
  own_eph_pub_ = eph.public_key;
  pairing_id_ = crypto::random_array<16>();
  pairing_id_text_ = crypto::hex_lower(pairing_id_);
  // Only the receiver draws a nonce; a sender takes it from the scanned code or, in SAS mode, from
  // the ack.
  if (role == PairingRole::Receiver) nonce_ = crypto::random_array<16>();
}

PairingEngine::PairingEngine(PairingEngine&&) noexcept = default;
PairingEngine& PairingEngine::operator=(PairingEngine&&) noexcept = default;
PairingEngine::~PairingEngine() = default;

PairingEngine PairingEngine::new_initiator(PairingMode mode, PairingIdentity identity,
                                           std::shared_ptr<PairingListener> listener, SasStrikes& strikes) {
  return PairingEngine(PairingRole::Sender, mode, std::move(identity), std::move(listener), strikes);
}

PairingEngine PairingEngine::new_responder(PairingIdentity identity, std::shared_ptr<PairingListener> listener,
                                           SasStrikes& strikes) {
  // Qr is just the starting value here: the hello sets the real mode, unless the quick window mode
  // was chosen beforehand.
  return PairingEngine(PairingRole::Receiver, PairingMode::Qr, std::move(identity), std::move(listener), strikes);
}

// Compared with the ack's device key in SAS mode only; the other modes match the ack against the
// scanned code instead.
void PairingEngine::set_expected_device_id(std::string device_id) { expected_device_id_ = std::move(device_id); }

// Call this before build_pair_hello, which reads the proof key. The peer's key, fingerprint and
// nonce are taken from the code here, and on_ack later checks that the ack repeats them.
void PairingEngine::set_scanned_code(ScannedCode code, std::optional<Id16> hello_proof_key) {
  peer_device_pub_ = code.device_key;
  peer_tls_fp_ = code.fingerprint;
  nonce_ = code.nonce;
  if (code.device_key) expected_device_id_ = device_id_of(*code.device_key);
  // Moved last, since the lines above still read from code.
  scanned_ = std::move(code);
  hello_proof_key_ = hello_proof_key;
}

// Set before the hello arrives, this makes on_hello refuse a hello of another mode instead of
// adopting its mode.
void PairingEngine::set_quick_window_mode() { mode_ = PairingMode::QuickSend; }

std::optional<std::string> PairingEngine::peer_device_id() const {
  if (!peer_device_pub_) return std::nullopt;
  return device_id_of(*peer_device_pub_);
}

void PairingEngine::build_pair_hello() {
  wp::NearbyPairHello h;
  h.v = 1;
  h.pairing_id = pairing_id_text_;
  h.s_device_pub = crypto::base64url_encode(identity_.device_pub);
  h.s_tls_cert_fp = crypto::hex_lower(identity_.tls_fingerprint);
  h.name = identity_.name;
  h.device_type = identity_.device_type;
  h.mode = std::string(pairing_mode_text(mode_));
  if (mode_ == PairingMode::Sas) {
    // In SAS mode the hello carries only a commitment to the ephemeral key. The receiver must send
    // its own key before it sees this one, so neither side can try keys until the digits suit it.
    h.s_eph_commit = crypto::base64url_encode(nearby_sas_commit(own_eph_pub_, pairing_id_));
  } else {
    h.s_eph_pub = crypto::base64url_encode(own_eph_pub_);
    if (hello_proof_key_) {
      // The proof covers the id, the ephemeral key and the mode exactly as written in this hello,
      // so those fields must be filled in first and left unchanged afterwards.
      h.quick_proof =
          crypto::base64url_encode(wp::quick_share_hello_proof(*hello_proof_key_, h.pairing_id, h.s_eph_pub, h.mode));
    }
  }
  prepared_hello_ = NearbyPairingMessage(std::move(h));
}

std::optional<NearbyPairingMessage> PairingEngine::take_prepared_hello() {
  if (is_final() || !prepared_hello_) return std::nullopt;
  auto h = std::move(prepared_hello_);
  // A moved-from optional still counts as holding a value, so without the reset a second call
  // would hand out an emptied hello. cancel also reads this to tell whether the hello has left.
  prepared_hello_.reset();
  phase_ = PairingPhase::HelloSent;
  return h;
}

void PairingEngine::tell_failed(const PairingError& error) {
  if (listener_) listener_->on_failed(pairing_id_text_, error);
}

// Ends the pairing and tells the listener the full error, while the peer gets just the short
// reason. The abort comes back as an ordinary answer, so the caller sends it like any other reply.
std::vector<NearbyPairingMessage> PairingEngine::abort_with(std::string_view reason, PairingError error) {
  peer_tls_fp_.reset();
  phase_ = PairingPhase::Ended;
  abort_reason_ = wp::abort_reason_kind(reason);
  tell_failed(error);
  std::vector<NearbyPairingMessage> out;
  out.emplace_back(wp::NearbyPairAbort{1, pairing_id_text_, std::string(reason)});
  return out;
}

// Tries the key agreement just to learn whether the peer's point is refused, and discards the
// result. A bad point is thus caught before anything is signed over it or shown to the user.
std::optional<PairingError> PairingEngine::zero_check(const Key32& peer_eph) {
  if (!own_eph_secret_) return std::nullopt;
  auto shared = crypto::x25519_shared_secret(own_eph_secret_->key(), peer_eph);
  if (shared) return std::nullopt;  // dropped (and wiped) at once
  return verification_error(
      fmt::format("nearby pairing: low-order X25519 point ({})", crypto::base64url_encode(peer_eph)));
}

// Both sides must hash identical bytes, so the values are ordered by role and not by own and peer.
// If Alpha starts a pairing with Beta, both put Alpha's device key first. The peer's device key,
// ephemeral key and fingerprint and the nonce must be set by now, as they are read unchecked.
void PairingEngine::compute_transcript() {
  const bool sender = role_ == PairingRole::Sender;
  const Key32 s_dev = sender ? identity_.device_pub : *peer_device_pub_;
  const Key32 r_dev = sender ? *peer_device_pub_ : identity_.device_pub;
  const Key32 s_eph = sender ? own_eph_pub_ : *peer_eph_pub_;
  const Key32 r_eph = sender ? *peer_eph_pub_ : own_eph_pub_;
  const Key32 s_fp = sender ? identity_.tls_fingerprint : *peer_tls_fp_;
  const Key32 r_fp = sender ? *peer_tls_fp_ : identity_.tls_fingerprint;
  transcript_ = crypto::sha256_digest(
      joined(crypto::labels::kPairingTranscript, {s_dev, r_dev, s_eph, r_eph, s_fp, r_fp, *nonce_}));
}

void PairingEngine::announce_sas() {
  if (sas_announced_) return;
  sas_announced_ = true;
  if (mode_ == PairingMode::QuickSend) {
    // A quick share stores its word indexes for confirm_sas and does not call on_sas_ready, so its
    // words must be fetched by another way than the listener.
    pending_words_ = nearby_sas_word_indexes(*transcript_);
    log::info("qv::svc::quick_share", "SAS ready (peer eph_sig verified, window reached by a typed code)",
              {{"pairing_id", pairing_id_text_.substr(0, 8)}});
    return;
  }
  const auto digits = nearby_sas_digits(*transcript_);
  const auto peer = peer_device_id().value_or("");
  log::info(kEngineLogTarget, "SAS ready (peer eph_sig verified)",
            {{"pairing_id", pairing_id_text_.substr(0, 8)}, {"peer", peer.substr(0, 16)}});
  if (listener_) listener_->on_sas_ready(pairing_id_text_, peer, digits);
}

PairingResult<std::vector<NearbyPairingMessage>> PairingEngine::handle_pairing_message(const NearbyPairingMessage& m) {
  // Messages that arrive after the end are dropped without an error, since a peer may have sent
  // them before it learned of the end.
  if (is_final()) return std::vector<NearbyPairingMessage>{};
  // The visitor has no catch-all, so a new message type added to the variant fails to compile
  // until it gets a handler.
  struct V {
    PairingEngine& e;
    Answer operator()(const wp::NearbyPairHello& x) { return e.on_hello(x); }
    Answer operator()(const wp::NearbyPairAck& x) { return e.on_ack(x); }
    Answer operator()(const wp::NearbyPairEphSig& x) { return e.on_eph_sig(x); }
    Answer operator()(const wp::NearbyPairConfirm& x) { return e.on_confirm(x); }
    Answer operator()(const wp::NearbyPairAbort& x) { return e.on_abort(x); }
  };
  return std::visit(V{*this}, m);
}

PairingEngine::Answer PairingEngine::on_hello(const wp::NearbyPairHello& h) {
  if (role_ == PairingRole::Sender) return std::unexpected(protocol_error("nearby pairing: hello on sender side"));
  // A repeated hello is ignored, so it cannot replace the keys that the ack was signed over.
  if (phase_ != PairingPhase::AwaitingHello) return std::vector<NearbyPairingMessage>{};
  QV_TRY_FIELD(pid, pairing_id_field(h.pairing_id));
  pairing_id_ = pid;
  // Taken over before the mode and proof checks so that an abort from them carries the id the
  // sender knows. Later messages are compared with this exact text, including its letter case.
  pairing_id_text_ = h.pairing_id;
  if (mode_ == PairingMode::QuickSend) {
    if (h.mode != "quick-send") {
      return abort_with(wp::kReasonBadEphSig,
                        verification_error(fmt::format("quick share: hello mode `{}` does not match the armed window",
                                                       h.mode.substr(0, 24))));
    }
  } else {
    QV_TRY_FIELD(mode, parse_pairing_mode(h.mode));
    mode_ = mode;
  }
  // A receiver armed by a shown code answers only a hello that proves the
  // code: without it, a device that only saw the advert would pair unchecked.
  if (require_qr_proof_) {
    // The shown nonce is the key of the proof. A hello in SAS mode never counts as proven, so an
    // engine armed by a code cannot be switched to comparing digits.
    const bool proven = (mode_ == PairingMode::Qr || mode_ == PairingMode::QuickSend) && h.quick_proof &&
                        wp::hello_proof_matches(*nonce_, h.pairing_id, h.s_eph_pub, h.mode, *h.quick_proof);
    if (!proven) {
      return abort_with(wp::kReasonBadEphSig, verification_error("nearby pairing: hello does not prove the shown QR code"));
    }
  }
  std::optional<Key32> commit, eph;
  if (mode_ == PairingMode::Sas) {
    QV_TRY_FIELD(c, b64_field<32>("sEphCommit", h.s_eph_commit.value_or("")));
    commit = c;
  } else {
    QV_TRY_FIELD(e, b64_field<32>("sEphPub", h.s_eph_pub));
    eph = e;
  }
  QV_TRY_FIELD(dev, b64_field<32>("sDevicePub", h.s_device_pub));
  QV_TRY_FIELD(fp, hex_field<32>("sTlsCertFp", h.s_tls_cert_fp));
  // With a commitment there is no key to check yet; on_eph_sig makes the same check once the key
  // is revealed.
  if (eph) {
    if (auto bad = zero_check(*eph)) return abort_with(wp::kReasonZeroCheck, std::move(*bad));
    peer_eph_pub_ = eph;
  } else {
    peer_commit_ = commit;
  }
  peer_device_pub_ = dev;
  peer_tls_fp_ = fp;
  // The peer chooses these texts freely, so they are cleaned before being kept for display.
  peer_name_ = sanitize_display_text(h.name);
  peer_device_type_ = sanitize_display_text(h.device_type);

  // The receiver signs what it has seen of the sender's key: the commitment in SAS mode, otherwise
  // the key itself. on_ack rebuilds the same bytes, so the order of parts must stay equal in both
  // places.
  const Key32 bound = mode_ == PairingMode::Sas ? *peer_commit_ : *peer_eph_pub_;
  const auto msg = joined(crypto::labels::kPairingEphSig,
                          {pairing_id_, own_eph_pub_, bound, *nonce_, identity_.tls_fingerprint});
  wp::NearbyPairAck ack;
  ack.pairing_id = h.pairing_id;
  ack.r_eph_pub = crypto::base64url_encode(own_eph_pub_);
  ack.r_device_pub = crypto::base64url_encode(identity_.device_pub);
  ack.r_tls_cert_fp = crypto::hex_lower(identity_.tls_fingerprint);
  ack.name = identity_.name;
  ack.device_type = identity_.device_type;
  ack.pairing_nonce = crypto::base64url_encode(*nonce_);
  ack.r_eph_sig = crypto::base64url_encode(crypto::ed25519_sign(msg, identity_.device_secret.key()));
  // Written for every quick share: a peer that reads it shows its words too.
  ack.sas_required = mode_ == PairingMode::QuickSend;
  phase_ = PairingPhase::AckSent;
  std::vector<NearbyPairingMessage> out;
  out.emplace_back(std::move(ack));
  return out;
}

PairingEngine::Answer PairingEngine::on_ack(const wp::NearbyPairAck& a) {
  if (role_ == PairingRole::Receiver) return std::unexpected(protocol_error("nearby pairing: ack on receiver side"));
  if (a.pairing_id != pairing_id_text_) return std::unexpected(protocol_error("nearby pairing: ack pairingId mismatch"));
  // A second ack is ignored, since the first has already moved the phase on.
  if (phase_ != PairingPhase::Created && phase_ != PairingPhase::HelloSent) return std::vector<NearbyPairingMessage>{};
  QV_TRY_FIELD(r_eph, b64_field<32>("rEphPub", a.r_eph_pub));
  QV_TRY_FIELD(r_dev, b64_field<32>("rDevicePub", a.r_device_pub));
  QV_TRY_FIELD(r_fp, hex_field<32>("rTlsCertFp", a.r_tls_cert_fp));
  QV_TRY_FIELD(nonce, b64_field<16>("pairingNonce", a.pairing_nonce));
  QV_TRY_FIELD(sig, b64_field<64>("rEphSig", a.r_eph_sig));

  if (mode_ == PairingMode::Sas) {
    // Stops a different device from answering at the address of the one the user picked. With no
    // expected id set, the check is skipped.
    if (expected_device_id_ && device_id_of(r_dev) != *expected_device_id_) {
      return abort_with(wp::kReasonBadEphSig, verification_error("nearby pairing: ack deviceId != advertised deviceId"));
    }
    peer_device_pub_ = r_dev;
    peer_tls_fp_ = r_fp;
    nonce_ = nonce;
  } else {
    // A code that lacks the device key or fingerprint never matches. The ephemeral key alone is
    // optional: it is compared when the code carries one. The peer fields need no assignment here
    // because set_scanned_code already filled them.
    const bool matches = scanned_ && scanned_->device_key && *scanned_->device_key == r_dev &&
                         scanned_->fingerprint && *scanned_->fingerprint == r_fp && scanned_->nonce == nonce &&
                         (!scanned_->eph_key || *scanned_->eph_key == r_eph);
    if (!matches) {
      return abort_with(wp::kReasonBadEphSig, verification_error("nearby pairing: ack does not byte-match the scanned QR"));
    }
  }
  if (auto bad = zero_check(r_eph)) return abort_with(wp::kReasonZeroCheck, std::move(*bad));
  peer_eph_pub_ = r_eph;
  peer_name_ = sanitize_display_text(a.name);
  peer_device_type_ = sanitize_display_text(a.device_type);

  const Key32 bound = mode_ == PairingMode::Sas ? nearby_sas_commit(own_eph_pub_, pairing_id_) : own_eph_pub_;
  const auto r_msg = joined(crypto::labels::kPairingEphSig, {pairing_id_, r_eph, bound, *nonce_, r_fp});
  // Verified with the key from the ack, this shows that the peer holds the matching secret and
  // signed this id, nonce and ephemeral key, so an ack from another pairing does not fit.
  if (!crypto::ed25519_verify_strict(r_dev, r_msg, sig)) {
    return abort_with(wp::kReasonBadEphSig, verification_error("nearby pairing: R_ephSig verify failed"));
  }
  compute_transcript();
  // The sender signs both ephemeral keys, its own first. on_eph_sig builds the same sequence with
  // own and peer swapped.
  const auto s_msg = joined(crypto::labels::kPairingEphSig,
                            {pairing_id_, own_eph_pub_, r_eph, *nonce_, identity_.tls_fingerprint});
  wp::NearbyPairEphSig out_sig;
  out_sig.pairing_id = pairing_id_text_;
  out_sig.s_eph_sig = crypto::base64url_encode(crypto::ed25519_sign(s_msg, identity_.device_secret.key()));
  // Opens the commitment from the hello. This is sent only now, when the receiver's key is already
  // fixed by its ack.
  if (mode_ == PairingMode::Sas) out_sig.s_eph_pub = crypto::base64url_encode(own_eph_pub_);
  std::vector<NearbyPairingMessage> out;
  out.emplace_back(std::move(out_sig));

  // A quick share compares its words whatever the Ack says: the digits
  // that found this peer are no secret, and a peer that answered them could
  // ask for no compare.
  if (mode_ == PairingMode::Sas || mode_ == PairingMode::QuickSend) {
    announce_sas();
    phase_ = PairingPhase::SasPending;
    return out;
  }
  // A scanned code has vouched for the peer's key, so the sender finishes here, before its
  // signature reaches the receiver.
  if (auto done = finish_pairing_key_agreement(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

PairingEngine::Answer PairingEngine::on_eph_sig(const wp::NearbyPairEphSig& e) {
  if (role_ == PairingRole::Sender) return std::unexpected(protocol_error("nearby pairing: eph-sig on sender side"));
  if (e.pairing_id != pairing_id_text_) {
    return std::unexpected(protocol_error("nearby pairing: eph-sig pairingId mismatch"));
  }
  if (phase_ != PairingPhase::AckSent) return std::vector<NearbyPairingMessage>{};
  QV_TRY_FIELD(sig, b64_field<64>("sEphSig", e.s_eph_sig));
  // A commitment is held in SAS mode only. A missing key, an undecodable one and one that does not
  // match the commitment all end in the same abort.
  if (peer_commit_) {
    std::optional<Key32> revealed;
    if (e.s_eph_pub) {
      auto k = b64_field<32>("sEphPub", *e.s_eph_pub);
      if (k && nearby_sas_commit(*k, pairing_id_) == *peer_commit_) revealed = *k;
    }
    if (!revealed) {
      return abort_with(wp::kReasonBadCommit, verification_error("nearby pairing: sEphPub does not open sEphCommit"));
    }
    if (auto bad = zero_check(*revealed)) return abort_with(wp::kReasonZeroCheck, std::move(*bad));
    peer_eph_pub_ = revealed;
  }
  // The fingerprint is the one claimed in the hello, so the signature also ties the sender's
  // certificate to its device key.
  const auto s_msg = joined(crypto::labels::kPairingEphSig, {pairing_id_, *peer_eph_pub_, own_eph_pub_, *nonce_, *peer_tls_fp_});
  if (!crypto::ed25519_verify_strict(*peer_device_pub_, s_msg, sig)) {
    return abort_with(wp::kReasonBadEphSig, verification_error("nearby pairing: S_ephSig verify failed"));
  }
  compute_transcript();
  if (mode_ == PairingMode::Sas || mode_ == PairingMode::QuickSend) {
    announce_sas();
    phase_ = PairingPhase::SasPending;
    // There is nothing to send: both sides now wait for their users to compare.
    return std::vector<NearbyPairingMessage>{};
  }
  if (auto done = finish_pairing_key_agreement(); !done) return std::unexpected(std::move(done.error()));
  return std::vector<NearbyPairingMessage>{};
}

PairingEngine::Answer PairingEngine::on_confirm(const wp::NearbyPairConfirm& c) {
  // A confirm that comes before the digits are ready, after the end or in a scanned pairing
  // changes nothing.
  if (phase_ != PairingPhase::SasPending || mode_ == PairingMode::Qr) return std::vector<NearbyPairingMessage>{};
  if (!c.sas_ok) {
    // A mismatch seen by the peer counts as a strike here as well, just as one typed on this
    // device does.
    strikes_->record(strike_key());
    return abort_with(wp::kReasonSasMismatch, verification_error("nearby pairing: peer reported SAS mismatch"));
  }
  if (peer_confirmed_) return std::vector<NearbyPairingMessage>{};
  peer_confirmed_ = true;
  if (auto done = complete_if_confirmed(); !done) return std::unexpected(std::move(done.error()));
  return std::vector<NearbyPairingMessage>{};
}

// Unlike abort_with, this does not tell the listener or answer the peer; the caller reads the
// stored reason and reports it.
PairingEngine::Answer PairingEngine::on_abort(const wp::NearbyPairAbort& a) {
  abort_reason_ = wp::abort_reason_kind(a.reason);
  peer_tls_fp_.reset();
  phase_ = PairingPhase::Ended;
  return std::vector<NearbyPairingMessage>{};
}

// Called after either confirmation, so their order does not matter. If the local user confirms
// first, that call does nothing and the peer's confirm later finishes the pairing.
PairingResult<void> PairingEngine::complete_if_confirmed() {
  if (phase_ == PairingPhase::SasPending && local_confirmed_ && peer_confirmed_) return finish_pairing_key_agreement();
  return {};
}

PairingResult<void> PairingEngine::finish_pairing_key_agreement() {
  if (phase_ == PairingPhase::Verified) return {};
  if (!transcript_) return std::unexpected(protocol_error("nearby pairing: transcript missing at VERIFIED"));
  if (!own_eph_secret_) return std::unexpected(protocol_error("nearby pairing: ephemeral already consumed"));
  // The secret leaves the engine before it is used, so it is spent even if the agreement fails and
  // a second attempt gets the "already consumed" error.
  crypto::SecretBytes secret = std::move(*own_eph_secret_);
  own_eph_secret_.reset();
  auto shared = crypto::x25519_shared_secret(secret.key(), *peer_eph_pub_);
  if (!shared) {
    return std::unexpected(verification_error(
        fmt::format("nearby pairing: low-order X25519 point ({})", crypto::base64url_encode(*peer_eph_pub_))));
  }
  // The pairing id is the salt and the transcript goes into the expansion. Both sides therefore
  // reach the same key only if they agree on the id, the identities, the ephemeral keys, the
  // fingerprints and the nonce.
  const auto prk = crypto::hkdf_sha256_extract(crypto::ByteView(pairing_id_), shared->view());
  const auto info = joined(crypto::labels::kPairingTranscript, {*transcript_});
  VerifiedPairing v{peer_name_,    peer_device_type_, pairing_id_,  *peer_device_pub_,
                    *peer_eph_pub_, own_eph_pub_,      *peer_tls_fp_, *transcript_,
                    crypto::hkdf_expand_32(prk.key(), info)};
  if (on_verified_) {
    // The hook is taken out before it is called, so it runs once at most. It runs before the phase
    // becomes Verified, which lets the owner enter the record before anyone sees the pairing as
    // done.
    auto hook = std::move(on_verified_);
    on_verified_ = nullptr;
    hook(v);
  }
  verified_ = std::move(v);
  phase_ = PairingPhase::Verified;
  strikes_->clear(strike_key());
  // The listener is not told yet. The id waits here until the caller invokes tell_verified, so the
  // news can follow the record.
  verified_untold_ = device_id_of(*peer_device_pub_);
  return {};
}

void PairingEngine::tell_verified() {
  if (!verified_untold_) return;
  // The id is taken and cleared before the callbacks, so a repeated call, even from inside one of
  // them, tells nothing twice.
  const std::string peer = std::move(*verified_untold_);
  verified_untold_.reset();
  if (listener_) {
    listener_->on_verified(pairing_id_text_, peer);
    listener_->on_state_changed(peer, "paired");
  }
}

// Handles what the local user typed or approved. A match yields a confirm to send, a repeated
// match yields an empty outcome, and a mismatch yields an abort. Errors are kept for calls that do
// not fit the pairing's id, mode or phase.
PairingResult<ConfirmOutcome> PairingEngine::confirm_sas(const std::string& pairing_id,
                                                         const std::vector<std::string>& typed) {
  if (pairing_id != pairing_id_text_) {
    return std::unexpected(protocol_error("nearby pairing: confirm_sas pairing_id mismatch"));
  }
  auto lockout = [&](std::string text) {
    phase_ = PairingPhase::Ended;
    peer_tls_fp_.reset();
    abort_reason_ = wp::AbortReasonKind::Lockout;
    tell_failed(verification_error(std::move(text)));
    return ConfirmOutcome{NearbyPairingMessage(wp::NearbyPairAbort{1, pairing_id_text_, std::string(wp::kReasonLockout)})};
  };
  // Checked before the phase and the typed values, so once the limit is reached even the right
  // digits are refused.
  if (strikes_->count(strike_key()) >= kSasLockoutStrikes) {
    return lockout("nearby pairing: locked out (3 SAS mismatches)");
  }
  // Mode "sas" compares digits, a quick share words; a scanned pairing code
  // has nothing to compare.
  const bool words = mode_ == PairingMode::QuickSend && phase_ == PairingPhase::SasPending;
  if (mode_ != PairingMode::Sas && !words) {
    return std::unexpected(protocol_error("nearby pairing: confirm_sas on a lane with no SAS gate"));
  }
  if (phase_ != PairingPhase::SasPending) {
    return std::unexpected(protocol_error("nearby pairing: confirm_sas before SAS ready"));
  }
  if (!transcript_ || (words && !pending_words_)) return std::unexpected(protocol_error("nearby pairing: SAS not computed"));
  const auto expected = words ? crypto::sas_words(*pending_words_) : nearby_sas_digits(*transcript_);
  // The whole lists are compared, so a missing entry or a different order is a mismatch too.
  if (typed == expected) {
    if (local_confirmed_) return ConfirmOutcome{};
    local_confirmed_ = true;
    // Built before the completion step, because the peer needs this confirm whether or not the
    // pairing finishes now.
    ConfirmOutcome out{NearbyPairingMessage(wp::NearbyPairConfirm{1, pairing_id_text_, true})};
    if (auto done = complete_if_confirmed(); !done) return std::unexpected(std::move(done.error()));
    // Tells the user to wait only if the peer's confirm is still outstanding; otherwise the line
    // above has just finished the pairing.
    if (phase_ != PairingPhase::Verified && peer_device_pub_ && listener_) {
      listener_->on_waiting(pairing_id_text_, device_id_of(*peer_device_pub_));
    }
    return out;
  }
  // One mismatch already ends this pairing. Strikes add up over later pairings with the same
  // strike key: the first two end as plain mismatches, and the third ends as a lockout. A verified
  // pairing clears the count.
  const auto count = strikes_->record(strike_key());
  if (count >= kSasLockoutStrikes) return lockout("nearby pairing: locked out after 3 SAS mismatches");
  phase_ = PairingPhase::Ended;
  peer_tls_fp_.reset();
  abort_reason_ = wp::AbortReasonKind::SasMismatch;
  tell_failed(verification_error("nearby pairing: SAS mismatch"));
  return ConfirmOutcome{NearbyPairingMessage(wp::NearbyPairAbort{1, pairing_id_text_, std::string(wp::kReasonSasMismatch)})};
}

bool PairingEngine::cancel(const PairingError& error) {
  if (is_final()) return false;
  // Worked out before the phase is overwritten. It tells the caller whether an abort is worth
  // sending: once the hello has been taken the answer is true, and false also requires that no
  // peer key is known.
  const bool peer_may_know = std::uint8_t(phase_) > 1 || !prepared_hello_ || peer_device_pub_.has_value();
  phase_ = PairingPhase::Ended;
  peer_tls_fp_.reset();
  abort_reason_ = wp::AbortReasonKind::Cancel;
  // A quick share gets no failure call from here, so its owner has to report the end itself.
  if (mode_ != PairingMode::QuickSend) tell_failed(error);
  return peer_may_know;
}

// Ends the pairing for an error found outside the engine, such as a lost connection. It sets no
// abort reason and returns no message for the peer, and it does nothing once the pairing is over.
void PairingEngine::fail(const PairingError& error) {
  if (is_final()) return;
  phase_ = PairingPhase::Ended;
  peer_tls_fp_.reset();
  if (mode_ != PairingMode::QuickSend) tell_failed(error);
}

// The code carries this receiver's nonce, which on_hello uses to check the proof and the ack
// repeats. A new engine draws a new nonce, so a code fits only the engine that wrote it.
std::string PairingEngine::pairing_code_text(std::string_view address) const {
  return nearby::write_pairing_code(identity_.device_pub, identity_.tls_fingerprint, nonce_.value_or(Id16{}), address,
                                    identity_.name, identity_.device_type);
}

std::optional<VerifiedPairing> PairingEngine::take_verified() {
  auto v = std::move(verified_);
  // Clears the moved-from value, so the key material is handed out once and later calls get none.
  verified_.reset();
  return v;
}

}  // namespace qv::pairing
