/*
 * Checks the signal frame codec in both directions with two parameterised tables and a few single
 * tests. The decode table pairs a JSON text with the exact error text expected, or nullptr for
 * success. The encode table pairs a Frame with its exact JSON, then decodes that JSON again and
 * compares the result with the starting Frame. The single tests cover what the tables cannot
 * express, such as error texts matched by prefix and the values a decoded frame holds.
 */
#include "core/wires/server_signal/signal_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::wires {
namespace {

struct DecodeCase {
  const char* name;
  // An owning string, because the account cases are put together at run time.
  std::string json;
  const char* error;  // nullptr: decodes
};

class SignalFrameDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SignalFrameDecode, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto f = decode_signal_frame(c.json);
  if (c.error == nullptr) {
    ASSERT_TRUE(f.has_value()) << f.error().text;
    // An accepted case proves only that decoding succeeds; field values are checked by the tests
    // further down.
    return;
  }
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, ErrorKind::Protocol);
  // Compares the whole text, so rewording a message in the codec means changing the table too.
  EXPECT_EQ(f.error().text, c.error);
}

// One account exactly at the limit of 128 bytes and one a single byte over it.
const std::string kSignalAcct128(128, 'a');
const std::string kSignalAcct129(129, 'a');
// Each character takes three bytes, so n = 43 gives 129 bytes: far under 128 as characters, one
// over as bytes. That case fails if the limit is ever counted in characters.
std::string signal_three_byte_chars(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xE2\x82\xAC";  // the euro sign
  return s;
}

// Limits are tested from both sides: account 128 and 129, `count` at the int64 maximum and one
// above. One case breaks two rules at once, version 3 with a 129-byte account, to pin which error
// wins. The case name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalFrameDecode,
    ::testing::Values(
        DecodeCase{"minimal", R"({"v":1,"t":"registered"})", nullptr},
        DecodeCase{"spaces_around", " \n{\"v\":1,\"t\":\"x\"}\t ", nullptr},
        DecodeCase{"unknown_type", R"({"v":1,"t":"no_such_type"})", nullptr},
        DecodeCase{"version_two", R"({"v":2,"t":"registered"})", "signal frame unsupported version v=2"},
        DecodeCase{"version_negative", R"({"v":-1,"t":"registered"})", "signal frame unsupported version v=-1"},
        DecodeCase{"no_version", R"({"t":"registered"})", "signal frame decode: missing field v"},
        DecodeCase{"no_type", R"({"v":1})", "signal frame decode: missing field t"},
        DecodeCase{"account_128", R"({"v":1,"t":"x","account":")" + kSignalAcct128 + "\"}", nullptr},
        DecodeCase{"account_129", R"({"v":1,"t":"x","account":")" + kSignalAcct129 + "\"}",
                   "signal frame account too long: 129 > 128"},
        DecodeCase{"account_43_three_byte_chars", R"({"v":1,"t":"x","account":")" + signal_three_byte_chars(43) + "\"}",
                   "signal frame account too long: 129 > 128"},
        DecodeCase{"version_checked_before_account", R"({"v":3,"t":"x","account":")" + kSignalAcct129 + "\"}",
                   "signal frame unsupported version v=3"},
        DecodeCase{"device_id_null", R"({"v":1,"t":"x","device_id":null})",
                   "signal frame decode: device_id must be a string"},
        DecodeCase{"count_negative", R"({"v":1,"t":"x","count":-5})", nullptr},
        DecodeCase{"count_fraction", R"({"v":1,"t":"x","count":1.5})",
                   "signal frame decode: count must be a signed 64-bit integer"},
        DecodeCase{"count_past_int64", R"({"v":1,"t":"x","count":9223372036854775808})",
                   "signal frame decode: count must be a signed 64-bit integer"},
        DecodeCase{"count_int64_max", R"({"v":1,"t":"x","count":9223372036854775807})", nullptr},
        DecodeCase{"unknown_nested_skipped", R"({"v":1,"t":"x","extra":{"a":[1,{"b":null}]}})", nullptr},
        DecodeCase{"second_t", R"({"v":1,"t":"x","t":"y"})", "signal frame decode: duplicate key t"},
        DecodeCase{"device_without_online", R"({"v":1,"t":"x","devices":[{"device_id":"a"}]})",
                   "signal frame decode: missing field online in devices"},
        DecodeCase{"device_unknown_key_skipped", R"({"v":1,"t":"x","devices":[{"device_id":"a","online":true,"z":1}]})",
                   nullptr},
        DecodeCase{"accounts_null", R"({"v":1,"t":"x","accounts":null})",
                   "signal frame decode: accounts must be an array of strings"},
        DecodeCase{"online_not_bool", R"({"v":1,"t":"x","online":1})", "signal frame decode: online must be a boolean"},
        DecodeCase{"not_an_object", R"([1])", "signal frame decode: a frame must be a JSON object"}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// A complete object followed by more text is refused, while the table shows that plain whitespace
