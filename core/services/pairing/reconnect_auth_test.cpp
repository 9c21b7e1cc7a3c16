/*
 * Two ReconnectAuth objects that hold the same pairing key are run against each other, with the
 * test carrying each message by hand from one side's recording port into the other side's handler.
 * The port keeps sent messages and link effects in separate lists, so a test can show that a step
 * answered on the wire and yet changed nothing on the link. The tests cover the whole exchange, a
 * challenge replayed on another conn, challenges that must be refused, and proofs that were not
 * asked for or do not match.
 */
#include "core/services/pairing/reconnect_auth.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"

namespace qv::pairing {
namespace detail_reconnect_auth_test {

// Reports any conn as live and none as authenticated, even after mark_authenticated, which here
// only leaves a record. Sends do not appear in effects.
struct RecordingPort : ReconnectLinkPort {
  std::vector<std::pair<std::string, wires::ControlMessage>> sent;
  std::vector<std::string> effects;
  void send(const std::string& conn, const wires::ControlMessage& m) override { sent.emplace_back(conn, m); }
  bool conn_live(const std::string&) override { return true; }
  void note_conn_peer(const std::string& k, const std::string& d) override { effects.push_back("peer " + k + ">" + d.substr(0, 4)); }
  void send_seal_salt(const std::string& c, const std::string&) override { effects.push_back("salt " + c); }
  void check_reconnect_auth(const std::string&, const std::string& c) override { effects.push_back("check " + c); }
  void kick_pair_state_outbox(const std::string&, const std::string& c) override { effects.push_back("kick " + c); }
  void mark_authenticated(const std::string& c, const std::string&) override { effects.push_back("auth " + c); }
  bool is_authenticated(const std::string&) override { return false; }
  void adopt(const std::string& c, const std::string&) override { effects.push_back("adopt " + c); }
  void initiator_authenticated(const std::string& c, const std::string&) override { effects.push_back("followup " + c); }
  template <class T>
  T last() const {
    // Needs at least one earlier send. std::get throws when the newest message is of another type,
    // so a wrong kind of reply fails the test.
    return std::get<T>(sent.back().second);
  }
};

// Two paired devices and, for each, its view of the exchange.
struct Pair {
  // Members are built in declaration order: the ids derive from the keys above them, and the ports
  // must exist before the ReconnectAuth objects that keep references to them.
  Key32 a_pub = crypto::random_array<32>(), b_pub = crypto::random_array<32>();
  std::string a_id = device_id_of(a_pub), b_id = device_id_of(b_pub);
  std::shared_ptr<LivePairingState> a_state = std::make_shared<LivePairingState>();
  std::shared_ptr<LivePairingState> b_state = std::make_shared<LivePairingState>();
  RecordingPort a_port, b_port;
  // The lambda captures this, so a Pair has to stay where it was built.
  ReconnectAuth a{a_state, [this] { return std::optional<std::string>(a_id); }, a_port};
  ReconnectAuth b{b_state, [this] { return std::optional<std::string>(b_id); }, b_port};

