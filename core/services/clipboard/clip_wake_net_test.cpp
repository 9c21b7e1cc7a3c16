// A clip that a device of the account did not get over the LAN asks the
// account server, once, to wake the account's devices; the request is signed
// by the publishing device and names only its kind.
#include <gtest/gtest.h>

#include "core/session/clipboard/clip_session.h"
#include "core/session/presence/presence_net_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv::clipboard {
namespace {

using session::presence_testing::device_of;

class ClipWakeNet : public session::presence_testing::PresenceNetFixture {
 protected:
  std::size_t wakes() {
    auto listed = server_->get_json("/_test/offers");
    return listed ? listed->value("wakes", nlohmann::json::array()).size() : 0;
  }
};

TEST_F(ClipWakeNet, ASiblingThatMissedTheClipIsWokenThroughTheServerOnce) {
  ASSERT_TRUE(set_clipboard_enabled(*a_, true));
  qv::testing::LogCapture logs;
  // B shows no LAN address to A: the clip reaches nobody over the LAN.
  auto report = publish_text_clip(*a_, "copied on a");
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->sent, 0u);
  ASSERT_TRUE(qv::testing::eventually([&] { return wakes() == 1; }));
  const auto wake = server_->get_json("/_test/offers")->at("wakes").at(0);
  EXPECT_EQ(wake.value("kind", ""), "clipboard");
  EXPECT_EQ(wake.value("device", ""), device_of(*a_));
  EXPECT_EQ(logs.count("a same-account device missed the clip over LAN — asking the server to wake it"), 1u);
  const auto lines = server_->request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /api/v1/push/wake"), 1);
}

}  // namespace
}  // namespace qv::clipboard
