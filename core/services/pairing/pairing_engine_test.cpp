/*
 * Runs two pairing engines against each other in memory and checks their phases, listener calls,
 * strikes, abort reasons and error texts. A Pair sets up both sides with the hello already built,
 * then exchange carries the messages across, or a test passes them by hand so it can alter one on
 * the way. Both sides share one strike counter, so a mismatch is looked up by the peer's device id
 * there. An engine that aborts has ended, which is why most refusal cases start from new engines.
 * The last test covers the clean-up of names for display.
 */
#include "core/services/pairing/pairing_engine.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/bip39_words.h"
#include "core/services/pairing/display_text.h"
#include "core/services/pairing/pairing_test_support_internal.h"
#include "testing/manual_clock.h"

namespace qv::pairing {
namespace detail_pairing_engine_test {

using namespace test_support;
namespace wp = wires::pairing;

// The engines keep a pointer to strikes, so it is declared before them and destroyed after them. A
// Pair must stay where it was built: moved engines would still point at the old counter.
struct Pair {
  std::shared_ptr<RecordingListener> s_listener = std::make_shared<RecordingListener>();
  std::shared_ptr<RecordingListener> r_listener = std::make_shared<RecordingListener>();
  PairingIdentity s_id = make_identity("Sender");
  PairingIdentity r_id = make_identity("Receiver");
  SasStrikes strikes;
  std::optional<PairingEngine> sender, receiver;