  Pair() {
    // One key goes into both records, which is what lets each side verify the other's proofs. The
    // random array inside the lambda is drawn per call and so differs between the two records.
    const auto key = crypto::random_array<32>();
    auto record = [&](const Key32& peer) {
      return VerifiedPairing{"", "", {}, peer, {}, {}, {}, crypto::random_array<32>(), crypto::SecretBytes::copy_of(key)};
    };
    a_state->commit_pairing_record("x", record(b_pub));
    b_state->commit_pairing_record("x", record(a_pub));
  }
};

TEST(ReconnectAuth, ChallengeProofConfirmAuthenticatesBothEnds) {
  Pair p;
  p.a.send_reconnect_challenge("k", p.b_id);
  auto challenge = p.a_port.last<wires::ReconnectChallenge>();
  ASSERT_TRUE(p.b.on_reconnect_challenge("k", "radio-a", challenge));
  EXPECT_TRUE(p.b_port.effects.empty()) << "nothing before the confirm";
  auto proof = p.b_port.last<wires::ReconnectProof>();
  // The confirm proof covers both challenges, so the dialer needs this one before it can answer.
  ASSERT_TRUE(proof.responder_challenge);
  p.a.on_reconnect_proof("k", p.b_id, proof);
  // The comparison fixes the order too: the dialer marks the conn authenticated before the check,
  // the responder after it.
  EXPECT_EQ(p.a_port.effects, (std::vector<std::string>{"salt k", "auth k", "check k", "kick k", "followup k"}));
  auto confirm = p.a_port.last<wires::ReconnectConfirm>();
  p.b.on_reconnect_confirm("k", confirm);
  EXPECT_EQ(p.b_port.effects,
            (std::vector<std::string>{"peer radio-a>" + p.a_id.substr(0, 4), "salt k", "check k", "auth k", "kick k", "adopt k"}));
  p.b.on_reconnect_confirm("k", confirm);  // a second confirm finds no entry
  EXPECT_EQ(p.b_port.effects.size(), 6u);
  // The accepted proof used up the dialer's entry and the accepted confirm the responder's.
  EXPECT_EQ(p.a.entries() + p.b.entries(), 0u);
}

TEST(ReconnectAuth, ReplayedChallengeGetsAProofAndNothingElse) {
  Pair p;
  p.a.send_reconnect_challenge("k", p.b_id);
  auto challenge = p.a_port.last<wires::ReconnectChallenge>();
  // The conn and peer key differ from those the challenge was made for. The opener proof covers
  // only the claimed id and the challenge, so it still verifies here.
  ASSERT_TRUE(p.b.on_reconnect_challenge("third", "radio-c", challenge));
  EXPECT_TRUE(std::holds_alternative<wires::ReconnectProof>(p.b_port.sent.back().second));
  // The replayer cannot confirm: it has no key.
  p.b.on_reconnect_confirm("third", wires::ReconnectConfirm{crypto::hex_lower(crypto::random_array<32>())});
  // The confirm above has the right size, 32 bytes as 64 hex digits, so it is refused for its
  // value and not its length.
  EXPECT_TRUE(p.b_port.effects.empty());
}

TEST(ReconnectAuth, RefusesWhatProvesNothing) {
  struct Case {
    const char* what;
    std::function<wires::ReconnectChallenge(Pair&, wires::ReconnectChallenge)> edit;
    // True when the responder must send UnknownPeer and return an error; false when it must return
    // success and send nothing.
    bool unknown_peer;
  };
  // Each edit spoils one property. Cutting the proof to 62 hex digits leaves 31 bytes, and
  // dropping one digit leaves 63, which do not form whole bytes. The responder's own id fails
  // because reconnect_key_for gives no key for the device itself.
  const Case cases[] = {
      {"15-byte challenge",
       [](Pair& p, wires::ReconnectChallenge c) {
         // The proof is recomputed over the 15 bytes so that it is valid, which leaves the length
         // as the only ground for refusal.
         auto bytes = crypto::random_array<15>();
         auto key = p.b.reconnect_key_for(p.a_id);
         c.challenge = crypto::hex_lower(bytes);
         c.opener_proof = crypto::hex_lower(reconnect_opener_proof(key->key(), p.a_id, bytes));
         return c;
       },
       false},
      {"stranger", [](Pair&, wires::ReconnectChallenge c) { c.claimed_device_id = std::string(64, 'e'); return c; }, true},
      {"own id", [](Pair& p, wires::ReconnectChallenge c) { c.claimed_device_id = p.b_id; return c; }, true},
      {"31-byte proof", [](Pair&, wires::ReconnectChallenge c) { c.opener_proof.resize(62); return c; }, true},
      {"odd hex proof", [](Pair&, wires::ReconnectChallenge c) { c.opener_proof.pop_back(); return c; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pair for each case keeps the counts of sent messages and effects from adding up
    // across cases.
    Pair p;
    p.a.send_reconnect_challenge("k", p.b_id);
    auto challenge = c.edit(p, p.a_port.last<wires::ReconnectChallenge>());
    auto r = p.b.on_reconnect_challenge("k", "radio-a", challenge);
    if (c.unknown_peer) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "reconnect-challenge from a peer with no proven pairing record — sent unknown-peer NACK");
      ASSERT_EQ(p.b_port.sent.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<wires::UnknownPeer>(p.b_port.sent[0].second));
    } else {
      EXPECT_TRUE(r);
      EXPECT_TRUE(p.b_port.sent.empty());
    }
    EXPECT_TRUE(p.b_port.effects.empty());
  }
}

TEST(ReconnectAuth, ProofWithoutOwnChallengeOrWrongKeyIsIgnored) {
  Pair p;
  p.a.on_reconnect_proof("k", p.b_id, wires::ReconnectProof{std::string(64, '0'), std::nullopt});
  EXPECT_TRUE(p.a_port.effects.empty());
  p.a.send_reconnect_challenge("k", p.b_id);
  // This time a challenge is open, so the proof is compared and does not match.
  p.a.on_reconnect_proof("k", p.b_id, wires::ReconnectProof{std::string(64, '0'), std::nullopt});
  EXPECT_TRUE(p.a_port.effects.empty());
  // A failed proof does not use up the entry; the dialer's challenge stays open.
  EXPECT_EQ(p.a.entries(), 1u);
}

}  // namespace detail_reconnect_auth_test
}  // namespace qv::pairing
