#include "core/session/trim_error_code_suffix.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TrimErrorCodeSuffix, CutsOnlyServerCodes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"rate limited [E-5601]", "rate limited"},
      {"[E-5601]", "[E-5601]"},               // eight bytes: no blank, no suffix
      {" [E-5601]", ""},                      // the suffix alone
      {"bad frame [E-3001]", "bad frame [E-3001]"},  // a core code, not a server one
      {"x [E-ABCD]", "x [E-ABCD]"},           // no catalogue row
      {"x [E-560a]", "x [E-560a]"},           // lower-case hex is no suffix
      {"x [E-5601] ", "x [E-5601] "},         // not at the very end
      {"x [E-5601] [E-5603]", "x [E-5601]"},  // only the last one goes
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_error_code_suffix(c.in), c.out);
  }
}

}  // namespace
}  // namespace qv
