// Adding a device between two command hosts in two network namespaces, on
// the real enrollment port: X, which has an account, shows an offer; Y,
// which has none, hears its beacon and joins by the six digits, or by the
// offer's URL. Both show the same six words, X approves them, and Y ends in
// X's account. Over the simulated BLE medium (qv-ble-hub): Y joins X's BLE
// offer by its URL, and X invites Y, which accepts or declines.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/peer_process.h"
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
  // The unified list's row whose `key` is `value`, once it shows.
  std::optional<Json> row_with(const std::string& key, const std::string& value) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& row : call("list_unified_devices").value("ok", Json::array()))
        if (row.value(key, Json()).is_string() && row[key] == value) return row;
      (void)p->next_event("a name no event has", 200);
    }
    return std::nullopt;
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

// Two hosts on one BLE hub, each with its control plane running and visible
// to everyone; X has an account, Y has none and lets the core ask it about
// invites.
struct InvokeEnrollmentOverTheHub : ::testing::Test {
  TempDir dir;
  std::filesystem::path socket = dir.path() / "hub.sock";
  std::unique_ptr<peer_e2e::PeerProcess> hub;
  Host x{.name = "X"}, y{.name = "Y"};

  void SetUp() override {
    hub = std::make_unique<peer_e2e::PeerProcess>(
        std::vector<std::string>{beside_program("../ble/qv-ble-hub").string(), socket.string()}, dir.path() / "hub.err");
    ASSERT_TRUE(hub->started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
    for (Host* h : {&x, &y}) {
      InvokeOptions o;
      o.log = "qv::svc::enroll=debug,qv::transport::ble=info";
      o.stderr_file = dir.path() / (h->name + ".log");
      o.env["QV_BLE_HUB"] = socket.string();
      h->p.emplace(h->home.path(), std::vector<std::string>{sibling_program("qv-invoke")}, o);
      for (const auto& [cmd, args] : {std::pair<std::string, std::string>{"new_core", ""},
                                      {"register_nearby_listeners", ""},
                                      {"register_unified_listeners", ""},
                                      {"register_enrollment_listener", ""},
                                      {"set_ble_visible", R"({"mode":"everyone"})"},
                                      {"start_ble_control", ""}}) {
        auto a = h->call(cmd, args);
        ASSERT_TRUE(a.contains("ok")) << h->name << " " << cmd << ": " << a.dump();
      }
    }
    ASSERT_TRUE(x.call("create_account", R"({"displayName":"Desk"})").contains("ok"));
  }

  // `h`'s row in `seer`'s device list, by the token of its beacon.
  std::string key_of(Host& h, Host& seer) {
    const std::string token = h.ok_text("local_visible_code");
    auto row = seer.row_with("ble_token", token);
    EXPECT_TRUE(row) << seer.name << " never listed " << h.name << "'s beacon " << token;
    return row ? row->value("key", std::string()) : std::string();
  }

  // X arms its BLE offer and invites Y by its row; the invite as Y's page hears it.
  Json invite_y() {
    (void)x.ok_text("start_enrollment_offer_ble");
    const std::string key = key_of(y, x);
    EXPECT_FALSE(key.empty());
    EXPECT_TRUE(x.call("invite_device_to_account", Json{{"deviceKey", key}}.dump()).contains("ok"));
    auto invite = next_event_draining(*y.p, *x.p, "onEnrollmentInvite", kStepWaitMs);
    EXPECT_TRUE(invite) << y.p->log_text();
    return invite.value_or(Json::object());
  }

  void words_approved_over_ble(const std::string& id) {
    auto sas_x = next_event_draining(*x.p, *y.p, "onSasReady", kStepWaitMs);
    auto sas_y = next_event_draining(*y.p, *x.p, "onSasReady", kStepWaitMs);
    ASSERT_TRUE(sas_x && sas_y) << x.p->log_text() << "\n----\n" << y.p->log_text();
    EXPECT_EQ((*sas_x)["sas"], (*sas_y)["sas"]);
    EXPECT_TRUE(x.call("approve_joiner_ble", Json{{"enrollId", id}, {"expectedSas", (*sas_x)["sas"]}}.dump()).contains("ok"));
    ASSERT_TRUE(next_event_draining(*y.p, *x.p, "onEnrollmentCompleted", kStepWaitMs)) << y.p->log_text();
    EXPECT_EQ(y.ok_text("get_account_id"), x.ok_text("get_account_id"));
  }
};

TEST_F(InvokeEnrollmentOverTheHub, TheBleOffersUrlJoinsOverTheLink) {
  const std::string url = x.ok_text("start_enrollment_offer_ble");
  EXPECT_EQ(x.ok_text("enrollment_offer_ble_qr"), url);
  const std::string key = key_of(x, y);
  ASSERT_FALSE(key.empty());
  const std::string id = y.ok_text("begin_enrollment_over_ble_qr", Json{{"deviceId", key}, {"qrUri", url}}.dump());
  ASSERT_EQ(id.size(), 32u);
  words_approved_over_ble(id);
}

TEST_F(InvokeEnrollmentOverTheHub, AnInviteDeclinedLeavesTheDeviceWithoutAnAccountAndTheNextOneJoins) {
  EXPECT_EQ(x.call("invite_device_to_account", R"({"deviceKey":"k"})")["err"]["message"],
            "no armed enrollment offer; call start_enrollment_offer_ble first");
  const Json invite = invite_y();
  ASSERT_TRUE(invite.contains("enrollId"));
  const std::string id = invite["enrollId"];
  EXPECT_EQ(y.call("enrollment_invite_info", Json{{"enrollId", id}}.dump())["ok"],
            Json::parse(R"({"replaces_account":false,"current_handle":"","is_last_device":false})"));
  ASSERT_TRUE(y.call("decline_enrollment_invite", Json{{"enrollId", id}}.dump()).contains("ok"));
  // The inviter hears the exchange end; nothing was handed out.
  EXPECT_TRUE(next_event_draining(*x.p, *y.p, "onEnrollmentAborted", kStepWaitMs) ||
              !x.p->events_read("onEnrollmentFailed").empty())
      << x.p->log_text();
  EXPECT_TRUE(x.p->events_read("onEnrollmentCompleted").empty());
  EXPECT_EQ(y.call("has_account")["ok"], false);
  EXPECT_EQ(y.call("enrollment_invite_info", Json{{"enrollId", id}}.dump())["ok"], nullptr);

  // The declined invite's link goes with it: the same device is invited
  // again at once (not refused for a link still up to it), and joins.
  ASSERT_TRUE(x.p->wait_for_log("account invite over its dialed link ended; closing the link", 1, kStepWaitMs));
  const Json again = x.call("invite_device_to_account", Json{{"deviceKey", key_of(y, x)}}.dump());
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepWaitMs);
  while (y.p->events_read("onEnrollmentInvite").size() < 2 && std::chrono::steady_clock::now() < end)
    (void)next_event_draining(*y.p, *x.p, "a name no event has", 200);
  ASSERT_EQ(y.p->events_read("onEnrollmentInvite").size(), 2u) << y.p->log_text() << "\n--- the inviter:\n" << x.p->log_text();
  EXPECT_EQ(y.p->events_read("onEnrollmentInvite").back()["enrollId"], id);
  ASSERT_TRUE(y.call("accept_enrollment_invite", Json{{"enrollId", id}}.dump()).contains("ok"));
  words_approved_over_ble(id);
}

TEST_F(InvokeEnrollmentOverTheHub, AnInviteAcceptedJoinsTheInvitersAccount) {
  const Json invite = invite_y();
  ASSERT_TRUE(invite.contains("enrollId"));
  EXPECT_EQ(invite["offererName"], "Desk");
  ASSERT_TRUE(y.call("accept_enrollment_invite", Json{{"enrollId", invite["enrollId"]}}.dump()).contains("ok"));
  words_approved_over_ble(invite["enrollId"]);
}

}  // namespace detail_invoke_enrollment_net_test
}  // namespace qv::testing
