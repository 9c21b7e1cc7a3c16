/*
 * Holds the JSON form of an offer body to exact text and the reader's refusals to exact wording.
 * What the encoder writes is also read back and compared as a struct, so the two directions are
 * checked against each other; handwritten JSON covers forms the encoder does not produce.
 */
#include "core/services/offers/offer_record.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::offers {
namespace offer_record_test {

crypto::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const crypto::Bytes& b) { return {b.begin(), b.end()}; }

// Has the length of a real device id. The reader cases get by with "s", because the reader takes
// any string there.
const std::string kDev(64, 'a');

// The second case carries 18446744073709551615, the largest 64-bit size, which would lose digits
// on a way through a double.
TEST(OfferRecord, EncodesMembersInOrderAndOnlyThosePresent) {
  struct Case {
    const char* name;
    OfferPlaintext offer;
    std::string json;
  } cases[] = {
      {"whole account, no group", {{{"a.txt", 0}}, kDev, "h1", std::nullopt, std::nullopt},
       R"({"files":[{"name":"a.txt","size":0}],"sender_device_id":")" + kDev + R"(","session_hint":"h1"})"},
      {"target and group", {{{"b", 7}, {"c", 18446744073709551615u}}, kDev, "h2", "t", GroupTag{"g1", "Team"}},
       R"({"files":[{"name":"b","size":7},{"name":"c","size":18446744073709551615}],"sender_device_id":")" + kDev +
           R"(","session_hint":"h2","target_device":"t","group":{"id":"g1","name":"Team"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_offer_plaintext(c.offer);
    ASSERT_TRUE(encoded);
    // Compares text, not parsed JSON, since only that shows member order and the absence of white
    // space.
    EXPECT_EQ(text_of(*encoded), c.json);
    auto back = read_offer_plaintext(*encoded);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.offer);
  }
}

TEST(OfferRecord, ANameThatIsNoUtf8FailsToEncode) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  OfferPlaintext offer{{{"bad\xff", 1}}, kDev, "h", std::nullopt, std::nullopt};
  auto encoded = encode_offer_plaintext(offer);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(encoded.error().text.starts_with("offer decode: ")) << encoded.error().text;
}

// White space also stands before and after the value, and an unknown member sits inside the file
// entry as well as at the top. The explicit nulls must read the same as absent members.
TEST(OfferRecord, ReaderTakesAnyOrderUnknownMembersAndNulls) {
  const auto r = read_offer_plaintext(bytes_of(
      R"( {"extra":[1],"session_hint":"h","target_device":null,"group":null,"sender_device_id":"s",)"
      R"("files":[{"size":3,"name":"x","more":true}]} )"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (OfferPlaintext{{{"x", 3}}, "s", "h", std::nullopt, std::nullopt}));
}

// Each case in the table has a single fault, so the expected text does not hang on the order of
// the checks. The size -1 is valid JSON and is refused only by the typed read.
TEST(OfferRecord, ReaderRefusals) {
  struct Case {
    const char* json;
    const char* fault;
  } cases[] = {
      {R"({"files":[],"files":[],"sender_device_id":"s","session_hint":"h"})", "duplicate field `files`"},
      {R"({"sender_device_id":"s","session_hint":"h"})", "missing field `files`"},
      {R"({"files":[],"session_hint":"h"})", "missing field `sender_device_id`"},
      {R"({"files":[],"sender_device_id":"s"})", "missing field `session_hint`"},
      {R"({"files":[{"size":1}],"sender_device_id":"s","session_hint":"h"})", "missing field `name`"},
      {R"({"files":[{"name":"n"}],"sender_device_id":"s","session_hint":"h"})", "missing field `size`"},
      {R"({"files":[],"sender_device_id":"s","session_hint":"h","group":{"id":"g"}})", "missing field `name`"},
      {R"({"files":[{"name":"n","size":-1}],"sender_device_id":"s","session_hint":"h"})",
       "size must be an unsigned integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_offer_plaintext(bytes_of(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.fault);
  }
  // No input, an array in place of the object, and text after a complete body; here the refusal
  // counts, not its wording.
  for (const char* bad : {"", "[]", R"({"files":[],"sender_device_id":"s","session_hint":"h"} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_offer_plaintext(bytes_of(bad)));
  }
}

TEST(OfferRecord, IdsAreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    // Both makers feed one set, so an offer id may not equal a session hint either: 16 values of
    // 128 bits, all different.
    for (const std::string& id : {new_offer_id(), new_session_hint()}) {
      EXPECT_EQ(id.size(), 32u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
}

}  // namespace offer_record_test
}  // namespace qv::offers
