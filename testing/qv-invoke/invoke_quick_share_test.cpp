// The quick-share commands through the built qv-invoke: the refusals each
// answers before any radio or network work, and the two teardown commands
// with nothing armed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_quick_share_test {

nlohmann::json answer_of(const std::vector<std::string>& lines) { return nlohmann::json::parse(lines.back()); }

TEST(InvokeQuickShare, CommandsRefuseBadInputBeforeAnyRadioWork) {
  TempDir home;
  auto made = run_command_with_timeout(
      {sibling_program("qv-fixture"), "provision", (home.path() / "com.quorvane.app").string(), "Alpha"}, {}, 60'000);
  ASSERT_TRUE(made.exited_ok()) << made.err;
  InvokeProcess p(home.path());
  int id = 1;
  // Numbers the requests from 1 upwards, so every call in this test has its own id and its answer
  // cannot be mistaken for an earlier one.
  auto call = [&](std::string_view command, std::string args) { return answer_of(p.call(id++, std::string(command), args)); };
  EXPECT_EQ(call("quick_share_show", "{}")["err"]["message"], "core not initialised (call new_core first)");
  ASSERT_EQ(call("new_core", "{}")["ok"], nullptr);
  ASSERT_EQ(call("register_nearby_listeners", "{}")["ok"], nullptr);

  // One digit short, one too many, six characters with a space among them, and twelve bytes of
  // which none is ASCII. All four get the same refusal, so the check is about ASCII digits and not
  // just length.
  for (const char* code : {"12345", "1234567", "123 45", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"}) {
    auto r = call("quick_share_begin_from_code", nlohmann::json{{"code", code}}.dump());
    EXPECT_EQ(r["err"]["code"], "InvalidArgument") << code;
    EXPECT_EQ(r["err"]["message"], "quick-share code must be 6 digits") << code;
  }
  // The number of words is checked before the state: five words are refused for their count
  // although no window is armed, and six get as far as the missing window.
  auto five = call("quick_share_confirm_sas", R"({"expectedSas":["a","b","c","d","e"]})");
  EXPECT_EQ(five["err"]["message"], "quick-share SAS: expected 6 words, got 5");
  auto idle = call("quick_share_confirm_sas", R"({"expectedSas":["a","b","c","d","e","f"]})");
  EXPECT_EQ(idle["err"]["code"], "Protocol");
  EXPECT_EQ(idle["err"]["message"], "quick-share SAS: no armed window is waiting for a confirm");

  // The prefix is 21 bytes long, so 1004 fillers make 1025, one byte over the limit of 1024.
  const std::string big = "qv-nearby://v1/quick?" + std::string(1025 - 21, 'x');
  auto over = call("quick_share_begin_from_scan", nlohmann::json{{"payload", big}}.dump());
  EXPECT_EQ(over["err"]["message"], "quick-share QR: payload is over 1024 bytes (1025)");
  // Five addresses, one more than the limit.
  auto many = call("quick_share_begin_from_scan",
                   nlohmann::json{{"payload", "qv-nearby://v1/quick?m=send&a=1&a=2&a=3&a=4&a=5"}}.dump());
  EXPECT_EQ(many["err"]["message"], "quick-share QR: more than 4 addresses");

  EXPECT_EQ(call("quick_share_cancel", "{}")["ok"], nullptr);
  EXPECT_EQ(call("end_quick_share", "{}")["ok"], nullptr);
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace detail_invoke_quick_share_test
}  // namespace qv::testing
