#include "core/domain/json_fast_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/json_event_log.h"

namespace qv::json_fast_scan {
namespace {

using namespace std::string_literals;

// What the quick pass saw of `text`, or nothing when it left the text to the
// library.
std::optional<std::vector<std::string>> quick_events(std::string_view text) {
  testing::JsonEventLog log;
  if (!scan(text, log)) return std::nullopt;
  return log.events;
}

TEST(JsonFastScan, SettlesWellFormedTextsWithTheLibrarysEvents) {
  const std::string long_run(256 * 1024, 'c');
  const std::string texts[] = {
      "null",
      " \t\r\n{} \n",
      "[]",
      R"({"a":[1,-2,0,-0,{"b":null}],"c":{"d":[true,false]},"a":"again"})",
      R"([1.5,-2e-3,1E+2,0.0,1e308,-0.5e-10])",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u00E9\u20ac\uD83D\uDE00"])",
      "[\"abcdefg\xC3\xA9\",\"abcdef\xE2\x82\xAC\",\"abcde\xF0\x9F\x98\x80xyz\",\"\x7F\"]",
      R"({"device_cert":")" + long_run + R"(","session_id":"aaaa"})",
      R"({"k)" + long_run + R"(\n":")" + long_run + R"(\u00e9"})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.substr(0, 80));
    const auto library = testing::library_json_events(t);
    ASSERT_TRUE(library.has_value());
    EXPECT_EQ(quick_events(t), library);
  }
}

// Every byte that ends a plain run, at every place in and around a block of
// eight: the quick pass reads what the library reads, or leaves the text to it.
TEST(JsonFastScan, ReadsWhatEndsARunWhereverItFallsInTheBlock) {
  struct Stop {
    std::string bytes;
    bool well_formed;
  };
  const Stop stops[] = {
      {R"(\")", true},       {R"(\\)", true},         {R"(\u00e9)", true},  {R"(\uD83D\uDE00)", true},
      {"\xC3\xA9", true},    {"\xF0\x9F\x98\x80", true}, {"\x7F", true},     {"\x01", false},
      {"\xFF", false},       {"\xC3", false},         {R"(\x)", false},     {R"(\uDC00)", false},
  };
  for (const auto& stop : stops) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string text = "[\"" + std::string(before, 'x') + stop.bytes + std::string(17 - before, 'y') + "\"]";
      SCOPED_TRACE(::testing::PrintToString(text));
      const auto library = testing::library_json_events(text);
      ASSERT_EQ(library.has_value(), stop.well_formed);
      EXPECT_EQ(quick_events(text), library);
    }
  }
}

// Texts the library refuses or reads by a rule of its own are never settled
// here, so the library's answer stands.
TEST(JsonFastScan, LeavesEveryOtherTextToTheLibrary) {
  const std::string texts[] = {
      "",          "{",        "[1,]",          "[1 2]",      "{\"a\" 1}", "{a:1}",     "01",  "-",
      "1.",        "1e+",      "1e400",         "-1e400",     "truex",     "nul",       "{} x", "\"abc",
      "\xEF\xBB\xBF{}",        "\"a\0b\""s,     "[1]\0"s,     "/* c */ 1", "[\"\\uD800\\u0041\"]",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_EQ(quick_events(t), std::nullopt);
  }
}

// A handler that refuses an event stops the pass.
TEST(JsonFastScan, StopsWhenTheHandlerRefuses) {
  struct RefusesKeys : testing::JsonEventLog {
    bool key(std::string&) { return false; }
  } handler;
  EXPECT_FALSE(scan(R"({"a":1})", handler));
  EXPECT_TRUE(scan(R"([1])", handler));
}

}  // namespace
}  // namespace qv::json_fast_scan
