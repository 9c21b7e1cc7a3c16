/*
 * Checks the writer by comparing whole output strings, which covers commas, order and nesting at
 * once, and checks string escaping against nlohmann's own dump. The refusal tests also compare the
 * text left after failed calls, to show that nothing was appended. The calls in a test build on
 * each other, since what the writer accepts depends on the containers opened before.
 */
#include "core/domain/json_object_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

using namespace std::string_literals;

TEST(JsonString, EscapesLikeNlohmannDump) {
  // The s suffix on the last entry keeps the bytes after the NUL; a plain literal would be cut to
  // "a" when converted to a string.
  std::vector<std::string> cases = {"", "plain", "q\"uote", "back\\slash", "/", "\b\f\n\r\t", "\x7f",
                                    "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "a\0b"s};
  // Building from a length and a character makes c = 0 a one-byte string instead of an empty one.
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string(1, static_cast<char>(c)));
  for (const auto& s : cases) {
    SCOPED_TRACE(::testing::PrintToString(s));
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, nlohmann::json(s).dump());
  }
}

TEST(JsonString, ReplacesIllFormedUtf8) {
  std::string out;
  // The lone 0xFF becomes one U+FFFD and the quotation mark after it is still escaped. The cut
  // sequence E2 82 at the end also becomes a single U+FFFD, not one for each byte.
  append_json_string(out, "a\xFF\"b\xE2\x82");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\\\"b\xEF\xBF\xBD\"");
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(JsonObjectWriter, WritesMembersInOrderWithNesting) {
  // Text already in the buffer must survive, since the writer only appends.
  std::string out = "prefix:";
  JsonObjectWriter w(out);
  ASSERT_TRUE(w.string_member("a", "1"));
  ASSERT_TRUE(w.open_object_member("b"));
  ASSERT_TRUE(w.open_object_member("empty"));
  ASSERT_TRUE(w.close_object());
  ASSERT_TRUE(w.null_member("c"));
  ASSERT_TRUE(w.string_member("d\n", "x"));
  ASSERT_TRUE(w.close_object());
  ASSERT_TRUE(w.null_member("e"));
  EXPECT_FALSE(w.closed());
  ASSERT_TRUE(w.close_object());
  EXPECT_TRUE(w.closed());
  EXPECT_EQ(out, R"(prefix:{"a":"1","b":{"empty":{},"c":null,"d\n":"x"},"e":null})");

  std::string empty;
  JsonObjectWriter e(empty);
  ASSERT_TRUE(e.close_object());
  EXPECT_EQ(empty, "{}");
}

TEST(JsonObjectWriter, RefusesToWriteOnceClosed) {
  std::string out;
  JsonObjectWriter w(out);
  ASSERT_TRUE(w.close_object());
  // The list makes all four calls, from left to right, before the loop body first runs. A second
  // close is refused just as a write is.
  for (auto st : {w.string_member("a", "b"), w.null_member("a"), w.open_object_member("a"), w.close_object()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), QvError(ErrorKind::Internal, "json object writer: object already closed"));
  }
  EXPECT_EQ(out, "{}");
}


TEST(JsonObjectWriter, WritesNumbersBooleansAndArrays) {
  std::string out;
  JsonObjectWriter w(out);
  // The extreme values show that each type keeps its own formatting: UINT64_MAX treated as signed
  // would print -1.
  ASSERT_TRUE(w.u64_member("max", UINT64_MAX));
  ASSERT_TRUE(w.i64_member("neg", INT64_MIN));
  ASSERT_TRUE(w.bool_member("t", true));
  ASSERT_TRUE(w.opt_string_member("none", std::nullopt));
  ASSERT_TRUE(w.open_array_member("list"));
  ASSERT_TRUE(w.string_element("a"));
  ASSERT_TRUE(w.u64_element(0));
  ASSERT_TRUE(w.open_object_element());
  ASSERT_TRUE(w.close_object());
  ASSERT_TRUE(w.open_array_element());
  ASSERT_TRUE(w.close_array());
  ASSERT_TRUE(w.close_array());
  ASSERT_TRUE(w.open_array_member("empty"));
  ASSERT_TRUE(w.close_array());
  ASSERT_TRUE(w.close_object());
  EXPECT_EQ(out, R"({"max":18446744073709551615,"neg":-9223372036854775808,"t":true,"none":null,)"
                 R"("list":["a",0,{},[]],"empty":[]})");

  std::string top;
  auto a = JsonObjectWriter::array(top);
  ASSERT_TRUE(a.raw_element(R"({"x":1})"));
  ASSERT_TRUE(a.close_array());
  EXPECT_EQ(top, R"([{"x":1}])");
}

TEST(JsonObjectWriter, RefusesMembersInArraysAndElementsInObjects) {
  std::string out;
  JsonObjectWriter w(out);
  auto st = w.string_element("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json object writer: not inside an array");
  ASSERT_TRUE(w.open_array_member("a"));
  EXPECT_FALSE(w.null_member("b"));
  // The innermost container is an array, so this close is refused and leaves it open, which is why
  // close_array still succeeds next.
  EXPECT_FALSE(w.close_object());
  ASSERT_TRUE(w.close_array());
  ASSERT_TRUE(w.close_object());
  // The first failure is kept.
  ASSERT_FALSE(w.status());
  EXPECT_EQ(w.status().error().text, "json object writer: not inside an array");
  EXPECT_EQ(out, R"({"a":[]})");
}

}  // namespace
}  // namespace qv