// around it is accepted. Only the prefix is compared, since the rest of the message comes from the
// JSON parser.
TEST(SignalFrame, TrailingBytesFailTheRead) {
  auto f = decode_signal_frame(R"({"v":1,"t":"x"} x)");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().text.starts_with("signal frame decode: ")) << f.error().text;
}

TEST(SignalFrame, MinimalFrameHoldsCreationValues) {
  auto f = decode_signal_frame(R"({"v":1,"t":"registered"})");
  ASSERT_TRUE(f.has_value());
  Frame want;
  want.t = "registered";
  // The defaulted == covers all members, so this also shows that those not named in the JSON keep
  // their initial values.
  EXPECT_EQ(*f, want);
  EXPECT_FALSE(f->online_devices.has_value());
  EXPECT_FALSE(f->devices.has_value());
}

TEST(SignalFrame, OptionalListKeepsAbsentApartFromEmpty) {
  auto absent = decode_signal_frame(R"({"v":1,"t":"x","online_devices":null})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->online_devices.has_value());
  auto empty = decode_signal_frame(R"({"v":1,"t":"x","online_devices":[]})");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->online_devices.has_value());
  EXPECT_TRUE(empty->online_devices->empty());
  // Encoding again must keep the empty list; dropping it as `accounts` is dropped would turn "none
  // online" into "not told".
  EXPECT_EQ(encode_signal_frame(*empty).value(), R"({"v":1,"t":"x","online_devices":[]})");
}

struct EncodeCase {
  const char* name;
  Frame frame;
  const char* want;
};

// Lets a table row build its Frame inside an expression. `fill` gets the Frame by reference and
// sets just the members the row needs; `v` keeps its default.
Frame signal_frame_with(auto&& fill) {
  Frame f;
  fill(f);
  return f;
}

class SignalFrameEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(SignalFrameEncode, WritesCompactTableOrder) {
  auto out = encode_signal_frame(GetParam().frame);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(*out, GetParam().want);
  auto back = decode_signal_frame(*out);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  // The round trip can be exact because members left out of the text hold the same values that a
  // new Frame starts with, and because the rows keep `v` at 1, which the decoder demands.
  EXPECT_EQ(*back, GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalFrameEncode,
    ::testing::Values(
        EncodeCase{"send_one_zero_byte", signal_frame_with([](Frame& f) {
                     f.t = "send";
                     f.to = "d";
                     f.payload = "AA==";
                   }),
                   R"({"v":1,"t":"send","to":"d","payload":"AA=="})"},
        EncodeCase{"false_and_zero_left_out", signal_frame_with([](Frame& f) {
                     f.t = "x";
                     // Set to the defaults on purpose: the writer looks at the value and cannot
                     // tell that it was assigned.
                     f.online = false;
                     f.count = 0;
                   }),
                   R"({"v":1,"t":"x"})"},
        EncodeCase{"every_kind_in_order", signal_frame_with([](Frame& f) {
                     f.t = "device_presence";
                     f.device_id = "me";
                     // A negative count is written, since 0 alone is left out.
                     f.count = -3;
                     f.accounts = {"a1", "a2"};
                     f.account = "acc";
                     f.online = true;
                     f.online_devices = std::vector<std::string>{"d1"};
                     // One device on and one off, to show that false stays in the text here
                     // although a top-level false does not.
                     f.devices = std::vector<DeviceState>{{"d1", true}, {"d2", false}};
                     f.status = "s";
                   }),
                   R"({"v":1,"t":"device_presence","device_id":"me","count":-3,"accounts":["a1","a2"],)"
                   R"("account":"acc","online":true,"online_devices":["d1"],)"
                   R"("devices":[{"device_id":"d1","online":true},{"device_id":"d2","online":false}],"status":"s"})"},
        EncodeCase{"escapes", signal_frame_with([](Frame& f) {
                     f.t = "x";
                     // Covers a quote, a backslash and a control byte, which must be escaped, and
                     // a two-byte UTF-8 character, which must pass through unchanged.
                     f.msg = "a\"b\\c\x01\xC3\xA9";
                   }),
                   "{\"v\":1,\"t\":\"x\",\"msg\":\"a\\\"b\\\\c\\u0001\xC3\xA9\"}"}),
    [](const ::testing::TestParamInfo<EncodeCase>& i) { return std::string(i.param.name); });

TEST(SignalFrame, EncodeRefusesTextThatIsNotUtf8) {
  Frame f;
  f.t = "x";
  // The byte 0xFF never occurs in valid UTF-8.
  f.code = "\xFF";
  auto out = encode_signal_frame(f);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().text.starts_with("signal frame encode: ")) << out.error().text;
}

}  // namespace
}  // namespace qv::wires
