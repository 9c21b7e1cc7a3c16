#include "core/transports/ble/line_family.h"

#include <gtest/gtest.h>

namespace qv::ble {
namespace {

TEST(BleLineFamily, DecidedFromTheTypeAlone) {
  struct Case {
    const char* line;
    LineFamily family;
  };
  const Case cases[] = {
      {R"({"type":"nearby-pair-hello","v":1,"x":{"type":"enroll-hello"}})", LineFamily::Pairing},
      {R"({"v":1,"type":"quick-code-req","code":"123456"})", LineFamily::QuickCode},
      {R"({"type":"enroll-invite","id":"x"})", LineFamily::Enroll},
      {R"({"type":"session-hello","sessionId":"00"})", LineFamily::Control},
      {R"(["nearby-pair-hello"])", LineFamily::Pairing},
      // Only the first element may be there, and the Enroll test needs an object.
      {R"(["nearby-pair-hello",1])", LineFamily::Control},
      {R"(["enroll-hello"])", LineFamily::Control},
      // A type written with an escape is not borrowed, so not Pairing.
      {R"({"type":"nearby\u002dpair-hello"})", LineFamily::Control},
      // Two "type" keys: a read error for the borrowed test.
      {R"({"type":"nearby-pair-hello","type":"nearby-pair-hello"})", LineFamily::Control},
      {R"({"type":"enroll-"})", LineFamily::Enroll},
      {R"({"type":"enroll"})", LineFamily::Control},
      {R"({"type":"nearby-pair-"})", LineFamily::Pairing},
      {R"({"type":"nearby-pair"})", LineFamily::Control},
      {R"({"type":"quick-code-"})", LineFamily::QuickCode},
      {R"({"type":null})", LineFamily::Control},
      {R"({"type":7})", LineFamily::Control},
      {R"({"type":"nearby-pair-hello")", LineFamily::Control},
      {"not json", LineFamily::Control},
      {"", LineFamily::Control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line_family_name(classify_ble_line(c.line)), line_family_name(c.family));
  }
}

}  // namespace
}  // namespace qv::ble
