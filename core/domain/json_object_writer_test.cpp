#include "core/domain/json_object_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

using namespace std::string_literals;

TEST(JsonString, EscapesLikeNlohmannDump) {
  std::vector<std::string> cases = {"", "plain", "q\"uote", "back\\slash", "/", "\b\f\n\r\t", "\x7f",
                                    "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "a\0b"s};
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string(1, static_cast<char>(c)));
  for (const auto& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, nlohmann::json(s).dump());
  }
}

TEST(JsonString, ReplacesIllFormedUtf8) {
  std::string out;
  append_json_string(out, "a\xFF\"b\xE2\x82");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\\\"b\xEF\xBF\xBD\"");
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(JsonObjectWriter, WritesMembersInOrderWithNesting) {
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
  for (auto st : {w.string_member("a", "b"), w.null_member("a"), w.open_object_member("a"), w.close_object()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), QvError(ErrorKind::Internal, "json object writer: object already closed"));
  }
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace qv
