/*
 * Pins down which opening lines count as a seal-salt advert, which of those carry authentication,
 * and which spellings of a proof match. Everything runs on literal strings, with no connection or
 * key behind it.
 */
#include "core/services/sessions/receiver/opening_line.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"

namespace qv::sessions {
namespace {

TEST(ParseSealSaltPeek, Table) {
  const std::string salt16(32, 'a');
  struct Row {
    std::string line;
    bool advert;
    bool authenticated;
  };
  // The rows fail at different steps: the "probe-proof" line passes the text search through its
  // note and stops at the type, the array passes it and stops at the object check, and
  // "session-hello" never reaches the parser.
  const Row rows[] = {
      {R"({"type":"seal-salt","salt":")" + salt16 + R"("})", true, false},
      {R"({"type":"seal-salt","salt":")" + salt16 + R"(","mac":"00ff","fresh":7})", true, true},
      {R"({"type":"seal-salt","salt":")" + salt16 + R"(","mac":"zz","fresh":7})", true, false},
      {R"({"type":"seal-salt","salt":")" + salt16 + R"(","mac":"00ff"})", true, false},
      {R"({"type":"seal-salt","salt":")" + std::string(30, 'a') + R"("})", false, false},  // 15 bytes
      {R"({"type":"seal-salt","salt":")" + salt16 + R"(","salt":")" + salt16 + R"("})", false, false},
      {R"({"type":"seal-salt"})", false, false},
      {R"({"type":"probe-proof","salt":")" + salt16 + R"(","note":"seal-salt"})", false, false},
      {R"({"type":"seal-salt","salt":")" + salt16 + R"(","fresh":-1})", false, false},
      {R"(["seal-salt"])", false, false},
      {R"({"type":"session-hello"})", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto p = parse_seal_salt_peek(r.line);
    EXPECT_EQ(p.has_value(), r.advert);
    // A refused line leaves `p` empty, so its auth may not be read.
    if (p) EXPECT_EQ(p->auth.has_value(), r.authenticated);
  }
}

TEST(ProbeProofMatches, OnlyTheExactLowercaseBytes) {
  crypto::ByteArray<32> want{};
  // Bytes 0xa0 to 0xbf put a letter in every pair of digits, so upper-casing really changes the
  // text.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = std::uint8_t(0xa0 + i);
  const std::string good = crypto::hex_lower(want);
  std::string upper = good;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = good;
  // Changes one digit and keeps length and alphabet valid, so only the byte comparison can refuse
  // it.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  EXPECT_TRUE(probe_proof_matches(good, want));
  for (const std::string& bad : {upper, flipped, good.substr(0, 62), good + "00", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(probe_proof_matches(bad, want));
  }
}

}  // namespace
}  // namespace qv::sessions
