/*
 * Carries the inviter through one offer, with OfferSession holding the secrets and progress that
 * the steps share. A hello fixes the joiner's keys and yields the words; then the user's approval
 * and the joiner's confirm may come in either order, and the credential envelope is sealed only
 * once both are in. The acknowledgement closes the exchange. Wrong words from either side feed one
 * mismatch counter, and the third aborts the offer.
 */
#include "core/services/enroll/offer_session.h"

#include <utility>

#include <fmt/format.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/bip39_words.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/state/self_cert_changes.h"
#include "core/services/enroll/add_device_url.h"
#include "core/services/enroll/credential_envelope.h"
#include "core/services/enroll/enroll_error.h"

namespace qv::enroll {

// Stops at the first field that does not parse and returns that reader's error, so no partly
// filled hello gets out. The name and device type are copied as they came.
Result<JoinerHello> read_joiner_hello(const EnrollHello& m) {
  JoinerHello h;
  auto id = read_enroll_hex16("enrollId", m.enroll_id);
  if (!id) return std::unexpected(id.error());
  h.enroll_id = *id;
  // The two arrays are paired by index, so their order must match: entry 2 reads x25519Pub into
  // h.x25519_pub. A new key needs an entry in both and a higher loop bound.
  const std::pair<std::string_view, const std::string*> keys[] = {
      {"ephPub", &m.eph_pub}, {"devicePub", &m.device_pub}, {"x25519Pub", &m.x25519_pub}, {"codeCommit", &m.code_commit}};
  crypto::ByteArray<32>* outs[] = {&h.eph_pub, &h.device_pub, &h.x25519_pub, &h.code_commit};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = read_enroll_hex32(keys[i].first, *keys[i].second);
    if (!v) return std::unexpected(v.error());
    *outs[i] = *v;
  }
  h.name = m.name;
  h.device_type = m.device_type;
  return h;
}

std::string OfferSession::enroll_id_hex() const { return crypto::hex_lower(enroll_id); }

// Leaves the roster and profile empty; they have to be filled in before the envelope is built if
// it is to carry them.
OfferSession new_offer_session(const crypto::Ed25519PublicKey& device_pub, crypto::KeyView account_seed,
                               const crypto::Ed25519PublicKey& account_pub, const crypto::Sha256Digest& account_id) {
  OfferSession s;
  s.enroll_id = crypto::random_array<16>();
  auto eph = crypto::generate_x25519_keypair();
  s.eph_secret = std::move(eph.secret);
  s.eph_pub = eph.public_key;
  // The code is computed from the enroll id and the ephemeral public key, so both must be set
  // before this line.
  auto code = derive_six_digit_code(s.enroll_id, s.eph_pub, crypto::labels::kEnrollCode);
  s.code4 = code.code4;
  s.code_text = std::move(code.text);
  s.device_pub = device_pub;
  // The argument is only a view, so the session takes its own copy of the seed to sign with later.
  s.account_seed = crypto::SecretBytes::copy_of(account_seed);
  s.account_pub = account_pub;
  s.account_id = account_id;
  return s;
}

void ApprovalCell::submit(std::vector<std::string> words) {
  // The words are stored before the wake, so a waiter that wakes and calls take finds them.
  words_.with([&](auto& w) { w = std::move(words); });
  wake();
}

std::optional<std::vector<std::string>> ApprovalCell::take() {
  // The swap happens under the lock, so of two callers only one gets the words and the other gets
  // nothing.
  return words_.with([](auto& w) { return std::exchange(w, std::nullopt); });
}

// The count goes up with each wake, so a wake without words still publishes a new value.
void ApprovalCell::wake() { wakes_.publish(++count_); }

