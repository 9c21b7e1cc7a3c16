// The handle and recovery commands against the test account server, as the
// account screens drive them: addresses added, made primary and removed by
// their mailed codes; the recovery phrase revealed and confirmed, the account
// recovered onto a fresh device, and a handle reset into a new account. None
// of the phrase, the one-time codes or the reset code reaches a log line, a
// journal, the introspection snapshot or an error text.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"
#include "testing/log_capture.h"

namespace qv::desktop {
namespace handle_and_recovery_commands_net_test_detail {

using Json = nlohmann::json;

// A device whose page opened the core, pointed at the test server.
struct ServerPage {
  qv::testing::AccountShell s;
  std::shared_ptr<session::CoreSession> core;

  void open(const qv::testing::TestAccountServer& server) {
    ASSERT_EQ(s.call("new_core").json, "null");
    core = *current_core(s.shell());
    core->signal_url_slot().with([&](auto& u) { u = server.base_url(); });
  }
  std::string call_ok(const char* command, const Json& args = Json::object()) {
    auto a = s.call(command, args.dump());
    EXPECT_TRUE(a.ok) << command << ": " << a.json;
    return a.json;
  }
  Json info(const char* command, const Json& args) { return Json::parse(call_ok(command, args)); }
  std::string text(const char* command, const Json& args = Json::object()) {
    return Json::parse(call_ok(command, args)).get<std::string>();
  }
};

class HandleAndRecoveryCommandsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    x.open(*server);
    ASSERT_EQ(x.s.call("create_account", R"({"displayName":"Anna"})").json, "null");
    auto registered = accounts::register_device_on_server(*x.core);
    ASSERT_TRUE(registered.has_value()) << registered.error().text;
  }

  // The address proved by its mailed code; the link as the answer gives it.
  Json claim(const std::string& email) {
    EXPECT_EQ(x.call_ok("request_handle_otp", {{"email", email}}), "null");
    return x.info("verify_handle_otp", {{"email", email}, {"code", server->otp_of(email)}});
  }

  std::unique_ptr<qv::testing::TestAccountServer> server;
  ServerPage x;
};

TEST_F(HandleAndRecoveryCommandsNet, HandlesAreAddedOnceMadePrimaryAndRemovedByTheirMailedCodes) {
  const std::string a = "a@example.test";
  const std::string b = "b@example.test";
  EXPECT_EQ(claim(a).at("handles"), Json::array({a}));
  // Proving a listed address again adds no second copy.
  EXPECT_EQ(claim(a).at("handles"), Json::array({a}));
  EXPECT_EQ(claim(b).at("handles"), Json::array({a, b}));
  const std::string account = x.core->identity().current_account_id()->text();
  EXPECT_EQ(x.text("resolve_handle", {{"email", b}}), account);

  ASSERT_EQ(x.call_ok("request_change_primary_otp", {{"email", b}}), "null");
  auto primary = x.info("set_primary_handle", {{"email", b}, {"code", server->otp_of(b)}});
  EXPECT_EQ(primary.at("primary"), b);
  // A wrong code changes nothing, here or on the server.
  ASSERT_EQ(x.call_ok("request_remove_handle_otp", {{"email", b}}), "null");
  const std::string code = server->otp_of(b);
  auto wrong = x.s.call("remove_handle", Json{{"email", b}, {"code", code == "000000" ? "000001" : "000000"}}.dump());
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(x.text("resolve_handle", {{"email", b}}), account);
  // Removing the primary makes the first remaining handle primary.
  auto removed = x.info("remove_handle", {{"email", b}, {"code", code}});
  EXPECT_EQ(removed.at("handles"), Json::array({a}));
  EXPECT_EQ(removed.at("primary"), a);
  ASSERT_EQ(x.call_ok("request_remove_handle_otp", {{"email", a}}), "null");
  auto none = x.info("remove_handle", {{"email", a}, {"code", server->otp_of(a)}});
  EXPECT_EQ(none.at("handles"), Json::array());
  EXPECT_EQ(none.at("primary"), nullptr);
}

// A whole word of digits (a code), not a run inside a longer number.
bool holds_code(const std::string& text, const std::string& code) {
  return std::regex_search(text, std::regex("(^|[^0-9])" + code + "([^0-9]|$)"));
}

