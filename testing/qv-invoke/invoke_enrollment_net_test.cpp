// Adding a device between two command hosts in two network namespaces, on
// the real enrollment port: X, which has an account, shows an offer; Y,
// which has none, hears its beacon and joins by the six digits, or by the
// offer's URL. Both show the same six words, X approves them, and Y ends in
// X's account.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_enrollment_net_test {

using Json = nlohmann::json;

constexpr int kStepWaitMs = 120'000;

struct Host {
  TempDir home;
  std::string name;
  std::optional<InvokeProcess> p;
  int id = 1;
  Json call(const std::string& cmd, const std::string& args = "") {
    return Json::parse(p->call(id++, cmd, args).back(), nullptr, false);
  }
  std::string ok_text(const std::string& cmd, const std::string& args = "") {
    auto a = call(cmd, args);
    EXPECT_TRUE(a.contains("ok") && a["ok"].is_string()) << name << " " << cmd << ": " << a.dump();
    return a.contains("ok") && a["ok"].is_string() ? a["ok"].get<std::string>() : std::string();
  }
};

struct InvokeEnrollment : ::testing::Test {
  TempDir dir;
  std::unique_ptr<NetnsPair> pair;
  Host x{.name = "X"}, y{.name = "Y"};

  void SetUp() override {
    auto made = NetnsPair::create({.ipv4_prefix = "10.79.0."});
    if (!made) GTEST_SKIP() << made.error();
    pair = std::move(*made);
    for (Host* h : {&x, &y}) {
      InvokeOptions o;
      o.log = "qv::svc::enroll=debug";
      o.stderr_file = dir.path() / (h->name + ".log");
      h->p.emplace(h->home.path(), NetnsPair::in_ns(h == &x ? pair->a() : pair->b(), {sibling_program("qv-invoke")}), o);
      ASSERT_TRUE(h->call("new_core").contains("ok")) << h->name;
    }
    ASSERT_TRUE(x.call("create_account", R"({"displayName":"Desk"})").contains("ok"));
  }

  // The offer X shows: its id, checked to name X's LAN address on the fixed port.
  std::string offer() {
    const std::string id = x.ok_text("start_enrollment_offer");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string url = x.ok_text("enrollment_offer_qr");
    EXPECT_TRUE(url.starts_with("qv-enroll://v1/")) << url;
    EXPECT_NE(url.find(pair->a().ipv4 + ":53319"), std::string::npos) << url;
    return id;
  }

  void words_approved_and_joined(const std::string& id) {
    auto sas_x = next_event_draining(*x.p, *y.p, "onSasReady", kStepWaitMs);
    auto sas_y = next_event_draining(*y.p, *x.p, "onSasReady", kStepWaitMs);
    ASSERT_TRUE(sas_x && sas_y) << x.p->log_text() << "\n----\n" << y.p->log_text();
    EXPECT_EQ((*sas_x)["sas"].size(), 6u);
    EXPECT_EQ((*sas_x)["sas"], (*sas_y)["sas"]);
    EXPECT_TRUE(x.call("approve_joiner", Json{{"enrollId", id}, {"expectedSas", (*sas_x)["sas"]}}.dump()).contains("ok"));
    EXPECT_TRUE(next_event_draining(*x.p, *y.p, "onEnrollmentCompleted", kStepWaitMs));
    ASSERT_TRUE(next_event_draining(*y.p, *x.p, "onEnrollmentCompleted", kStepWaitMs)) << y.p->log_text();
    EXPECT_EQ(y.ok_text("get_account_id"), x.ok_text("get_account_id"));
  }
};

TEST_F(InvokeEnrollment, TheSixDigitsHeardAnnouncedJoinTheAccount) {
  ASSERT_TRUE(y.call("start_enroll_discovery").contains("ok"));
  const std::string id = offer();
  const std::string code = x.ok_text("enrollment_offer_code");
  ASSERT_EQ(code.size(), 6u);
  auto seen = next_event_draining(*y.p, *x.p, "onEnrollOfferSeen", kStepWaitMs);
  ASSERT_TRUE(seen) << y.p->log_text();
  EXPECT_EQ((*seen)["enrollId"], id);
  EXPECT_EQ(y.ok_text("begin_enrollment_from_code", Json{{"numericCode", code}, {"enrollId", ""}}.dump()), id);
  words_approved_and_joined(id);
  EXPECT_EQ(y.p->events_read("onEnrollOfferSeen").size(), 1u);
}

TEST_F(InvokeEnrollment, TheOffersUrlJoinsTheAccount) {
  const std::string id = offer();
  EXPECT_EQ(y.ok_text("begin_enrollment_from_qr", Json{{"qrUri", x.ok_text("enrollment_offer_qr")}}.dump()), id);
  words_approved_and_joined(id);
}

}  // namespace detail_invoke_enrollment_net_test
}  // namespace qv::testing
