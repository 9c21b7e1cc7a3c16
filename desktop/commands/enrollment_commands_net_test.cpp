// Adding a device between two desktop shells of this process, as their pages
// drive it: the device of the account shows an offer, the other joins by the
// six digits it heard announced, or by the offer's URL; both pages show the
// same six words and the approval of those words makes the second a device
// of the first one's account.
#include <algorithm>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/core_session.h"
#include "core/session/enroll/session_enroll_state.h"
#include "desktop/commands/command_context.h"
#include "testing/account_shell.h"
#include "testing/eventually.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace enrollment_commands_net_test_detail {

using Json = nlohmann::json;
using qv::testing::eventually;

// A beacon port no other file's tests use; this file's tests may run at once
// and hear each other's offers, so each counts only its own. The offer's
// listener takes any free port.
constexpr std::uint16_t kBeaconPort = 53397;

struct Page {
  qv::testing::AccountShell s;
  std::shared_ptr<session::CoreSession> core;

  void open() {
    ASSERT_EQ(s.call("new_core").json, "null");
    auto c = current_core(s.shell());
    ASSERT_TRUE(c.has_value());
    core = *c;
    core->enroll_state().ports.listener = 0;
    core->enroll_state().ports.beacon = kBeaconPort;
  }
  qv::testing::RecordingAppHandle& app() {
    return *std::static_pointer_cast<qv::testing::RecordingAppHandle>(s.shell().app());
  }
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& [n, payload] : app().events())
      if (n == name) out.push_back(Json::parse(payload));
    return out;
  }
  std::string text(const char* command, const std::string& args = "") {
    auto a = s.call(command, args);
    EXPECT_TRUE(a.ok) << command << ": " << a.json;
    return a.ok ? Json::parse(a.json).get<std::string>() : std::string();
  }
};

class EnrollmentCommandsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    x.open();
    y.open();
    ASSERT_EQ(x.s.call("create_account", R"({"displayName":"Desk"})").json, "null");
  }

  // Both pages show one set of six words; the first page approves them and
  // both hear the join completed, the second now of the first's account.
  void approve_and_check(const std::string& id) {
    ASSERT_TRUE(eventually([&] { return !x.events("onSasReady").empty() && !y.events("onSasReady").empty(); }));
    const Json words = x.events("onSasReady")[0].at("sas");
    EXPECT_EQ(words.size(), 6u);
    EXPECT_EQ(y.events("onSasReady")[0].at("sas"), words);
    EXPECT_EQ(y.events("onSasReady")[0].at("enrollId"), id);
    ASSERT_EQ(x.s.call("approve_joiner", Json{{"enrollId", id}, {"expectedSas", words}}.dump()).json, "null");
    ASSERT_TRUE(eventually([&] {
      return !x.events("onEnrollmentCompleted").empty() && !y.events("onEnrollmentCompleted").empty();
    })) << y.app().events().back().second;
    EXPECT_TRUE(y.events("onEnrollmentFailed").empty());
    EXPECT_EQ(y.text("get_account_id"), x.text("get_account_id"));
    EXPECT_NE(y.text("get_device_id"), x.text("get_device_id"));
  }

  Page x;
  Page y;
};

TEST_F(EnrollmentCommandsNet, TheSixDigitsHeardAnnouncedJoinTheOfferingDevicesAccount) {
  ASSERT_EQ(y.s.call("start_enroll_discovery").json, "null");
  const std::string id = x.text("start_enrollment_offer");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string code = x.text("enrollment_offer_code");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(x.text("enrollment_offer_qr").starts_with("qv-enroll://v1/"));
  // Capitals are the offer's id in another form, which it does not take.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto wrong = x.s.call("approve_joiner", Json{{"enrollId", upper}, {"expectedSas", {"a", "b", "c", "d", "e", "f"}}}.dump());
  EXPECT_EQ(Json::parse(wrong.json).at("message"), "enroll_id does not match offer");

  const auto heard_of_this_offer = [&] {
    const auto seen = y.events("onEnrollOfferSeen");
    return std::count_if(seen.begin(), seen.end(), [&](const Json& e) { return e.at("enrollId") == id; });
  };
  ASSERT_TRUE(eventually([&] { return heard_of_this_offer() > 0; }));
  EXPECT_EQ(y.text("begin_enrollment_from_code", Json{{"numericCode", code}, {"enrollId", ""}}.dump()), id);
  approve_and_check(id);
  // The beacon repeats; the page heard of the offer once.
  EXPECT_EQ(heard_of_this_offer(), 1);
}

TEST_F(EnrollmentCommandsNet, TheOffersUrlJoinsLikewiseAndABleOfferSharesTheLiveOne) {
  const std::string id = x.text("start_enrollment_offer");
  const std::string url = x.text("enrollment_offer_qr");
  // A BLE offer started while the LAN one is live is that offer; stopping it
  // leaves the LAN offer running.
  EXPECT_EQ(x.text("start_enrollment_offer_ble"), url);
  EXPECT_EQ(x.text("enrollment_offer_ble_qr"), url);
  ASSERT_EQ(x.s.call("stop_enrollment_offer_ble").json, "null");
  EXPECT_EQ(x.text("enrollment_offer_code").size(), 6u);

  EXPECT_EQ(y.text("begin_enrollment_from_qr", Json{{"qrUri", url}}.dump()), id);
  approve_and_check(id);

  ASSERT_EQ(x.s.call("stop_enrollment_offer").json, "null");
  EXPECT_EQ(Json::parse(x.s.call("enrollment_offer_qr").json).at("message"), "no active enrollment offer");
  EXPECT_FALSE(x.s.call("enrollment_offer_code").ok);
}

}  // namespace enrollment_commands_net_test_detail
}  // namespace qv::desktop
