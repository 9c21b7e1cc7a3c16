// The enrollment and invite commands' own refusals, and those of the core
// that reach the page through them, on devices with and without an account.
// No offer is started here (that needs sockets: the net tests).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/account_shell.h"

namespace qv::desktop {
namespace enrollment_commands_test_detail {

using Json = nlohmann::json;

const std::string kId(32, 'a');
const std::string kSix = R"(["a","b","c","d","e","f"])";

struct Case {
  const char* command;
  std::string args;
  std::string answer;  // the whole JSON the call is answered or refused with
};

std::string refusal(const char* code, const char* message) {
  return Json{{"code", code}, {"message", message}, {"errorCode", nullptr}}.dump();
}

// The catalogue code is present; its value is the catalogue's business.
std::string with_code(const qv::testing::CommandAnswer& a) {
  auto j = Json::parse(a.json);
  if (j.is_object() && j.contains("errorCode") && j["errorCode"].is_string()) j["errorCode"] = "E-";
  return j.dump();
}

std::string catalogued(const char* code, const char* message) {
  return Json{{"code", code}, {"message", message}, {"errorCode", "E-"}}.dump();
}

void run(qv::testing::AccountShell& s, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(with_code(s.call(c.command, c.args)), c.answer);
  }
}

TEST(EnrollmentCommands, BeforeTheCoreOnlyTheHeldQrAnswersWithoutOne) {
  qv::testing::AccountShell s;
  const std::string no_core = refusal("Internal", "core not initialised (call new_core first)");
  run(s, {
             {"enrollment_offer_qr", "", refusal("InvalidArgument", "no active enrollment offer")},
             {"enrollment_offer_code", "", no_core},
             {"start_enrollment_offer", "", no_core},
             {"start_enroll_discovery", "", no_core},
             {"begin_enrollment_from_code", R"({"numericCode":"12","enrollId":""})", no_core},
             {"approve_joiner", R"({"enrollId":"x","expectedSas":[]})", no_core},
             {"enrollment_invite_info", R"({"enrollId":"x"})", no_core},
             {"cancel_enrollment_join", "", no_core},
         });
}

TEST(EnrollmentCommands, ADeviceWithoutAnAccountOffersNothingAndChecksWhatItJoins) {
  qv::testing::AccountShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  const std::string no_account = refusal("NoAccount", "no account");
  const std::string digits = refusal("InvalidArgument", "numeric_code must be 6 digits");
  const auto code = [](const std::string& c, const std::string& id) {
    return Json{{"numericCode", c}, {"enrollId", id}}.dump();
  };
  run(s, {
             {"start_enrollment_offer", "", no_account},
             {"start_enrollment_offer_ble", "", no_account},
             {"start_discovery", "", no_account},
             {"approve_joiner", R"({"enrollId":")" + kId + R"(","expectedSas":)" + kSix + "}", no_account},
             {"approve_joiner_ble", R"({"enrollId":"zz","expectedSas":[]})", no_account},
             {"begin_enrollment_from_code", code("12345", ""), digits},
             {"begin_enrollment_from_code", code("1234567", ""), digits},
             {"begin_enrollment_from_code", code("12a456", ""), digits},
             {"begin_enrollment_from_code", code("\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", ""), digits},
             {"begin_enrollment_from_code", code("123456", "zz"), refusal("InvalidArgument", "bad enroll_id")},
             {"begin_enrollment_from_code", code("123456", kId + "a"), refusal("InvalidArgument", "bad enroll_id")},
             // Well formed, but discovery heard no offer (capitals pass the form).
             {"begin_enrollment_from_code", code("123456", ""),
              catalogued("InvalidArgument", "no enrollment offer matches that code (is the other device showing one?)")},
             {"begin_enrollment_from_code", code("123456", std::string(32, 'A')),
              catalogued("InvalidArgument", "no enrollment offer matches that code (is the other device showing one?)")},
             {"begin_enrollment_from_qr", R"({"qrUri":"https://example.com/"})", catalogued("InvalidArgument", "enroll QR: bad scheme")},
             {"cancel_enrollment_join", "", "null"},
             {"enrollment_invite_info", R"({"enrollId":")" + kId + "\"}", "null"},
             {"decline_enrollment_invite", R"({"enrollId":")" + kId + "\"}",
              catalogued("InvalidArgument", "no pending invite for enroll_id")},
             {"accept_enrollment_invite", R"({"enrollId":")" + kId + "\"}",
              catalogued("InvalidArgument", "no pending invite for enroll_id")},
         });
  // A missing argument is the framework's refusal, before any check.
  EXPECT_FALSE(s.call("begin_enrollment_from_code", R"({"numericCode":"123456"})").ok);
}

TEST(EnrollmentCommands, ADeviceOfAnAccountJoinsNothingAndApprovesOnlySixWordsOfItsOwnOffer) {
  qv::testing::AccountShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  ASSERT_EQ(s.call("create_account", R"({"displayName":"Desk"})").json, "null");
  const std::string enrolled = refusal("AccountExists", "already enrolled");
  const auto approve = [](const std::string& id, const std::string& words) {
    return R"({"enrollId":")" + id + R"(","expectedSas":)" + words + "}";
  };
  run(s, {
             {"begin_enrollment_from_code", R"({"numericCode":"1","enrollId":"zz"})", enrolled},
             {"begin_enrollment_from_qr", R"({"qrUri":"x"})", enrolled},
             {"begin_enrollment_over_ble", R"({"deviceId":"d"})", enrolled},
             {"begin_enrollment_over_ble_qr", R"({"deviceId":"d","qrUri":"x"})", enrolled},
             {"approve_joiner", approve("zz", kSix), refusal("InvalidArgument", "bad enroll_id")},
             {"approve_joiner", approve(kId, R"(["a","b","c","d","e"])"), refusal("InvalidArgument", "SAS must be 6 words")},
             {"approve_joiner", approve(kId, R"(["a","b","c","d","e","f","g"])"),
              refusal("InvalidArgument", "SAS must be 6 words")},
             {"approve_joiner", approve(kId, kSix), catalogued("InvalidArgument", "no active enrollment offer")},
             {"approve_joiner_ble", approve(kId, kSix), catalogued("InvalidArgument", "no active BLE enrollment offer")},
             {"enrollment_offer_code", "", catalogued("InvalidArgument", "no active enrollment offer")},
             {"enrollment_offer_ble_qr", "", catalogued("InvalidArgument", "no active BLE enrollment offer")},
             {"invite_device_to_account", R"({"deviceKey":"anything"})",
              catalogued("InvalidArgument", "no armed enrollment offer; call start_enrollment_offer_ble first")},
             {"accept_enrollment_invite", R"({"enrollId":")" + kId + "\"}",
              catalogued("AccountExists", "an account is already provisioned on this device")},
             {"stop_enrollment_offer", "", "null"},
             {"stop_enrollment_offer", "", "null"},
             {"stop_enrollment_offer_ble", "", "null"},
         });
}

}  // namespace enrollment_commands_test_detail
}  // namespace qv::desktop
