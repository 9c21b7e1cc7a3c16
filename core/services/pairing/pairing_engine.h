// The protocol state of one nearby pairing on one side. It is fed the lines
// read from the pairing connection one at a time and answers each with the
// lines to write back: it checks every field, binds both ephemeral X25519 keys
// to the Ed25519 device keys by signatures, hashes the transcript, announces
// the SAS when the mode wants one, waits for both confirmations, and derives
// the pairing key. It does no I/O.
//
// Not thread-safe: the owner keeps it behind its own lock. Listener calls and
// the on-verified hook run inside the step, under that lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/services/pairing/pairing_types.h"
#include "core/services/pairing/sas.h"
#include "core/wires/pairing/pairing_messages.h"

namespace qv::pairing {

using wires::pairing::NearbyPairingMessage;

// The answer to the user's SAS decision.
struct ConfirmOutcome {
  std::optional<NearbyPairingMessage> send;  // a Confirm or an Abort, or nothing
};

class PairingEngine {
 public:
  using VerifiedHook = std::function<void(const VerifiedPairing&)>;

  // A sender: fresh pairing id and ephemeral key, phase created.
  static PairingEngine new_initiator(PairingMode mode, PairingIdentity identity,
                                     std::shared_ptr<PairingListener> listener,
                                     SasStrikes& strikes = SasStrikes::process());
  // A receiver: fresh pairing id, nonce and ephemeral key, phase awaiting hello.
  static PairingEngine new_responder(PairingIdentity identity, std::shared_ptr<PairingListener> listener,
                                     SasStrikes& strikes = SasStrikes::process());

  PairingEngine(PairingEngine&&) noexcept;
  PairingEngine& operator=(PairingEngine&&) noexcept;
  ~PairingEngine();

  // Sender, mode "sas": the device id the user picked; the Ack must come from it.
  void set_expected_device_id(std::string device_id);
  // Sender, modes "qr" and "quick-send": what the scanned code promised.
  // `hello_proof_key` is what keys the hello's quickProof (the code's nonce or
  // quick-share key); none: the hello carries no proof.
  void set_scanned_code(ScannedCode code, std::optional<Id16> hello_proof_key);
  // Receiver: require every hello to prove the code this receiver shows
  // (mode "qr", a quickProof keyed with this receiver's nonce).
  void require_qr_proof() { require_qr_proof_ = true; }
  // Receiver: an armed quick-share window answers; hellos must be "quick-send".
  // A quick share, on either side, always ends in the six words both users
  // confirm.
  void set_quick_window_mode();

  // Sender: builds the hello (replacing an earlier one); the phase stays created.
  void build_pair_hello();
  // The prepared hello, once; the phase becomes hello sent. None when the
  // engine is final or no hello is prepared.
  std::optional<NearbyPairingMessage> take_prepared_hello();
  bool has_prepared_hello() const { return prepared_hello_.has_value(); }

  // One inbound message; the messages to write back. Errors without an Abort
  // (wrong side, pairing id mismatch, field decoding, completion failures)
  // leave the phase as it was.
  PairingResult<std::vector<NearbyPairingMessage>> handle_pairing_message(const NearbyPairingMessage& m);

  // The completion step; nothing in phase verified.
  PairingResult<void> finish_pairing_key_agreement();
  // Completion when the SAS is pending and both sides confirmed.
  PairingResult<void> complete_if_confirmed();

  // The user's SAS answer (`typed`: the six texts they confirmed). A mismatch
  // and a lock-out are outcomes (an Abort to send), not errors.
  PairingResult<ConfirmOutcome> confirm_sas(const std::string& pairing_id, const std::vector<std::string>& typed);

  // Ends a pairing that is not final and tells the listener (not in mode
  // "quick-send"). Answers whether the peer may know of this pairing (an abort
  // "cancel" is then due).
  bool cancel(const PairingError& error);
  // Ends without telling the peer; the listener hears `error` (not in mode
  // "quick-send").
  void fail(const PairingError& error);