// The peer key goes into the key agreement, while the inviter and joiner keys go into the info in
// that fixed order. Both sides must pass the last two the same way round, or they derive different
// keys.
Result<crypto::SecretBytes> enroll_exchange_key(const crypto::ByteArray<16>& enroll_id, crypto::KeyView own_eph_secret,
                                                const crypto::X25519PublicKey& peer_eph_pub,
                                                const crypto::X25519PublicKey& inviter_eph_pub,
                                                const crypto::X25519PublicKey& joiner_eph_pub) {
  auto shared = crypto::x25519_shared_secret(own_eph_secret, peer_eph_pub);
  if (!shared) return enroll_fail(EnrollErrorKind::LowOrderPoint);
  const auto prk = crypto::hkdf_sha256_extract(crypto::ByteView(enroll_id), shared->view());
  crypto::Bytes info(crypto::labels::kEnroll.begin(), crypto::labels::kEnroll.end());
  info.insert(info.end(), inviter_eph_pub.begin(), inviter_eph_pub.end());
  info.insert(info.end(), joiner_eph_pub.begin(), joiner_eph_pub.end());
  return crypto::hkdf_expand_32(prk.key(), info);
}

// Binding the joiner's ephemeral key means a commitment made for one key does not match a hello
// that carries another.
crypto::Sha256Digest enroll_code_commit(crypto::ByteView code4, const crypto::X25519PublicKey& joiner_eph_pub) {
  crypto::Bytes msg(crypto::labels::kEnrollCommit.begin(), crypto::labels::kEnrollCommit.end());
  msg.insert(msg.end(), code4.begin(), code4.end());
  msg.insert(msg.end(), joiner_eph_pub.begin(), joiner_eph_pub.end());
  return crypto::sha256_digest(msg);
}

Result<crypto::SecretBytes> derive_enroll_key(const OfferSession& s, const JoinerHello& hello) {
  // The hello's key appears twice because, on the inviter's side, the joiner is the peer.
  return enroll_exchange_key(s.enroll_id, s.eph_secret.key(), hello.eph_pub, s.eph_pub, hello.eph_pub);
}

Result<std::vector<std::string>> accept_enroll_hello(OfferSession& s, JoinerHello hello) {
  if (s.state == OfferState::Aborted) return enroll_fail(EnrollErrorKind::BadState, "offer is aborted");
  // A hello for another offer is turned away before anything in the session changes.
  if (hello.enroll_id != s.enroll_id) {
    return enroll_fail(EnrollErrorKind::UnexpectedMessage, "enroll-hello enroll_id mismatch");
  }
  // Stored before the words are derived, because derive_enroll_sas reads the joiner's key from
  // s.hello.
  s.hello = std::move(hello);
  s.state = OfferState::HelloReceived;
  return derive_enroll_sas(s);
}

// Both ephemeral keys and the code go into the digest, so if the two sides saw different keys
// their words differ. The offer's key comes first on both sides.
Result<std::vector<std::string>> derive_enroll_sas(const OfferSession& s) {
  if (!s.hello) return enroll_fail(EnrollErrorKind::BadState, "SAS not available before enroll-hello");
  crypto::Bytes msg(crypto::labels::kEnrollSas.begin(), crypto::labels::kEnrollSas.end());
  msg.insert(msg.end(), s.eph_pub.begin(), s.eph_pub.end());
  msg.insert(msg.end(), s.hello->eph_pub.begin(), s.hello->eph_pub.end());
  msg.insert(msg.end(), s.code4.begin(), s.code4.end());
  return crypto::sas_words(crypto::sas_word_indexes(crypto::sha256_digest(msg)));
}

Status approve_enrolling_joiner(OfferSession& s, const std::vector<std::string>& words) {
  // Tested before the state, because the third mismatch also sets Aborted and the caller would
  // otherwise get BadState instead of LockedOut.
  if (s.mismatches >= 3) return enroll_fail(EnrollErrorKind::LockedOut);
  if (s.state != OfferState::HelloReceived) {
    return enroll_fail(EnrollErrorKind::BadState, "approve_joiner requires HelloReceived state");
  }
  auto expected = derive_enroll_sas(s);
  if (!expected) return std::unexpected(expected.error());
  if (*expected == words) {
    // Only the flag changes; the state stays HelloReceived until the envelope is sealed.
    s.approved = true;
    return {};
  }
  // The old count is compared: 0 and 1 leave the offer open, while 2 makes this the third
  // mismatch, so the count becomes 3 and the offer aborts. This call still returns SasMismatch;
  // the next one gets LockedOut.
  if (s.mismatches++ == 2) s.state = OfferState::Aborted;
  return enroll_fail(EnrollErrorKind::SasMismatch, "SAS mismatch");
}

