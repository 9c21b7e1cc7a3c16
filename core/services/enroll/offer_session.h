// The inviter's side of adding a device: the secrets and state of one offer
// (OfferSession), the approval cell its user's words arrive in, and the steps
// of the exchange that check the joiner's hello, the words, the code it
// reveals and its acknowledgement, and seal the credential envelope.
//
// OfferSession is one exchange's: not thread-safe. ApprovalCell is shared
// with the command that approves ("approval lock"); thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/cert/device_cert.h"
#include "core/platform/clocks.h"
#include "core/platform/watch.h"
#include "core/services/enroll/enroll_lines.h"
#include "core/wires/control/control_values.h"

namespace qv::enroll {

enum class OfferState : std::uint8_t { New, HelloReceived, CredentialSent, Acked, Aborted };

struct JoinerHello {
  crypto::ByteArray<16> enroll_id{};
  crypto::X25519PublicKey eph_pub{};
  crypto::Ed25519PublicKey device_pub{};
  crypto::X25519PublicKey x25519_pub{};
  crypto::Sha256Digest code_commit{};
  std::string name;
  std::string device_type;
};

// The hello's fields through the enroll hex readers, in their order.
Result<JoinerHello> read_joiner_hello(const EnrollHello& m);

struct OfferSession {
  crypto::ByteArray<16> enroll_id{};
  crypto::SecretBytes eph_secret;
  crypto::X25519PublicKey eph_pub{};
  crypto::ByteArray<4> code4{};
  std::string code_text;
  crypto::Ed25519PublicKey device_pub{};  // this device's
  crypto::SecretBytes account_seed;       // wiped with the session
  crypto::Ed25519PublicKey account_pub{};  // the seed's public key
  crypto::Sha256Digest account_id{};
  std::vector<identity::SignedCertBody> roster;
  std::vector<wires::ProfileFieldEntry> profile;

  std::optional<JoinerHello> hello;
  std::uint32_t mismatches = 0;
  bool approved = false;
  bool confirmed = false;
  OfferState state = OfferState::New;
  // The certificate sealed into the envelope; the one the ack must carry.
  std::optional<identity::SignedCertBody> issued;

  std::string enroll_id_hex() const;
};

// A fresh enroll id and ephemeral key, and the code they give.
// `account_pub` is the public key of `account_seed`, as the caller holds it.
OfferSession new_offer_session(const crypto::Ed25519PublicKey& device_pub, crypto::KeyView account_seed,
                               const crypto::Ed25519PublicKey& account_pub, const crypto::Sha256Digest& account_id);

// The user's six words for the waiting exchange. A wake given while nobody
// waits is kept for the next wait.
class ApprovalCell {
 public:
  // Replaces words no exchange has taken yet, and wakes the waiter.
  void submit(std::vector<std::string> words);
  // Takes the words out (the cell is empty afterwards).
  std::optional<std::vector<std::string>> take();
  // Wakes the waiter without words (a stop).
  void wake();
  platform::WatchSubscriber<std::uint64_t> subscribe() const { return wakes_.subscribe(); }

 private:
  NamedMutex<std::optional<std::vector<std::string>>> words_{"approval lock"};
  std::atomic<std::uint64_t> count_{0};
  platform::Watch<std::uint64_t> wakes_{0};
};

// The exchange key both sides derive: X25519 of one side's ephemeral secret
// and the other's key, then HKDF with the enroll id as salt and enroll label ‖
// inviter key ‖ joiner key as info. CertInvalid "low-order X25519 point".
Result<crypto::SecretBytes> enroll_exchange_key(const crypto::ByteArray<16>& enroll_id, crypto::KeyView own_eph_secret,
                                                const crypto::X25519PublicKey& peer_eph_pub,
                                                const crypto::X25519PublicKey& inviter_eph_pub,
                                                const crypto::X25519PublicKey& joiner_eph_pub);
// SHA-256(commit label ‖ code4 ‖ joiner ephemeral key): what the hello
// commits to and the revealed code must match.
crypto::Sha256Digest enroll_code_commit(crypto::ByteView code4, const crypto::X25519PublicKey& joiner_eph_pub);

// X25519 of the offer's ephemeral secret and the hello's key, then HKDF with
// the enroll id as salt and enroll label ‖ offer key ‖ joiner key as info.
// CertInvalid "low-order X25519 point".
Result<crypto::SecretBytes> derive_enroll_key(const OfferSession& s, const JoinerHello& hello);
// Protocol "offer is aborted", "enroll-hello enroll_id mismatch"; stores the
// hello and returns the words.
Result<std::vector<std::string>> accept_enroll_hello(OfferSession& s, JoinerHello hello);
// SHA-256(SAS label ‖ offer key ‖ joiner key ‖ code4), six BIP-39 words.
Result<std::vector<std::string>> derive_enroll_sas(const OfferSession& s);
// The words the two users compared. LockedOut after three mismatches;
// SasMismatch "SAS mismatch" (the third aborts the session).
Status approve_enrolling_joiner(OfferSession& s, const std::vector<std::string>& words);

// A credential line ready to send, or nothing while approval or confirm is
// missing.
struct SealedCredential {
  crypto::Bytes envelope;
};
// Checks the code the joiner reveals; then seals the envelope. `fits`: whether
// a credential line of the given envelope passes the carrier (envelopes that
// do not are sealed again without the avatar entries).
Result<std::optional<SealedCredential>> check_enroll_confirm(OfferSession& s, const EnrollConfirm& m,
                                                             const crypto::SecretBytes& k_enroll,
                                                             const std::function<bool(const crypto::Bytes&)>& fits,
                                                             const Clock& clock);
Result<std::optional<SealedCredential>> build_credential_envelope(OfferSession& s, const crypto::SecretBytes& k_enroll,
                                                                  const std::function<bool(const crypto::Bytes&)>& fits,
                                                                  const Clock& clock);
Status check_enroll_ack(OfferSession& s, const EnrollAck& m);
Result<identity::SignedCertBody> issue_joiner_cert(const OfferSession& s, const Clock& clock);

EnrollAbort enroll_abort_message(const std::string& enroll_id_hex, std::string_view reason);

// True for the profile entries an envelope may leave to the account sync:
// "profile.avatar" and "device.<id>.avatar".
bool is_avatar_entry(std::string_view key);

}  // namespace qv::enroll
