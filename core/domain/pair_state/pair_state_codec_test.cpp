/*
 * Pins the pair-state wire format to exact bytes and checks the proofs and labels used with it.
 * The codec tests compare against hand-written hex, so a writer and reader that drifted together
 * would still fail, and a table drives the reader through accepted variants and refusals with
 * their exact texts. The proof test starts from a proof that verifies and varies the inputs around
 * it.
 */
#include "core/domain/pair_state/pair_state_codec.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/pair_state/pair_state_proof.h"

namespace qv::pair_state {
namespace detail_pair_state_codec_test {

// A3 | 61 "v" 01 | 61 "t" 6A "pair-check" | 65 "nonce" 50 <16 bytes 00..0f>
const std::string kCheckHex =
    "a3"
    "617601"
    "6174"
    "6a706169722d636865636b"
    "656e6f6e6365"
    "50000102030405060708090a0b0c0d0e0f";

// Bytes 00 to 0f, all different so that a reordered byte shows; they match the nonce spelled out
// in kCheckHex.
crypto::Bytes nonce16() {
  crypto::Bytes n(16);
  for (int i = 0; i < 16; ++i) n[i] = static_cast<std::uint8_t>(i);
  return n;
}

// Each 81 wraps what follows and the final 00 is the integer zero: depth 2 gives 818100.
std::string nested_arrays(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "81";  // array of one item
  return s + "00";
}

// A map "v" 1, "t" kind, plus the given hex entries (count includes v and t).
std::string map_with(int entries, std::string_view kind_hex, std::string_view rest) {
  // entries is printed in decimal as the second digit of the map head, so it must stay at 9 or
  // below; 4 gives a4.
  return fmt::format("a{}617601{}{}", entries, kind_hex, rest);
}

TEST(PairStateCodec, TheFortyByteCheckIsWhatTheWriterEmitsAndTheReaderReads) {
  // Two hex digits a byte: 1 for the map head, 3 for v, 13 for t and 23 for nonce make 40 bytes.
  EXPECT_EQ(kCheckHex.size(), 80u);
  const auto check = PairStateMessage::check(nonce16());
  EXPECT_EQ(encode_pair_state_hex(check), kCheckHex);
  auto got = decode_pair_state_payload(kCheckHex);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, check);
}

TEST(PairStateCodec, EveryKindRoundTripsAndLongFieldsUseLongHeads) {
  const crypto::Bytes proof(32, 0xab);
  const crypto::Bytes long_nonce(300, 0x11);  // a two-byte length head
  for (const auto& m : {PairStateMessage::check(nonce16()), PairStateMessage::ack(proof),
                        PairStateMessage::unpair(proof, nonce16()), PairStateMessage::check(long_nonce)}) {
    auto got = read_pair_state_cbor(encode_pair_state_bytes(m));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, m);
  }
  // The nonce's value starts after 1 + 3 + 13 + 6 = 23 bytes, at hex digit 46. 59 is a byte string
  // with a two-byte length, and 012c is 300.
  EXPECT_EQ(encode_pair_state_hex(PairStateMessage::check(long_nonce)).substr(46, 6), "59012c");
}

struct DecodeCase {
  std::string name;
  std::string hex;
  std::string error;  // empty: decodes to the 40-byte check's message
};