Result<std::optional<SealedCredential>> check_enroll_confirm(OfferSession& s, const EnrollConfirm& m,
                                                             const crypto::SecretBytes& k_enroll,
                                                             const std::function<bool(const crypto::Bytes&)>& fits,
                                                             const Clock& clock) {
  if (s.mismatches > 2 || s.state == OfferState::Aborted) return enroll_fail(EnrollErrorKind::LockedOut);
  auto id = read_enroll_hex16("enrollId", m.enroll_id);
  if (!id) return std::unexpected(id.error());
  if (*id != s.enroll_id) return enroll_fail(EnrollErrorKind::UnexpectedMessage, "enroll-confirm enroll_id mismatch");
  if (!s.hello) return enroll_fail(EnrollErrorKind::BadState, "enroll-confirm before enroll-hello");
  if (!m.match) {
    // The same counter as for the user's own words: two wrong submissions and one mismatch
    // reported by the joiner abort the offer.
    if (s.mismatches++ == 2) s.state = OfferState::Aborted;
    return enroll_fail(EnrollErrorKind::SasMismatch, "joiner reported SAS mismatch");
  }
  auto reveal = crypto::hex_decode(m.code_reveal);
  if (!reveal) return enroll_fail(EnrollErrorKind::Malformed, "bad codeReveal hex");
  // The key comes from this exchange's ephemeral keys, so a reveal sealed under another key or
  // altered on the way does not open.
  auto code = crypto::aead_open_raw(k_enroll.key(), crypto::labels::kEnrollCodeRevealNonce, *reveal, {});
  if (!code) return enroll_fail(EnrollErrorKind::ProofFailed, "codeReveal decryption failed");
  if (code->size() != 4) return enroll_fail(EnrollErrorKind::Malformed, "codeReveal must be 4 bytes");
  // The first check ties the revealed code to what the hello committed to, the second to this
  // offer's code. Both are computed before they are combined, and the error does not tell which
  // one failed.
  const bool commit_ok = crypto::equal_ct(enroll_code_commit(*code, s.hello->eph_pub), s.hello->code_commit);
  const bool code_ok = crypto::equal_ct(*code, s.code4);
  if (!(commit_ok & code_ok)) {
    return enroll_fail(EnrollErrorKind::ProofFailed, "codeReveal does not match commit/code (B.9.3)");
  }
  // Set before the build, which returns an empty result unless both flags are up. If the user has
  // not approved yet, the flag stays and the envelope can be built after the approval.
  s.confirmed = true;
  return build_credential_envelope(s, k_enroll, fits, clock);
}

// Only reads the session: its state and the issued certificate stay as they were.
Result<identity::SignedCertBody> issue_joiner_cert(const OfferSession& s, const Clock& clock) {
  if (!s.hello) return enroll_fail(EnrollErrorKind::BadState, "no joiner hello");
  identity::CertBody b;
  b.aid = s.account_pub;
  b.did = s.hello->device_pub;
  b.name = s.hello->name;
  b.type = s.hello->device_type;
  b.enrolled = static_cast<std::int64_t>(clock.unix_ms());
  return identity::sign_device_cert(b, s.account_seed.key());
}

bool is_avatar_entry(std::string_view key) {
  // The prefix and suffix take 7 characters each, so a size above 14 demands an id of at least one
  // character. It also rejects "device.avatar", 13 long, where both tests match by sharing a dot;
  // "device.a.avatar", 15 long, passes.
  return key == "profile.avatar" || (key.starts_with("device.") && key.ends_with(".avatar") && key.size() > 14);
}

