#include "core/domain/strict_json.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, ReadsValuesAsNlohmannDoes) {
  const char* texts[] = {"null", " 5 ", "-7", "1.5", R"("a\u00e9")", R"({"b":[1,{"c":true}],"a":{}})",
                         "18446744073709551615"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto v = parse_strict_json(t);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, json::parse(t));
  }
}

TEST(StrictJson, Refusals) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key a"},
      {R"({"x":{"a":1,"b":{},"a":[]}})", "duplicate key a"},
      {nested(129), "nesting deeper than 128 levels"},
      {"[1] x", "parse error"},
      {"[1,]", "parse error"},
      {"", "parse error"},
      {"\"\xff\"", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = parse_strict_json(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << v.error();
  }
  EXPECT_TRUE(parse_strict_json(nested(128)).has_value());
  EXPECT_TRUE(parse_strict_json(R"([{"a":1},{"a":2}])").has_value());  // same key in sibling objects
}

}  // namespace
}  // namespace qv