// Cases without an error must all decode to the same message, which shows that skipped entries,
// key order and a replaced duplicate leave no trace in the result.
TEST(PairStateCodec, DecodeTable) {
  const std::string t_check = "61746a706169722d636865636b";
  const std::string nonce = "656e6f6e636550000102030405060708090a0b0c0d0e0f";
  const std::string t_unpair = "617466756e70616972";
  // The key proof, then 58 1f for a 31-byte string. The decoder does not check proof lengths, so
  // this short one counts as present and the case fails on the missing nonce.
  const std::string proof31 = "6570726f6f66581f" + std::string(62, 'a');
  // Inputs are laid out so that the named fault is the first one the reader meets. The cut length
  // head 59ff promises two length bytes and has one; the map a4 with three entries runs out at the
  // fourth key; 17 nested arrays go one past kMaxSkipDepth.
  const std::vector<DecodeCase> cases = {
      {"fourth entry x:0 is skipped", map_with(4, t_check, nonce + "617800"), ""},
      {"keys in any order", "a3" + nonce + t_check + "617601", ""},
      {"a key seen twice keeps its last value", map_with(4, t_check, "656e6f6e636541ff" + nonce), ""},
      {"version 2", "a3617602" + t_check + nonce, "unsupported pair-state version 2"},
      {"negative version", "a3617620" + t_check + nonce, "expected CBOR unsigned integer in pair-state"},
      {"indefinite map", "bf", "indefinite/reserved CBOR head in pair-state"},
      {"reserved head inside", "a3617601" + t_check + "656e6f6e63655c", "indefinite/reserved CBOR head in pair-state"},
      {"one trailing byte", kCheckHex + "00", "trailing bytes after pair-state CBOR"},
      {"byte string of 2^64-1 bytes", map_with(3, t_check, "656e6f6e63655bffffffffffffffff"),
       "pair-state CBOR length exceeds buffer"},
      {"length head cut short", map_with(3, t_check, "656e6f6e636559ff"), "pair-state CBOR length exceeds buffer"},
      {"empty payload", "", "unexpected end of pair-state CBOR"},
      {"map promises more than it holds", "a4617601" + t_check + nonce, "unexpected end of pair-state CBOR"},
      {"not a map", "8100", "pair-state message must be a CBOR map"},
      {"integer key", "a10000", "expected CBOR text string in pair-state"},
      {"key not UTF-8", "a161ff00", "invalid UTF-8 in pair-state CBOR text"},
      {"nonce as text", map_with(3, t_check, "656e6f6e636561aa"), "expected CBOR byte string in pair-state"},
      {"tag under an unknown key", map_with(4, t_check, nonce + "6178c100"),
       "unsupported CBOR item in pair-state (cannot skip)"},
      {"simple value under an unknown key", map_with(4, t_check, nonce + "6178f5"),
       "unsupported CBOR item in pair-state (cannot skip)"},
      {"17 nested arrays under an unknown key", map_with(4, t_check, nonce + "6178" + nested_arrays(17)),
       "unsupported CBOR item in pair-state (cannot skip)"},
      {"16 nested arrays are skipped", map_with(4, t_check, nonce + "6178" + nested_arrays(16)), ""},
      {"nested maps are skipped", map_with(4, t_check, nonce + "6178a1a100806100"), ""},
      {"no v", "a2" + t_check + nonce, "pair-state message missing 'v'"},
      {"no t", "a2617601" + nonce, "pair-state message missing 't'"},
      {"unknown kind", "a3617601" "617463626f6f" + nonce, "unknown pair-state kind boo"},
      {"check without nonce", "a2617601" + t_check, "pair-check missing 'nonce'"},
      {"ack without proof", "a2617601" "617468706169722d61636b", "pair-ack missing 'proof'"},
      {"unpair with neither field", "a2617601" + t_unpair, "unpair missing 'proof'"},
      {"unpair without nonce", "a3617601" + t_unpair + proof31, "unpair missing 'nonce'"},
  };
  const auto want = PairStateMessage::check(nonce16());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_pair_state_payload(c.hex);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ErrorKind::Protocol);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
  // The payload must be hex before any CBOR is read.
  EXPECT_FALSE(decode_pair_state_payload("zz"));
}

// The checks reuse one ack made from a to b. Each refusal departs from the accepted call in one
// respect, so a failure points at what the proof does not bind.
TEST(PairStateProof, BindsKindBothEndsAndTheNonceAndRefusesOtherLengths) {
  const crypto::ByteArray<32> key{7};
  const std::string a(64, 'a'), b(64, 'b');
  const auto n = nonce16();
  const auto ack = pair_state_proof(key, PairStateKind::PairAck, a, b, n);
  EXPECT_TRUE(verify_pair_state_proof(key, PairStateKind::PairAck, a, b, n, ack));
  // An ack is no unpair, and a proof made for B is none from B to A.
  EXPECT_FALSE(verify_pair_state_proof(key, PairStateKind::Unpair, a, b, n, ack));
  EXPECT_FALSE(verify_pair_state_proof(key, PairStateKind::PairAck, b, a, n, ack));
  auto other = n;
  // Flips the lowest bit of the last byte, 0f to 0e, so even the end of the nonce is shown to
  // count.
  other[15] ^= 1;
  EXPECT_FALSE(verify_pair_state_proof(key, PairStateKind::PairAck, a, b, other, ack));
  // A 31-byte prefix of the right proof never verifies, nor does a longer one.
  EXPECT_FALSE(verify_pair_state_proof(key, PairStateKind::PairAck, a, b, n, crypto::ByteView(ack).first(31)));
  // The right 32 bytes plus a zero, to be refused for being 33 bytes long although the start
  // matches.
  crypto::Bytes longer(ack.begin(), ack.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_pair_state_proof(key, PairStateKind::PairAck, a, b, n, longer));
  EXPECT_NE(pair_state_nonce(), pair_state_nonce());
}

TEST(PairStateLabels, FixedLengthLabelsKeepTheirLengths) {
  EXPECT_EQ(crypto::labels::kSessionBind.size(), 28u);
  EXPECT_EQ(crypto::labels::kNearbyTransfer.size(), 31u);
  // These two must differ, or an ack would verify as an unpair over the same ids and nonce.
  EXPECT_NE(crypto::labels::kPairStateAckProof, crypto::labels::kPairStateUnpairProof);
}

}  // namespace detail_pair_state_codec_test
}  // namespace qv::pair_state
