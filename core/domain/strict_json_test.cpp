/*
 * Runs the two strict readers against nlohmann's own parse and against each other. Accepted texts
 * must give the same tree as `json::parse`; refused ones must carry a recognisable part of the
 * error. For the element-by-element reader, a collector gathers what was handed out, and the
 * remaining tree is compared separately. Its faults must match the whole parse word for word.
 */
#include "core/domain/strict_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

using nlohmann::json;

// `nested(3)` is "[[[]]]": the argument is the exact nesting depth, so 128 sits on the default
// limit and 129 just over it.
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
  // In the second case a nested object opens and closes between the two `a` keys, so the outer
  // object's keys must still be known afterwards.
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

namespace qv::detail_strict_json_test {

using nlohmann::json;

// `each` captures `this`, so a copied or moved Handed would still append to the first object's
// `elements`. Use it where it was declared.
struct Handed {
  std::vector<json> elements;
  std::function<void(json&&)> each = [this](json&& v) { elements.push_back(std::move(v)); };
};

TEST(StrictJsonEach, HandsOutTheSlotsElementsAndKeepsTheRest) {
  struct Case {
    std::string text;
    StrictJsonArraySlot slot;
    std::string handed;  // the elements, as one array
    std::string kept;
  };
  // A top-level object is matched by `key`, a top-level array by `position`; the other half is
  // ignored, which is why {"items", 0} picks the first value of [[1,2]].
  const Case cases[] = {
      {R"({"a":1,"items":[1,{"b":[2]},[3],"x",null],"z":{"items":[4]}})", {"items", 0},
       R"([1,{"b":[2]},[3],"x",null])", R"({"a":1,"items":[],"z":{"items":[4]}})"},
      {R"([5,[{"k":1},[]],[6]])", {"", 1}, R"([{"k":1},[]])", R"([5,[],[6]])"},
      {R"({"items":[]})", {"items", 0}, "[]", R"({"items":[]})"},
      // Not at the slot: only the top level is looked at, and only an array.
      {R"({"other":[1],"x":{"items":[2]}})", {"items", 0}, "[]", R"({"other":[1],"x":{"items":[2]}})"},
      {R"({"items":{"a":[1]}})", {"items", 0}, "[]", R"({"items":{"a":[1]}})"},
      {R"([[1],[2]])", {"", 2}, "[]", R"([[1],[2]])"},
      {R"([[1,2]])", {"items", 0}, "[1,2]", R"([[]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Handed h;
    auto kept = parse_strict_json_each(c.text, c.slot, h.each);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(*kept, json::parse(c.kept));
    EXPECT_EQ(json(h.elements), json::parse(c.handed));
  }
}

TEST(StrictJsonEach, RefusesWhatTheWholeParseRefusesWithTheSameText) {
  auto items = [](const std::string& inside) { return R"({"a":[],"items":[)" + inside + "]}"; };
  struct Case {
    std::string text;
    std::string error_part;
  };
  // The repeated `items` is caught because the first array stays in the tree, emptied, after its
  // element was handed out.
  const Case cases[] = {
      {items(R"({"a":1},{"b":1,"b":2})"), "duplicate key b"},
      {R"({"items":[1],"items":[2]})", "duplicate key items"},
      // The slot's array is two levels down: 126 more is the limit.
      {items(nested(127)), "nesting deeper than 128 levels"},
      {items("1,") , "parse error"},
      {items("1") + " x", "parse error"},
      {items(R"("\xff")"), "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Handed h;
    auto each = parse_strict_json_each(c.text, {"items", 0}, h.each);
    auto whole = parse_strict_json(c.text);
    ASSERT_FALSE(whole.has_value());
    ASSERT_FALSE(each.has_value());
    // Both readers end in `run_strict_parse` once a text is faulty, so even the position in a
    // syntax error agrees.
    EXPECT_EQ(each.error(), whole.error());
    EXPECT_NE(each.error().find(c.error_part), std::string::npos) << each.error();
  }
  // Shared by both calls, so its elements add up; only acceptance is checked.
  Handed h;
  EXPECT_TRUE(parse_strict_json_each(items(nested(126)), {"items", 0}, h.each).has_value());
  EXPECT_TRUE(parse_strict_json_each(items(R"({"a":1},{"a":2})"), {"items", 0}, h.each).has_value());
}

}  // namespace qv::detail_strict_json_test