  // The receiver's pairing code with `address` ("0.0.0.0:53318" as the
  // engine's own placeholder).
  std::string pairing_code_text(std::string_view address) const;

  void set_on_verified(VerifiedHook hook) { on_verified_ = std::move(hook); }
  // The verified result, once.
  std::optional<VerifiedPairing> take_verified();
  // Tells the listener of the verification, once: called by the owner once
  // it has entered the result, so one who acts on the news (a send to the
  // new peer) finds the pairing's record and the address it reached.
  void tell_verified();
  bool has_verified() const { return verified_.has_value(); }

  const std::string& pairing_id_text() const { return pairing_id_text_; }
  const Id16& pairing_id() const { return pairing_id_; }
  PairingRole role() const { return role_; }
  PairingMode mode() const { return mode_; }
  PairingPhase phase() const { return phase_; }
  bool is_final() const { return phase_is_final(phase_); }
  bool waiting_for_user() const { return phase_ == PairingPhase::SasPending; }
  const std::optional<Id16>& pairing_nonce() const { return nonce_; }
  const Key32& own_eph_pub() const { return own_eph_pub_; }
  std::optional<std::string> peer_device_id() const;
  const std::optional<Key32>& transcript_hash() const { return transcript_; }
  const std::optional<std::array<std::uint16_t, 6>>& pending_sas_words() const { return pending_words_; }
  std::optional<wires::pairing::AbortReasonKind> abort_reason() const { return abort_reason_; }
  bool locally_confirmed() const { return local_confirmed_; }

 private:
  PairingEngine(PairingRole role, PairingMode mode, PairingIdentity identity, std::shared_ptr<PairingListener> listener,
                SasStrikes& strikes);

  using Answer = PairingResult<std::vector<NearbyPairingMessage>>;
  Answer on_hello(const wires::pairing::NearbyPairHello& h);
  Answer on_ack(const wires::pairing::NearbyPairAck& a);
  Answer on_eph_sig(const wires::pairing::NearbyPairEphSig& e);
  Answer on_confirm(const wires::pairing::NearbyPairConfirm& c);
  Answer on_abort(const wires::pairing::NearbyPairAbort& a);

  // Ends with reason `reason` and tells the listener; the Abort to send.
  std::vector<NearbyPairingMessage> abort_with(std::string_view reason, PairingError error);
  std::optional<PairingError> zero_check(const Key32& peer_eph);
  void compute_transcript();
  void announce_sas();
  void tell_failed(const PairingError& error);
  // Strikes go to the peer device once it is known: its pairing ids are new
  // with every try.
  std::string strike_key() const { return peer_device_id().value_or(pairing_id_text_); }

  PairingRole role_;
  PairingMode mode_;
  PairingPhase phase_;
  PairingIdentity identity_;
  std::shared_ptr<PairingListener> listener_;
  SasStrikes* strikes_;
  std::string pairing_id_text_;
  Id16 pairing_id_{};
  std::optional<crypto::SecretBytes> own_eph_secret_;
  Key32 own_eph_pub_{};
  std::optional<Id16> nonce_;
  std::optional<Key32> peer_device_pub_, peer_eph_pub_, peer_commit_, peer_tls_fp_;
  std::string peer_name_, peer_device_type_;
  std::optional<std::string> expected_device_id_;
  std::optional<ScannedCode> scanned_;
  std::optional<Id16> hello_proof_key_;
  bool require_qr_proof_ = false;
  std::optional<Key32> transcript_;
  bool sas_announced_ = false, local_confirmed_ = false, peer_confirmed_ = false;
  std::optional<std::array<std::uint16_t, 6>> pending_words_;
  std::optional<wires::pairing::AbortReasonKind> abort_reason_;
  std::optional<NearbyPairingMessage> prepared_hello_;
  std::optional<VerifiedPairing> verified_;
  std::optional<std::string> verified_untold_;  // the peer's device id, until told
  VerifiedHook on_verified_;
};

}  // namespace qv::pairing
