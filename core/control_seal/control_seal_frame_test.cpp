/*
 * Tests the frame bytes, the refusals of a damaged frame, and the seal state built on top of them.
 * The frame tests use random keys directly; the state tests run two ends of one line against each
 * other, so that counters, direction bytes and windows are exercised through the same calls a line
 * makes. Refusal texts are compared in full, which makes both the wording and the order of the
 * checks part of what is pinned.
 */
#include "core/control_seal/control_seal_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>

#include "core/control_seal/control_seal_frame_format.h"
#include "core/control_seal/control_seal_state.h"
#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/random.h"

namespace qv::control_seal {
namespace {

using crypto::Bytes;

constexpr std::string_view kNotAFrame = "not a sealed control frame (bad magic or too short)";

// Sixteen different bytes, 0xc0 to 0xcf, so a lane id that is shifted, cut or reversed in the
// header cannot compare equal.
wire::LaneId test_lane() {
  wire::LaneId l{};
  std::iota(l.begin(), l.end(), std::uint8_t{0xc0});
  return l;
}

// The layout is pinned byte by byte, and the body opens with the nonce and
// associated data built by hand: encoder and decoder sharing one wrong idea of
// the layout would still fail here.
TEST(ControlSealFrame, HasTheWireLayout) {
  const crypto::SecretBytes key = crypto::random_secret(32);
  // Each byte of this counter is different, so a wrong byte order or offset shows up in the header
  // comparison.
  const Bytes frame = encode_control_seal_frame(key.key(), 1, 0x0102030405060708u, test_lane(), crypto::as_bytes("hi"));
  ASSERT_EQ(frame.size(), 28u + 2u + 16u);
  const Bytes expected_header = {'Q', 'S', 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6,
                                 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 28), expected_header);

  const crypto::AeadNonce nonce = {1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const auto body = crypto::ByteView(frame).subspan(28);
  auto opened = crypto::aead_open(key.key(), nonce, body, crypto::ByteView(frame).first(28));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, Bytes({'h', 'i'}));
}

TEST(ControlSealFrame, OpensWhatWasSealedAndRefusesDamage) {
  const crypto::SecretBytes key = crypto::random_secret(32);
  const crypto::SecretBytes other_key = crypto::random_secret(32);
  const Bytes good = encode_control_seal_frame(key.key(), 0, 42, test_lane(), crypto::as_bytes(R"({"type":"x"})"));

  auto opened = open_sealed_control_frame(key.key(), good);
  ASSERT_TRUE(opened) << opened.error().text;
  // Compares all four fields at once through the defaulted `operator==`: direction, counter, lane
  // and plaintext.
  EXPECT_EQ(*opened, (ControlSealFrame{0, 42, test_lane(), Bytes(crypto::as_bytes(R"({"type":"x"})").begin(),
                                                                    crypto::as_bytes(R"({"type":"x"})").end())}));

  // The smallest frame: an empty plaintext.
  const Bytes empty = encode_control_seal_frame(key.key(), 1, 0, test_lane(), {});
  ASSERT_EQ(empty.size(), format::kMinFrameSize);
  auto opened_empty = open_sealed_control_frame(key.key(), empty);
  ASSERT_TRUE(opened_empty) << opened_empty.error().text;
  EXPECT_TRUE(opened_empty->plaintext.empty());

  // One way to spoil a good frame and the exact refusal it must meet. `wrong_key` leaves the bytes
  // alone and changes the opening key instead.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string_view refusal;
    bool wrong_key = false;
  };
  // The cases follow the order of the checks. Setting the direction to 2 stops at the range check,
  // while flipping it from 0 to 1 is a legal value and is caught only by the AEAD. The uncut frame
  // is 56 bytes (28 + 12 + 16), so losing one byte leaves 55, still above the 44-byte minimum, and
  // the AEAD refuses it rather than the length check.
  const Case cases[] = {
      {"43 bytes", [&](Bytes& f) { f.assign(empty.begin(), empty.end() - 1); }, kNotAFrame},
      {"empty", [](Bytes& f) { f.clear(); }, kNotAFrame},
      {"bad magic", [](Bytes& f) { f[1] = 'T'; }, kNotAFrame},
      {"version 1", [](Bytes& f) { f[2] = 1; }, "unsupported control-seal version"},
      {"direction 2", [](Bytes& f) { f[3] = 2; }, "invalid control-seal direction byte"},
      {"direction flipped", [](Bytes& f) { f[3] = 1; }, "control-seal AEAD verification failed"},
      {"counter changed", [](Bytes& f) { f[11] ^= 1; }, "control-seal AEAD verification failed"},
      {"lane changed", [](Bytes& f) { f[20] ^= 1; }, "control-seal AEAD verification failed"},
      {"body changed", [](Bytes& f) { f[30] ^= 1; }, "control-seal AEAD verification failed"},
      {"tag cut", [](Bytes& f) { f.pop_back(); }, "control-seal AEAD verification failed"},
      {"other key", [](Bytes&) {}, "control-seal AEAD verification failed", true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so damage does not add up.
    Bytes f = good;
    c.damage(f);
    auto got = open_sealed_control_frame(c.wrong_key ? other_key.key() : key.key(), f);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, ErrorKind::VerificationFailed) << c.name;
    EXPECT_EQ(got.error().text, c.refusal) << c.name;
  }
}