std::string folder_journals(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().filename().string().find("journal") == std::string::npos) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST_F(HandleAndRecoveryCommandsNet, ThePhraseBringsTheAccountBackAndAResetGivesTheHandleANewOneWithNoSecretTold) {
  qv::testing::LogCapture logs;
  std::string told;  // every error text and snapshot the pages were shown
  const std::string handle = "r@example.test";
  claim(handle);
  const std::string account = x.core->identity().current_account_id()->text();
  const std::string x_dir = x.core->data_dir().string();

  EXPECT_EQ(x.call_ok("recovery_phrase_status"), R"({"exists":false,"confirmed":false})");
  auto early = x.s.call("confirm_recovery_phrase");
  EXPECT_EQ(Json::parse(early.json).at("message"), "no recovery phrase has been revealed on this device");
  const std::string phrase = x.text("reveal_recovery_phrase");
  std::istringstream split(phrase);
  std::vector<std::string> words{std::istream_iterator<std::string>(split), {}};
  ASSERT_EQ(words.size(), 12u) << phrase.size();
  EXPECT_EQ(x.call_ok("recovery_phrase_status"), R"({"exists":true,"confirmed":false})");
  EXPECT_EQ(x.text("reveal_recovery_phrase"), phrase);
  EXPECT_EQ(x.call_ok("confirm_recovery_phrase"), "null");
  EXPECT_EQ(x.call_ok("confirm_recovery_phrase"), "null");
  EXPECT_EQ(x.call_ok("recovery_phrase_status"), R"({"exists":true,"confirmed":true})");
  told += x.call_ok("debug_snapshot");
  ASSERT_EQ(x.call_ok("wipe_account"), "null");

  // A fresh device: a wrong code and a mistyped phrase are refused, then the
  // mailed code and the phrase bring the account back, confirmed.
  ServerPage y;
  y.open(*server);
  ASSERT_EQ(y.call_ok("request_recovery_otp", {{"handle", handle}}), "null");
  const std::string otp = server->otp_of(handle);
  ASSERT_FALSE(otp.empty());
  std::vector<std::string> swapped = words;
  std::swap(swapped[0], swapped[11]);
  std::string mistyped;
  for (const auto& w : swapped) mistyped += (mistyped.empty() ? "" : " ") + w;
  // Another code of the same look ("000000" is a word of number formats).
  std::string wrong_otp = otp;
  for (auto& d : wrong_otp) d = static_cast<char>('0' + (d - '0' + 1) % 10);
  for (const auto& [code, typed] : {std::pair{wrong_otp, phrase}, std::pair{otp, mistyped}}) {
    auto refused = y.s.call("recover_account", Json{{"handle", handle}, {"otpCode", code}, {"phrase", typed},
                                                    {"deviceName", "Phone"}, {"deviceType", "mobile"}}
                                                   .dump());
    ASSERT_FALSE(refused.ok);
    told += refused.json;
  }
  if (server->otp_of(handle) != otp) ASSERT_EQ(y.call_ok("request_recovery_otp", {{"handle", handle}}), "null");
  const std::string otp_now = server->otp_of(handle);
  EXPECT_FALSE(y.s.call("recover_account", Json{{"handle", handle}, {"otpCode", otp_now}, {"phrase", phrase}}.dump()).ok);
  EXPECT_EQ(y.text("recover_account", {{"handle", handle}, {"otpCode", otp_now}, {"phrase", phrase},
                                       {"deviceName", "Phone"}, {"deviceType", "mobile"}}),
            account);
  EXPECT_EQ(y.text("get_account_id"), account);
  EXPECT_EQ(y.call_ok("recovery_phrase_status"), R"({"exists":true,"confirmed":true})");
  told += y.call_ok("debug_snapshot");

  // The phrase lost: a reset code gives the handle a new account on another
  // fresh device, with a phrase of its own not yet confirmed.
  ServerPage z;
  z.open(*server);
  auto tablet = z.s.call("reset_account", Json{{"handle", handle}, {"code", "1"}, {"deviceName", "Tab"},
                                               {"deviceType", "tablet"}}
                                              .dump());
  EXPECT_EQ(Json::parse(tablet.json).at("message"),
            R"(device_type must be one of ["mobile", "desktop", "web", "Tablet"], got "tablet")");
  const std::string z_before = z.text("get_device_id");
  ASSERT_EQ(z.call_ok("request_reset_code", {{"handle", handle}}), "null");
  const std::string reset_code = server->otp_of(handle);
  ASSERT_EQ(z.call_ok("reset_account", {{"handle", handle}, {"code", reset_code}, {"deviceName", "Tab"},
                                        {"deviceType", "Tablet"}}),
            "null");
  const std::string fresh = z.text("get_account_id");
  EXPECT_NE(fresh, account);
  // New account and device keys; the recovered device of the old account
  // hears of the reset and leaves it.
  EXPECT_NE(z.text("get_device_id"), z_before);
  EXPECT_EQ(z.text("resolve_handle", {{"email", handle}}), fresh);
  EXPECT_EQ(z.call_ok("recovery_phrase_status"), R"({"exists":true,"confirmed":false})");
  told += z.call_ok("debug_snapshot");

  std::string logged;
  for (const auto& e : logs.events()) logged += e.message + e.fields + "\n";
  for (const auto* dir : {&x_dir}) logged += folder_journals(*dir);
  logged += folder_journals(y.core->data_dir()) + folder_journals(z.core->data_dir());
  for (const auto& where : {logged, told}) {
    EXPECT_EQ(where.find(phrase), std::string::npos);
    EXPECT_EQ(where.find(mistyped), std::string::npos);
    for (const auto& code : {otp, otp_now, wrong_otp, reset_code}) EXPECT_FALSE(holds_code(where, code)) << code << " in " << where.substr(where.find(code) > 200 ? where.find(code) - 200 : 0, 300);
  }
}

}  // namespace handle_and_recovery_commands_net_test_detail
}  // namespace qv::desktop
