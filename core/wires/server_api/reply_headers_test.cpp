/*
 * Runs tables of header texts through two parsers, one for a waiting time in seconds and one for a
 * date turned into Unix seconds. Each row pairs a text with the wanted number, or with nullopt
 * where the text must be refused. The parsers are called directly, so the rows share no state and
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include "core/wires/server_api/http_date.h"
#include "core/wires/server_api/retry_after.h"

namespace qv::wires {
namespace {

// Too long and too large differ: 90000 and 4294967295 fit 32 bits and are cut to 86400, while
// 4294967296 is one past the limit and gives nullopt.
TEST(RetryAfter, ReadsSecondsOnly) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint32_t> secs;
  };
  const Case cases[] = {
      {"120", 120},
      {"  120  ", 120},
      {"\t7\t", 7},
      {"+5", 5},
      {"0", 0},
      {"86400", 86400},
      {"90000", 86400},
      {"4294967295", 86400},
      {"4294967296", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"12\x7f", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    EXPECT_EQ(parse_retry_after(c.value), c.secs);
  }
}

// Fields are added up as numbers: 23:59:60 on 31 December gives the same second as midnight on 1
// January, and hour -1 gives 3600 less than midnight. Text after the seconds does not change the
// result, but a non-ASCII byte there still refuses the value.
TEST(HttpDate, ReadsTheServerClock) {
  struct Case {
    std::string_view value;
    std::optional<std::int64_t> secs;
  };
  const Case cases[] = {
      {"Mon, 01 Jan 2024 00:00:00 GMT", 1'704'067'200},
      {"Mon, 01 Jan 2024 00:00:00", 1'704'067'200},          // no zone
      {"whatever 01 Jan 2024 00:00:00 GMT", 1'704'067'200},  // any weekday text
      {"Mon,   01\tJan  2024   00:00:00   GMT extra", 1'704'067'200},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Thu, 29 Feb 2024 12:34:56 GMT", 1'709'210'096},
      {"Sat, 01 Mar 2000 00:00:00 GMT", 951'868'800},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777},
      {"Sun, 31 Dec 2023 23:59:60 GMT", 1'704'067'200},  // a leap second
      {"Mon, +1 Jan 2024 00:00:00 GMT", 1'704'067'200},
      {"Mon, 01 Jan 2024 00:00:00:99 GMT", 1'704'067'200},
      {"Mon, 01 JAN 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 00 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 32 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 24:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 00:60:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 00:00:61 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 00:00 GMT", std::nullopt},
      {"Mon, -1 Jan 2024 00:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024", std::nullopt},
      {"Mon, 01 Jan 2024 00:00:00 G\xc3\xa9", std::nullopt},
      {"Mon, 01 Jan 9223372036854775807 00:00:00 GMT", std::nullopt},  // seconds overflow
      {"Mon, 01 Jan -9223372036854775808 00:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 -9223372036854775808:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 -1:00:00 GMT", 1'704'063'600},  // only upper bounds are checked
      {"Mon, 01 Jan -1 00:00:00 GMT", -62'198'755'200},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_http_date_secs(c.value), c.secs);
  }
}

}  // namespace
}  // namespace qv::wires
