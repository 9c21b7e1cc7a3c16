/*
 * Checks the directed opening of control frames against a real ControlService. The first test
 * seals its own frames with the salts the service recorded and varies the key order, the direction
 * byte and the salts; the second passes bytes that are no sealed frame. Both sides share one fixed
 * link secret, so the secret itself never causes a refusal.
 */
#include "core/session/peer_links/directed_control_frame.h"

#include <gtest/gtest.h>

#include "core/control_seal/control_seal_frame.h"
#include "core/domain/wire/key/control_seal_key.h"
#include "core/services/control/control_service.h"
#include "testing/manual_clock.h"

namespace qv::session {
namespace {

// All bytes are equal, so the order of two keys is simply the order of their `b` values.
crypto::Ed25519PublicKey directed_key(std::uint8_t b) {
  crypto::Ed25519PublicKey k{};
  k.fill(b);
  return k;
}

crypto::SecretBytes directed_secret() {
  crypto::ByteArray<32> s{};
  s.fill(7);
  return crypto::SecretBytes::copy_of(s);
}

// Answers with the same pairing record for whichever peer is asked about, and never with a quick
// share record.
struct DirectedRecords final : control::TrustRecordSources {
  crypto::Ed25519PublicKey peer_key{};
  std::optional<control::TrustRecord> pairing_record(std::string_view) override {
    return control::TrustRecord{control::TrustRecordKind::Pairing, directed_secret(), peer_key};
  }
  std::optional<control::TrustRecord> quick_share_record(std::string_view, bool) override { return std::nullopt; }
};

TEST(DirectedControlFrame, OpensOnlyThePeersStreamUnderItsSaltedKey) {
  struct Case {
    const char* name;
    std::uint8_t own, peer, direction;
    bool with_salts;
    bool expected;
  };
  // Each key order appears with both direction bytes, so a check that ignored the direction or
  // swapped the order would fail a row.
  const Case cases[] = {
      {"own key smaller: the peer sends 1", 1, 2, 1, true, true},
      {"own key smaller: a 0 frame is our own stream", 1, 2, 0, true, false},
      {"own key greater: the peer sends 0", 3, 2, 0, true, true},
      {"own key greater: a 1 frame is our own stream", 3, 2, 1, true, false},
      {"equal keys expect 1", 2, 2, 1, true, true},
      {"equal keys refuse 0", 2, 2, 0, true, false},
      {"keyed without the peer's salts", 1, 2, 1, false, false},
  };
  const std::string peer(64, 'p');
  for (const auto& c : cases) {
    qv::testing::ManualClock clock;
    auto records = std::make_shared<DirectedRecords>();
    records->peer_key = directed_key(c.peer);
    // The two halves are filled with different bytes, so they cannot be mistaken for each other.
    control::SealSaltHalf own_half{};
    own_half.fill(0x10);
    control::ControlService svc{records, own_half, clock};
    control::SealSaltHalf peer_half{};
    peer_half.fill(0x20);
    // The service has to hear the peer's half first; the assertion below confirms that salts were
    // recorded before any frame is sealed with them.
    svc.handle_seal_salt_advert(peer, peer_half, std::nullopt);
    ASSERT_FALSE(svc.recorded_salts(peer).empty()) << c.name;

    const auto secret = directed_secret();
    // Without salts the frame is sealed under another key than the one the function derives, so it
    // is refused although direction 1 would be right for own key 1 and peer key 2.
    const crypto::Bytes salts = c.with_salts ? svc.recorded_salts(peer) : crypto::Bytes{};
    const auto key = wire::control_seal_key(secret.key(), salts);
    const crypto::Bytes plain{'h', 'i'};
    const auto frame = control_seal::encode_control_seal_frame(key.key(), c.direction, 5, wire::LaneId{}, plain);
    const control::TrustRecord candidate{control::TrustRecordKind::Pairing, directed_secret(), records->peer_key};
    EXPECT_EQ(open_directed_control_frame(svc, peer, candidate, frame, directed_key(c.own)), c.expected) << c.name;
  }
}

TEST(DirectedControlFrame, AFrameThatDoesNotOpenIsFalse) {
  qv::testing::ManualClock clock;
  auto records = std::make_shared<DirectedRecords>();
  records->peer_key = directed_key(2);
  control::ControlService svc{records, control::SealSaltHalf{}, clock};
  const control::TrustRecord candidate{control::TrustRecordKind::Pairing, directed_secret(), records->peer_key};
  // Sixty equal bytes, not produced by the frame encoder.
  const crypto::Bytes junk(60, 0x51);
  EXPECT_FALSE(open_directed_control_frame(svc, "peer", candidate, junk, directed_key(1)));
}

}  // namespace
}  // namespace qv::session