Result<std::optional<SealedCredential>> build_credential_envelope(OfferSession& s, const crypto::SecretBytes& k_enroll,
                                                                  const std::function<bool(const crypto::Bytes&)>& fits,
                                                                  const Clock& clock) {
  // An empty result is not an error: it tells the caller that the approval or the confirm is still
  // to come.
  if (!s.approved || !s.confirmed) return std::optional<SealedCredential>{};
  if (s.state == OfferState::Aborted) return enroll_fail(EnrollErrorKind::BadState, "offer is aborted");
  // Works on a copy, so the display name made below does not replace the name in the stored hello.
  JoinerHello hello = *s.hello;
  hello.name = identity::cert_display_name(hello.name);
  identity::CertBody b;
  b.aid = s.account_pub;
  b.did = hello.device_pub;
  b.name = hello.name;
  b.type = hello.device_type;
  b.enrolled = static_cast<std::int64_t>(clock.unix_ms());
  EnrollCredentialEnvelope e;
  e.aid = b.aid;
  e.acct = s.account_id;
  e.cert = identity::sign_device_cert(b, s.account_seed.key());
  e.seed = s.account_seed.clone();
  e.roster = s.roster;
  e.profile = s.profile;
  EnvelopeSealKeys keys;
  keys.k_enroll = k_enroll.clone();
  keys.enroll_id = s.enroll_id;
  keys.joiner_device_pub = hello.device_pub;
  keys.inviter_device_pub = s.device_pub;
  keys.inviter_eph_pub = s.eph_pub;
  keys.joiner_eph_pub = hello.eph_pub;
  // Captures e by reference, so a second call seals whatever the envelope holds by then.
  auto seal = [&]() -> Result<crypto::Bytes> {
    auto plain = write_credential_envelope(e);
    if (!plain) return std::unexpected(plain.error());
    auto sealed = seal_credential_envelope(keys, plain->view());
    if (!sealed) return enroll_fail(EnrollErrorKind::SealFailed, "credential envelope seal failed");
    return sealed;
  };
  auto sealed = seal();
  if (!sealed) return std::unexpected(sealed.error());
  // Avatars (up to 4 KiB each, doubled by hex) can push the line past a
  // control link's cap late in the exchange; the account sync brings them.
  if (!fits(*sealed) && std::erase_if(e.profile, [](const auto& p) { return is_avatar_entry(p.key); }) > 0) {
    // Reached only when at least one avatar entry was removed. The certificate and roster are the
    // same as in the first envelope, and s.profile keeps its avatars.
    sealed = seal();
    if (!sealed) return std::unexpected(sealed.error());
  }
  // Recorded only after sealing worked, so a failed seal leaves the state as it was.
  // check_enroll_ack accepts an acknowledgement only in CredentialSent.
  s.issued = e.cert;
  s.state = OfferState::CredentialSent;
  return std::optional<SealedCredential>{SealedCredential{std::move(*sealed)}};
}

Status check_enroll_ack(OfferSession& s, const EnrollAck& m) {
  auto id = read_enroll_hex16("enrollId", m.enroll_id);
  if (!id) return std::unexpected(id.error());
  if (*id != s.enroll_id) return enroll_fail(EnrollErrorKind::UnexpectedMessage, "enroll-ack enroll_id mismatch");
  if (!m.ok) return enroll_fail(EnrollErrorKind::UnexpectedMessage, "enroll-ack ok=false");
  // This also turns away a repeated acknowledgement, since the first one moves the state to Acked.
  if (s.state != OfferState::CredentialSent) {
    return enroll_fail(EnrollErrorKind::BadState, "enroll-ack before credential was sent");
  }
  s.state = OfferState::Acked;
  return {};
}

EnrollAbort enroll_abort_message(const std::string& enroll_id_hex, std::string_view reason) {
  // Only an exact match is sent as given; a reason not listed here reaches the joiner as "error".
  static constexpr std::string_view kKnown[] = {"sas-mismatch", "code-mismatch", "lockout", "cancelled", "invite-declined"};
  for (auto k : kKnown) {
    if (k == reason) return EnrollAbort{enroll_id_hex, std::string(reason)};
  }
  return EnrollAbort{enroll_id_hex, "error"};
}

}  // namespace qv::enroll
