/*
 * Pins the behaviour that the session code's callers and peers depend on: the progress rate, the
 * lane and reason texts, the key derivations and the field decoders. The rate and history-lane
 * tests run tables of inputs with expected results, while the key tests compare derivations whose
 * inputs differ in one place. Random keys and ids are used where just equality or difference
 * matters, and fixed fill bytes where positions are checked.
 */
#include <gtest/gtest.h>

#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/x25519.h"
#include "core/services/sessions/session_types/lanes_and_reasons.h"
#include "core/services/sessions/session_types/rate_window.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::sessions {
namespace detail_session_vocabulary_test {

// Each step feeds a time and a running byte total, not an increment, and states the rate expected
// back in bytes per second.
TEST(RateWindow, FeedsFollowTheThreeSecondWindow) {
  struct Step {
    std::int64_t now_ms;
    std::uint64_t bytes;
    std::uint64_t rate;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The rate is the byte difference times 1000 over the span in ms. In the second case 1000 bytes
  // over 250 ms give 4000, and 9000 over 300 ms give 30000. In the third, at 4500 the samples at 0
  // and 1000 are too old, so the span starts at 4000 with no new bytes and the rate is 0. In the
  // last, the product stops at UINT64_MAX before the division by 1000.
  const Case cases[] = {
      {"a single sample has no span", {{1000, 500, 0}}},
      {"spans under 250 ms keep the last rate", {{0, 0, 0}, {249, 1000, 0}, {250, 1000, 4000}, {300, 9000, 30000}}},
      {"samples older than 3 s drop out", {{0, 0, 0}, {1000, 1000, 1000}, {4000, 4000, 1000}, {4500, 4000, 0}}},
      {"time going back restarts at 0", {{1000, 0, 0}, {2000, 1000, 1000}, {1500, 2000, 0}, {1600, 2000, 0}}},
      {"bytes going back restart at 0", {{0, 5000, 0}, {1000, 6000, 1000}, {1100, 10, 0}}},
      {"a lone sample after 3 s of silence keeps the rate", {{0, 0, 0}, {1000, 2000, 2000}, {9000, 2500, 2000}}},
      {"heard of only at its start and its end: the rate since its start",
       {{0, 0, 0}, {10'000, 50'000'000, 5'000'000}, {10'100, 50'000'000, 5'000'000}}},
      {"the first sample counts once it is 250 ms old", {{0, 100, 0}, {200, 300, 0}, {260, 360, 1000}}},
      {"saturating multiply", {{0, 0, 0}, {1000, UINT64_MAX, UINT64_MAX / 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, as feed carries samples and the last rate from step to step.
    RateWindow w;
    for (const Step& s : c.steps) EXPECT_EQ(w.feed(s.now_ms, s.bytes), s.rate) << "at " << s.now_ms;
  }
}

TEST(LanesAndReasons, TextsAndCatalogueKeys) {
  // Parsing must undo the text for each of these lanes.
  for (auto lane : {PathLane::LanDirect, PathLane::PeerWifi, PathLane::ServerP2p, PathLane::Relay, PathLane::Mailbox}) {
    EXPECT_EQ(parse_path_lane(path_lane_text(lane)), lane);
  }
  // Parsing is case-sensitive.
  EXPECT_EQ(parse_path_lane("LAN-direct"), std::nullopt);
  EXPECT_EQ(blocked_reason_catalogue_key("peer-away"), "blocked_reason::peer-away");
  // A reason this build has no row for is shown with the "unrecognised" row.
  EXPECT_EQ(blocked_reason_catalogue_key("solar-flare"), "blocked_reason::unrecognised");
  EXPECT_EQ(blocked_reason_catalogue_key("user"), "blocked_reason::unrecognised");
}

// A send that went through a TURN relay is named so in its history, whichever
// end the relay was on; a direct pair, an unknown type and no pair are not.
TEST(LanesAndReasons, AWebrtcHistoryLaneIsTheRelayOnlyWhenAnEndOfThePairIsARelay) {
  // "relayed/host" shows that an end must equal "relay" in full, not just begin with it, and
  // "relay" alone that the slash may be absent. An empty pair and no pair both count as not
  // relayed.
  const std::pair<std::optional<std::string_view>, PathLane> cases[] = {
      {"relay/host", PathLane::Relay},       {"host/relay", PathLane::Relay},        {"relay/relay", PathLane::Relay},
      {"srflx/relay", PathLane::Relay},      {"host/host", PathLane::ServerP2p},     {"srflx/prflx", PathLane::ServerP2p},
      {"relayed/host", PathLane::ServerP2p}, {"relay", PathLane::Relay},             {"", PathLane::ServerP2p},
      {std::nullopt, PathLane::ServerP2p},
  };
  for (const auto& [pair, lane] : cases) EXPECT_EQ(webrtc_history_lane(pair), lane) << pair.value_or("(none)");
}

// The same lengths are asserted at compile time beside the derivations; here a change shows up as
// a named test failure.
TEST(SessionKeys, LabelLengthsAreWireContract) {
  namespace labels = crypto::labels;
  EXPECT_EQ(labels::kSessionBind.size(), 28u);
  EXPECT_EQ(labels::kSessionKey.size(), 23u);
  EXPECT_EQ(labels::kProbeKey.size(), 21u);
  EXPECT_EQ(labels::kProbeAck.size(), 25u);
  EXPECT_EQ(labels::kProbeProof.size(), 5u);
}

// Each field has its own fill byte, so checking its first and last position proves the boundaries:
// id 28 to 43, ephemeral key 44 to 75, fingerprint 76 to 107.
TEST(SessionKeys, TranscriptLayout) {
  SessionId id{};
  id.fill(0x11);
  crypto::X25519PublicKey eph{};
  eph.fill(0x22);
  TlsFingerprint fp{};
  fp.fill(0x33);
  SessionBindTranscript t = session_bind_transcript(id, eph, fp);
  // Asserted, not expected, because the lines below index up to 107.
  ASSERT_EQ(t.size(), 108u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(t.data()), 28), crypto::labels::kSessionBind);
  EXPECT_EQ(t[28], 0x11);
  EXPECT_EQ(t[43], 0x11);
  EXPECT_EQ(t[44], 0x22);
  EXPECT_EQ(t[75], 0x22);
  EXPECT_EQ(t[76], 0x33);
  EXPECT_EQ(t[107], 0x33);
}

TEST(SessionKeys, BothEndsDeriveTheSameKeyWhicheverSends) {
  auto a = crypto::generate_x25519_keypair();
  auto b = crypto::generate_x25519_keypair();
  auto ab = crypto::x25519_shared_secret(a.secret.key(), b.public_key);
  auto ba = crypto::x25519_shared_secret(b.secret.key(), a.public_key);
  // Stops the test before an empty result is dereferenced.
  ASSERT_TRUE(ab && ba);
  SessionId id = crypto::random_array<16>();
  crypto::Ed25519PublicKey dev_a{}, dev_b{};
  // These need not be valid curve points, since the derivation just hashes them.
  dev_a.fill(0x01);
  dev_b.fill(0x02);
  crypto::SecretBytes k1 = derive_session_key(ab->key(), id, dev_a, dev_b);
  // The other end's view: its own shared secret, and the device keys in the opposite order.
  crypto::SecretBytes k2 = derive_session_key(ba->key(), id, dev_b, dev_a);
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_EQ(k1, k2);
  // Another session id or another device gives another key.
  SessionId other = id;
  other[0] ^= 1;
  EXPECT_FALSE(derive_session_key(ab->key(), other, dev_a, dev_b) == k1);
  crypto::Ed25519PublicKey dev_c = dev_b;
  // One flipped bit in the last byte is enough, and shows that the key is hashed to its end.
  dev_c[31] ^= 1;
  EXPECT_FALSE(derive_session_key(ab->key(), id, dev_a, dev_c) == k1);
}

TEST(SessionKeys, ProbeValuesDependOnEveryInput) {
  crypto::SecretBytes k = crypto::random_secret(32);
  crypto::SecretBytes p = derive_probe_key(k.key());
  ProbeNonce n = crypto::random_array<16>();
  SessionId id = crypto::random_array<16>();
  EXPECT_FALSE(p == k);
  ProbeNonce n2 = n;
  // Changing the nonce's last byte would go unnoticed if the message were cut short.
  n2[15] ^= 1;
  EXPECT_NE(probe_proof(p.key(), n), probe_proof(p.key(), n2));
  EXPECT_NE(probe_ack_proof(p.key(), id, n), probe_ack_proof(p.key(), id, n2));
  EXPECT_NE(crypto::ByteView(probe_proof(p.key(), n)).size(), 0u);
  SessionId id2 = id;
  id2[0] ^= 1;
  EXPECT_NE(probe_ack_proof(p.key(), id, n), probe_ack_proof(p.key(), id2, n));
}

TEST(SessionKeys, FieldDecodersTakeExactSpellingsOnly) {
  // 43 base64url characters carry 258 bits: 32 bytes and two spare bits, which 'A' leaves at zero.
  // With 42 characters there are just 31 whole bytes.
  const std::string b64_32(43, 'A');
  EXPECT_TRUE(decode_b64_32(b64_32));
  EXPECT_FALSE(decode_b64_32(b64_32 + "="));  // padding is refused
  EXPECT_FALSE(decode_b64_32(std::string(42, 'A')));
  // Well-formed text, but it holds 32 bytes where a signature needs 64.
  EXPECT_FALSE(decode_b64url_sig64(b64_32));
  EXPECT_TRUE(decode_hex_key32(std::string(64, 'F')));  // either case
  EXPECT_FALSE(decode_hex_key32(std::string(62, 'f')));
  // The right length with a character that is not a hex digit.
  EXPECT_FALSE(decode_hex_key32(std::string(64, 'g')));
  EXPECT_TRUE(decode_hex_id16(std::string(32, '0')));
  EXPECT_FALSE(decode_hex_id16(std::string(34, '0')));
}

}  // namespace detail_session_vocabulary_test
}  // namespace qv::sessions