// Two ends of one line: the same secret and empty context, with the exchange values swapped, which
// gives them one key and opposite direction bytes.
class ControlSealStateTest : public ::testing::Test {
 protected:
  // The values differ in their first byte only, 0x80 against 0x7f. Compared as signed bytes they
  // would order the other way round, and the direction bytes expected below would swap.
  ControlSealStateTest() {
    high_[0] = 0x80;
    low_[0] = 0x7f;
    mine_ = std::move(*make_control_seal_state(secret_.key(), {}, high_, low_));
    peer_ = std::move(*make_control_seal_state(secret_.key(), {}, low_, high_));
  }
  crypto::SecretBytes secret_ = crypto::random_secret(32);
  crypto::ByteArray<32> high_{}, low_{};
  std::shared_ptr<ControlSealState> mine_, peer_;
};

TEST_F(ControlSealStateTest, BothEndsAcceptTheOthersFramesOnly) {
  EXPECT_EQ(mine_->direction(), 1);
  EXPECT_EQ(peer_->direction(), 0);
  const Bytes f0 = seal_control_frame(*mine_, test_lane(), crypto::as_bytes("a"));
  const Bytes f1 = seal_control_frame(*mine_, test_lane(), crypto::as_bytes("b"));
  // The two seals took counters 0 and 1, so 2 is next.
  EXPECT_EQ(mine_->send_counter(), 2u);

  // Out of order is fine; the same frame twice is not.
  auto got1 = control_seal_accept_frame(*peer_, f1);
  ASSERT_TRUE(got1) << got1.error().text;
  EXPECT_EQ(got1->counter, 1u);
  ASSERT_TRUE(control_seal_accept_frame(*peer_, f0));
  EXPECT_EQ(control_seal_accept_frame(*peer_, f0).error().text,
            "control-seal counter replay/reuse (already accepted)");
  EXPECT_TRUE(peer_->lane_armed(test_lane()));
  EXPECT_EQ(seal_window_high_water(*peer_), 1u);

  // A frame sent back to its sender authenticates but is refused.
  auto reflected = control_seal_accept_frame(*mine_, f0);
  ASSERT_FALSE(reflected);
  EXPECT_EQ(reflected.error().kind, ErrorKind::VerificationFailed);
  EXPECT_EQ(reflected.error().text, "control-seal frame direction is not the expected receive stream");
  // The direction test runs before the window, so the refused frame left no trace there.
  EXPECT_EQ(seal_window_high_water(*mine_), std::nullopt);
}

TEST_F(ControlSealStateTest, ContextsOfOnePeerShareTheirSendCounter) {
  // Starting at 7 rather than 0 shows that the states use the counter they were given and not a
  // new one of their own.
  const SendCounter shared = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto a = make_control_seal_state(secret_.key(), crypto::as_bytes("ctx-a"), high_, low_, shared);
  auto b = make_control_seal_state(secret_.key(), crypto::as_bytes("ctx-b"), high_, low_, shared);
  ASSERT_TRUE(a && b);
  const Bytes fa = seal_control_frame(**a, test_lane(), {});
  const Bytes fb = seal_control_frame(**b, test_lane(), {});
  EXPECT_EQ(format::read_counter(fa), 7u);
  EXPECT_EQ(format::read_counter(fb), 8u);
  // Different contexts give different keys.
  EXPECT_FALSE(open_sealed_control_frame(wire::control_seal_key(secret_.key(), crypto::as_bytes("ctx-b")).key(), fa));
}

// With equal values neither end could be told from the other, so no direction byte can be chosen
// and no state is made.
TEST_F(ControlSealStateTest, EqualExchangeValuesAreRefused) {
  auto s = make_control_seal_state(secret_.key(), {}, high_, high_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::CertInvalid);
}

TEST_F(ControlSealStateTest, SendCounterNeverWraps) {
  const SendCounter at_max = std::make_shared<std::atomic<std::uint64_t>>(~std::uint64_t{0});
  // Built through the constructor, since it takes the direction byte directly and needs no
  // exchange values.
  ControlSealState s(secret_.clone(), 0, at_max);
  // `EXPECT_DEATH` runs the statement in a child process and matches its stderr against a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(seal_control_frame(s, test_lane(), {}),
               "control-seal send counter overflowed u64 \\(unreachable in practice\\)");
}

}  // namespace
}  // namespace qv::control_seal
