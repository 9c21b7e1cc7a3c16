#include "core/domain/crypto/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::crypto {
namespace {

TEST(PercentEncoding, EncodesEverythingButUnreservedCharactersInUpperCaseHex) {
  struct Case {
    std::string_view text, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"Anna's Mac", "Anna%27s%20Mac"},
      {"a+b&c=d%e/f?g", "a%2Bb%26c%3Dd%25e%2Ff%3Fg"},
      {"192.168.1.7:53318", "192.168.1.7%3A53318"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string_view("\x00\xFF", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percent_encode(c.text), c.encoded);
  }
}

TEST(PercentEncoding, DecodesLeniently) {
  struct Case {
    std::string_view encoded, text;
  };
  const Case cases[] = {
      {"Anna%27s%20Mac", "Anna's Mac"},
      {"%c3%a9%C3%A9", "\xC3\xA9\xC3\xA9"},  // either case of hex digit
      {"100%", "100%"},                       // a lone "%" stays
      {"5%2", "5%2"},                         // one digit is not an escape
      {"%zz%g1", "%zz%g1"},                   // nor are non-hex digits
      {"%%41", "%A"},
      {"a+b", "a+b"},                         // "+" is not a space
      {"%FF", "\xEF\xBF\xBD"},                // ill-formed UTF-8 becomes U+FFFD
      {"%E2%82", "\xEF\xBF\xBD"},             // a cut sequence is one replacement
      {"\xFF" "x", "\xEF\xBF\xBD" "x"},        // raw ill-formed bytes too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percent_decode_lossy(c.encoded), c.text);
  }
}

TEST(PercentEncoding, ValidUtf8RoundTrips) {
  std::string all_ascii;
  for (int c = 0; c < 0x80; ++c) all_ascii += static_cast<char>(c);
  for (const std::string& text : {all_ascii, std::string("Zo\xC3\xAB's \xF0\x9F\x92\xBB iPad")}) {
    EXPECT_EQ(percent_decode_lossy(percent_encode(text)), text);
  }
}

}  // namespace
}  // namespace qv::crypto