  explicit Pair(PairingMode mode) {
    // The receiver comes first because the scanned code below needs the nonce it draws at
    // creation. Both engines get clones, so s_id and r_id stay usable for comparing results and
    // for starting further engines with the same identity.
    receiver.emplace(PairingEngine::new_responder(r_id.clone(), r_listener, strikes));
    sender.emplace(PairingEngine::new_initiator(mode, s_id.clone(), s_listener, strikes));
    if (mode == PairingMode::Sas) {
      sender->set_expected_device_id(device_id_of(r_id.device_pub));
    } else {
      // Stands in for a scan: the code is filled straight from the receiver's keys and nonce, so
      // the Ack will match it.
      ScannedCode code{r_id.device_pub, r_id.tls_fingerprint, *receiver->pairing_nonce(), std::nullopt};
      std::optional<Id16> proof_key;
      // Only "qr" keys a proof, with the nonce in the code, and only here does the receiver insist
      // on one. In "quick-send" proof_key stays empty and the hello goes without a quickProof.
      if (mode == PairingMode::Qr) {
        receiver->require_qr_proof();
        proof_key = code.nonce;
      } else {
        receiver->set_quick_window_mode();
      }
      sender->set_scanned_code(code, proof_key);
    }
    // Built last because the hello carries the proof made from the scanned code. A test that
    // changes the code afterwards has to build the hello again.
    sender->build_pair_hello();
  }
};

TEST(PairingEngine, EveryModeEndsWithOneKeyAndTranscript) {
  for (auto mode : {PairingMode::Qr, PairingMode::Sas, PairingMode::QuickSend}) {
    SCOPED_TRACE(std::string(pairing_mode_text(mode)));
    Pair p(mode);
    ASSERT_FALSE(exchange(*p.sender, *p.receiver));
    // In "qr" the exchange alone reaches Verified. The other two modes stop at SasPending until
    // each side has its own user's yes and the peer's Confirm.
    if (mode != PairingMode::Qr) {
      ASSERT_EQ(p.sender->phase(), PairingPhase::SasPending);
      ASSERT_EQ(p.receiver->phase(), PairingPhase::SasPending);
      std::vector<std::string> digits;
      if (mode == PairingMode::Sas) {
        ASSERT_EQ(p.s_listener->sas.size(), 1u);
        ASSERT_EQ(p.s_listener->sas, p.r_listener->sas);
        digits = p.s_listener->sas[0];
      } else {
        // For a quick share the words are read from the engine as six numbers and turned into
        // texts, since confirm_sas compares texts.
        ASSERT_TRUE(p.sender->pending_sas_words() && p.receiver->pending_sas_words());
        ASSERT_EQ(*p.sender->pending_sas_words(), *p.receiver->pending_sas_words());
        digits = crypto::sas_words(*p.sender->pending_sas_words());
      }
      // Receiver confirms first, then the sender; each side's Confirm goes over.
      auto r_ok = p.receiver->confirm_sas(p.receiver->pairing_id_text(), digits);
      ASSERT_TRUE(r_ok && r_ok->send);
      EXPECT_EQ(p.r_listener->waiting.size(), 1u);
      // The peer's Confirm arrives before the sender's user has answered, so it is only
      // remembered. The sender completes inside its own confirm_sas below, while the receiver
      // completes when that second Confirm reaches it.
      ASSERT_TRUE(p.sender->handle_pairing_message(*r_ok->send));
      auto s_ok = p.sender->confirm_sas(p.sender->pairing_id_text(), digits);
      ASSERT_TRUE(s_ok && s_ok->send);
      ASSERT_TRUE(p.receiver->handle_pairing_message(*s_ok->send));
    }
    ASSERT_EQ(p.sender->phase(), PairingPhase::Verified);
    ASSERT_EQ(p.receiver->phase(), PairingPhase::Verified);
    // The result is handed out once, so both are kept in locals for the comparisons below.
    auto a = p.sender->take_verified();
    auto b = p.receiver->take_verified();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pairing_key, b->pairing_key);
    EXPECT_EQ(a->transcript_hash, b->transcript_hash);
    EXPECT_EQ(a->peer_device_pub, p.r_id.device_pub);
    EXPECT_EQ(b->peer_device_pub, p.s_id.device_pub);
    EXPECT_EQ(a->peer_eph_pub, b->own_eph_pub);
    EXPECT_EQ(b->peer_name, "Sender");
    // The listener hears it once the owner has entered the result.
    EXPECT_TRUE(p.s_listener->verified.empty());
    // Works after take_verified because the peer's device id is held apart from the result until
    // it has been told.
    p.sender->tell_verified();
    p.receiver->tell_verified();
    p.receiver->tell_verified();  // once
    // Comparing with a whole one-element list also catches a second announcement, which the
    // repeated receiver call above would otherwise cause.
    EXPECT_EQ(p.s_listener->verified, std::vector<std::string>{device_id_of(p.r_id.device_pub)});
    EXPECT_EQ(p.r_listener->states, std::vector<std::string>{device_id_of(p.s_id.device_pub) + ":paired"});
  }
}

// Whoever answers a quick share's digits writes the Ack: one that asks for
// no compare (or an Ack of a peer that never writes the flag) still leaves
// the typing or scanning side on its six words, with no key derived.
TEST(PairingEngine, AQuickShareSenderComparesWordsWhateverTheAckAsks) {
  for (bool asks : {true, false}) {
    SCOPED_TRACE(asks);
    Pair p(PairingMode::QuickSend);
    auto hello = p.sender->take_prepared_hello();
    ASSERT_TRUE(hello);
    auto ack = p.receiver->handle_pairing_message(*hello);
    ASSERT_TRUE(ack && ack->size() == 1);
    // A reference into the answer, so the changed flag is what the sender receives below.
    auto& a = std::get<wp::NearbyPairAck>(ack->front());
    EXPECT_TRUE(a.sas_required);  // this side always asks
    a.sas_required = asks;
    auto eph_sig = p.sender->handle_pairing_message(ack->front());
    ASSERT_TRUE(eph_sig) << eph_sig.error().text;
    EXPECT_EQ(p.sender->phase(), PairingPhase::SasPending);
    EXPECT_TRUE(p.sender->pending_sas_words());
    EXPECT_FALSE(p.sender->has_verified());
    // The peer's yes alone completes nothing either.
    ASSERT_TRUE(p.sender->handle_pairing_message(wp::NearbyPairConfirm{1, p.sender->pairing_id_text(), true}));
    // Completion needs the local yes as well, and this side's user has not confirmed the words
    // yet.
    EXPECT_EQ(p.sender->phase(), PairingPhase::SasPending);
    EXPECT_FALSE(p.sender->has_verified());
  }
}

// The hello only commits to the sender's ephemeral key, and the key itself follows after the
// receiver's Ack. Neither side can then pick its key after seeing the other's, which matters
// because six digits are few enough to search for a matching key.
TEST(PairingEngine, SasHelloWithholdsTheKeyAndTheEphSigRevealsIt) {
  Pair p(PairingMode::Sas);
  std::vector<NearbyPairingMessage> to_receiver;
  ASSERT_FALSE(exchange(*p.sender, *p.receiver, &to_receiver));
  // Just the hello and the EphSig: the sender writes no Confirm until its user has answered.
  ASSERT_EQ(to_receiver.size(), 2u);
  const auto& hello = std::get<wp::NearbyPairHello>(to_receiver[0]);
  EXPECT_TRUE(hello.s_eph_pub.empty());
  EXPECT_TRUE(hello.s_eph_commit);
  EXPECT_FALSE(hello.quick_proof);
  EXPECT_TRUE(std::get<wp::NearbyPairEphSig>(to_receiver[1]).s_eph_pub);
}

TEST(PairingEngine, SasDigitsReadTheNumberWithLeadingZeros) {
  // 1000123 leaves 123 once cut to its last six decimal digits, and is padded to 000123. 999999 is
  // the largest value that fits and stays as it is.
  EXPECT_EQ(sas_digits_of(1000123), (std::vector<std::string>{"0", "0", "0", "1", "2", "3"}));
  EXPECT_EQ(sas_digits_of(999999), (std::vector<std::string>{"9", "9", "9", "9", "9", "9"}));
}

// Runs a "sas" pairing up to its Ack and hands the EphSig the sender wrote.
struct UpToEphSig {
  // Kept alive with the message, because the receiver in it has sent its Ack and is waiting for
  // exactly this EphSig.
  Pair p{PairingMode::Sas};
  wp::NearbyPairEphSig eph_sig;
  UpToEphSig() {
    auto hello = p.sender->take_prepared_hello();
    auto ack = p.receiver->handle_pairing_message(*hello);
    auto sig = p.sender->handle_pairing_message((*ack)[0]);
    eph_sig = std::get<wp::NearbyPairEphSig>((*sig)[0]);
  }
};

// An error, an answer of more or fewer than one message, or a message of another kind yields no
// reason. Comparing with a reason therefore also checks that the Abort is the whole answer.
std::string abort_reason_of(const PairingResult<std::vector<NearbyPairingMessage>>& r) {
  if (!r || r->size() != 1) return "";
  auto* a = std::get_if<wp::NearbyPairAbort>(&(*r)[0]);
  return a ? a->reason : "";
}

TEST(PairingEngine, RefusesWhatDoesNotBindTheKeys) {
  {
    SCOPED_TRACE("wrong reveal");
    UpToEphSig u;
    // A random key of the right length still decodes, so the commitment check is what refuses it.
    u.eph_sig.s_eph_pub = crypto::base64url_encode(crypto::random_array<32>());
    auto r = u.p.receiver->handle_pairing_message(u.eph_sig);
    EXPECT_EQ(abort_reason_of(r), "bad-commit");
    ASSERT_EQ(u.p.r_listener->failed.size(), 1u);
    EXPECT_EQ(u.p.r_listener->failed[0].text, "nearby pairing: sEphPub does not open sEphCommit");
  }
  {
    SCOPED_TRACE("no reveal");
    UpToEphSig u;
    // Leaving the key out gives the same reason as revealing a wrong one.
    u.eph_sig.s_eph_pub.reset();
    EXPECT_EQ(abort_reason_of(u.p.receiver->handle_pairing_message(u.eph_sig)), "bad-commit");
  }
  {
    SCOPED_TRACE("forged sEphSig");
    UpToEphSig u;
    auto sig = *crypto::base64url_decode(u.eph_sig.s_eph_sig);
    // One flipped bit keeps the signature's length, so it decodes and then fails verification.
    sig[0] ^= 1;
    u.eph_sig.s_eph_sig = crypto::base64url_encode(sig);
    EXPECT_EQ(abort_reason_of(u.p.receiver->handle_pairing_message(u.eph_sig)), "bad-eph-sig");
  }
  {
    SCOPED_TRACE("low-order key");
    Pair p(PairingMode::Qr);
    auto hello = std::get<wp::NearbyPairHello>(*p.sender->take_prepared_hello());
    // The Pair's receiver demands a proof. This one does not, so a failed quickProof cannot be
    // what refuses the altered hello.
    p.receiver.emplace(PairingEngine::new_responder(p.r_id.clone(), p.r_listener, p.strikes));
    hello.s_eph_pub = crypto::base64url_encode(Key32{});
    // With a low-order point the X25519 result no longer depends on the receiver's secret, so the
    // receiver aborts instead of answering with an Ack.
    EXPECT_EQ(abort_reason_of(p.receiver->handle_pairing_message(hello)), "zero-check");
    ASSERT_EQ(p.r_listener->failed.size(), 1u);
    EXPECT_TRUE(p.r_listener->failed[0].text.starts_with("nearby pairing: low-order X25519 point ("));
  }
  {
    SCOPED_TRACE("ack nonce unlike the scanned code's");
    Pair p(PairingMode::Qr);
    // Device key and fingerprint are the true ones and only the nonce differs, so the nonce alone
    // causes the refusal.
    ScannedCode code{p.r_id.device_pub, p.r_id.tls_fingerprint, crypto::random_array<16>(), std::nullopt};
    p.sender->set_scanned_code(code, std::nullopt);
    // Replaces the hello the Pair built from the true code. The new one has no proof, hence the
    // receiver below that asks for none.
    p.sender->build_pair_hello();
    auto hello = p.sender->take_prepared_hello();
    p.receiver.emplace(PairingEngine::new_responder(p.r_id.clone(), p.r_listener, p.strikes));
    auto ack = p.receiver->handle_pairing_message(*hello);
    ASSERT_TRUE(ack);
    EXPECT_EQ(abort_reason_of(p.sender->handle_pairing_message((*ack)[0])), "bad-eph-sig");
    EXPECT_EQ(p.s_listener->failed.at(0).text, "nearby pairing: ack does not byte-match the scanned QR");
  }
  {
    SCOPED_TRACE("ack from another device than the one picked");
    Pair p(PairingMode::Sas);
    // The hello need not be rebuilt, because the picked id is compared only when the Ack arrives.
    p.sender->set_expected_device_id(std::string(64, '0'));
    auto ack = p.receiver->handle_pairing_message(*p.sender->take_prepared_hello());
    EXPECT_EQ(abort_reason_of(p.sender->handle_pairing_message((*ack)[0])), "bad-eph-sig");
  }
}

TEST(PairingEngine, ShownCodeReceiverRequiresTheHelloProof) {
  Pair p(PairingMode::Qr);
  auto hello = std::get<wp::NearbyPairHello>(*p.sender->take_prepared_hello());
  ASSERT_TRUE(hello.quick_proof);
  auto without = hello;
  without.quick_proof.reset();
  auto r = p.receiver->handle_pairing_message(without);
  EXPECT_EQ(abort_reason_of(r), "bad-eph-sig");
  EXPECT_EQ(p.r_listener->failed.at(0).text, "nearby pairing: hello does not prove the shown QR code");

  // A proof made with another code's nonce fails too; the right one passes.
  PairingEngine other = PairingEngine::new_responder(p.r_id.clone(), p.r_listener, p.strikes);
  // This receiver drew its own nonce, so the proof keyed with the first receiver's nonce does not
  // fit it.
  other.require_qr_proof();
  EXPECT_EQ(abort_reason_of(other.handle_pairing_message(hello)), "bad-eph-sig");
  PairingEngine fresh = PairingEngine::new_responder(p.r_id.clone(), p.r_listener, p.strikes);
  EXPECT_TRUE(fresh.handle_pairing_message(hello));  // an unarmed receiver needs none
}

TEST(PairingEngine, StepErrorsWithoutAbort) {
  Pair p(PairingMode::Qr);
  auto hello = p.sender->take_prepared_hello();
  auto ack = p.receiver->handle_pairing_message(*hello);
  auto wrong_id = std::get<wp::NearbyPairAck>((*ack)[0]);
  wrong_id.pairing_id = std::string(32, '0');
  auto r = p.sender->handle_pairing_message(wrong_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nearby pairing: ack pairingId mismatch");
  // The stray Ack changed nothing, so the sender can still accept the right one.
  EXPECT_EQ(p.sender->phase(), PairingPhase::HelloSent);
  EXPECT_EQ(p.receiver->handle_pairing_message(*hello).value().size(), 0u);  // a second hello: nothing
  auto on_sender = p.sender->handle_pairing_message(*hello);
  ASSERT_FALSE(on_sender);
  EXPECT_EQ(on_sender.error().text, "nearby pairing: hello on sender side");

  auto bad_field = std::get<wp::NearbyPairHello>(*hello);
  // Four base64url characters carry 4 x 6 = 24 bits, which is the 3 bytes named in the error
  // below.
  bad_field.s_device_pub = "AAAA";
  PairingEngine r2 = PairingEngine::new_responder(p.r_id.clone(), p.r_listener, p.strikes);
  auto f = r2.handle_pairing_message(bad_field);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "nearby pairing: sDevicePub must be 32 bytes, got 3");
  // The short key is still in place, so getting the mode error shows that the mode is checked
  // before the key is decoded.
  bad_field.mode = "QR";
  PairingEngine r3 = PairingEngine::new_responder(p.r_id.clone(), p.r_listener, p.strikes);
  EXPECT_EQ(r3.handle_pairing_message(bad_field).error().text, "nearby pairing: unknown mode QR");
}

TEST(PairingEngine, SasConfirmCountsMismatchesPerPeerDevice) {
  const std::vector<std::string> wrong{"9", "9", "9", "9", "9", "9"};
  struct Case {
    std::uint32_t strikes_before;
    std::string reason;
    std::string text;
    std::uint32_t strikes_after;
  };
  // With 2 strikes before, the wrong answer makes 3 and locks the device out at once. With 3
  // before, the device is already locked, so the answer is refused under the other text and the
  // count stays at 3.
  const Case cases[] = {
      {0, "sas-mismatch", "nearby pairing: SAS mismatch", 1},
      {1, "sas-mismatch", "nearby pairing: SAS mismatch", 2},
      {2, "lockout", "nearby pairing: locked out after 3 SAS mismatches", 3},
      {3, "lockout", "nearby pairing: locked out (3 SAS mismatches)", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strikes_before);
    Pair p(PairingMode::Sas);
    ASSERT_FALSE(exchange(*p.sender, *p.receiver));
    const auto peer = device_id_of(p.r_id.device_pub);
    for (std::uint32_t i = 0; i < c.strikes_before; ++i) p.strikes.record(peer);
    // The real digits may by chance be 999999, and then six zeros serve as the wrong answer.
    auto typed = wrong == p.s_listener->sas[0] ? std::vector<std::string>{"0", "0", "0", "0", "0", "0"} : wrong;
    auto out = p.sender->confirm_sas(p.sender->pairing_id_text(), typed);
    ASSERT_TRUE(out && out->send);
    EXPECT_EQ(std::get<wp::NearbyPairAbort>(*out->send).reason, c.reason);
    EXPECT_EQ(p.s_listener->failed.at(0).text, c.text);
    EXPECT_EQ(p.strikes.count(peer), c.strikes_after);
    // Nothing is counted under the pairing id, which is new with every try and would let the count
    // start over.
    EXPECT_EQ(p.strikes.count(p.sender->pairing_id_text()), 0u);
    EXPECT_EQ(p.sender->phase(), PairingPhase::Ended);
  }
}

// One who guesses the digits tries again and again, each time a fresh
// pairing: the third wrong guess from one device locks that device out, even
// with the right digits, until the window ends; another device is not held.
TEST(PairingEngine, ThreeMismatchesFromOneDeviceLockItOutAcrossPairingsForTheWindow) {
  qv::testing::ManualClock clock;
  // One counter outlives all the attempts below, as each of them makes new engines. The manual
  // clock lets the ten minutes pass without waiting.
  SasStrikes strikes(clock, std::chrono::minutes(10));
  const PairingIdentity me = make_identity("Sender");
  const PairingIdentity guesser = make_identity("Guesser");
  const PairingIdentity other = make_identity("Other");
  // One pairing with `peer`: what confirming the right or a wrong SAS ends in.
  auto attempt = [&](const PairingIdentity& peer, bool right) -> std::string {
    auto listener = std::make_shared<RecordingListener>();
    auto receiver = PairingEngine::new_responder(peer.clone(), std::make_shared<RecordingListener>(), strikes);
    auto sender = PairingEngine::new_initiator(PairingMode::Sas, me.clone(), listener, strikes);
    sender.set_expected_device_id(device_id_of(peer.device_pub));
    sender.build_pair_hello();
    // A locked device still gets as far as the SAS, because the lock is applied in confirm_sas.
    // The texts returned for failed steps differ from every abort reason, so a broken setup cannot
    // pass for a lock-out.
    if (exchange(sender, receiver) || listener->sas.empty()) return "no sas";
    std::vector<std::string> typed = listener->sas[0];
    // Changing the first digit to one it surely is not makes the answer wrong whatever the real
    // digits are.
    if (!right) typed[0] = typed[0] == "0" ? "1" : "0";
    auto out = sender.confirm_sas(sender.pairing_id_text(), typed);
    if (!out || !out->send) return "no answer";
    if (const auto* abort = std::get_if<wp::NearbyPairAbort>(&*out->send)) return abort->reason;
    return "confirm";
  };
  EXPECT_EQ(attempt(guesser, false), "sas-mismatch");
  EXPECT_EQ(attempt(guesser, false), "sas-mismatch");
  EXPECT_EQ(attempt(guesser, false), "lockout");
  EXPECT_EQ(attempt(guesser, true), "lockout");
  EXPECT_EQ(attempt(other, true), "confirm");
  // The window is 10 x 60 x 1000 = 600000 ms. At 599999 the device is still locked, and one
  // millisecond later it is free, so the refused try in between did not restart the window.
  clock.advance(10 * 60 * 1000 - 1);
  EXPECT_EQ(attempt(guesser, true), "lockout");
  clock.advance(1);
  EXPECT_EQ(attempt(guesser, true), "confirm");
}

TEST(PairingEngine, ConfirmRules) {
  Pair p(PairingMode::Sas);
  ASSERT_FALSE(exchange(*p.sender, *p.receiver));
  const auto id = p.sender->pairing_id_text();
  // The id is checked before the digits, so the empty list does not matter here.
  EXPECT_EQ(p.sender->confirm_sas("x", {}).error().text, "nearby pairing: confirm_sas pairing_id mismatch");
  auto first = p.sender->confirm_sas(id, p.s_listener->sas[0]);
  ASSERT_TRUE(first && first->send);
  auto second = p.sender->confirm_sas(id, p.s_listener->sas[0]);
  ASSERT_TRUE(second);
  // Repeating the answer is not an error: it succeeds with nothing to send.
  EXPECT_FALSE(second->send);  // one Confirm only

  Pair q(PairingMode::Qr);
  ASSERT_FALSE(exchange(*q.sender, *q.receiver));
  EXPECT_EQ(q.sender->confirm_sas(q.sender->pairing_id_text(), {}).error().text,
            "nearby pairing: confirm_sas on a lane with no SAS gate");

  // A peer's "sasOk": false counts a strike that survives its abort.
  Pair m(PairingMode::Sas);
  ASSERT_FALSE(exchange(*m.sender, *m.receiver));
  // The peer's no counts like a local mismatch: the sender aborts and the strike goes to the
  // receiver's device.
  auto r = m.sender->handle_pairing_message(wp::NearbyPairConfirm{1, m.sender->pairing_id_text(), false});
  EXPECT_EQ(abort_reason_of(r), "sas-mismatch");
  EXPECT_EQ(m.strikes.count(device_id_of(m.r_id.device_pub)), 1u);
}

TEST(PairingEngine, CancelTellsThePeerOnlyOnceItCanKnow) {
  Pair fresh(PairingMode::Sas);
  // The hello is built but not yet taken, so the peer cannot know of the pairing and is owed no
  // abort.
  EXPECT_FALSE(fresh.sender->cancel(wp::cancelled_error()));
  EXPECT_EQ(fresh.s_listener->failed.at(0).text, "nearby pairing: cancelled");
  EXPECT_FALSE(fresh.sender->take_prepared_hello());  // a cancelled sender sends no hello

  Pair sent(PairingMode::Sas);
  (void)sent.sender->take_prepared_hello();
  // Taking the hello is the dividing line. The engine does no I/O and cannot tell whether it was
  // really written, so from here the peer may know.
  EXPECT_TRUE(sent.sender->cancel(wp::cancelled_error()));
}

TEST(DisplayText, SanitizesNamesForTheScreen) {
  // Controls, the direction override U+202E and the wide space U+3000 count as blanks: a run of
  // them becomes one space, and the ends are trimmed. Long names are cut to 40 characters. The
  // literal before "b" is split because a hex escape would otherwise take the b as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"  Alice\t\xE2\x80\xAEPhone  ", "Alice Phone"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"a\x01\x02" "b", "a b"},
      {"\xE3\x80\x80x", "x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_display_text(in), out) << in;
}

}  // namespace detail_pairing_engine_test
}  // namespace qv::pairing
