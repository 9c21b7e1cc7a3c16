// The own-device road between two command hosts of one account in two
// network namespaces, both on the simulated BLE medium (qv-ble-hub): each
// sights the other's beacon, and the sibling's dial is proven with the two
// certificates, so A's send to B goes out on that link and keeps it as a
// control wire beside the LAN line its data takes. Mid-file every TCP segment
// on the veth is answered with a reset: the LAN control line breaks, the
// control goes on over BLE, and once the LAN is back the same session
// resumes there. B sees one session from start to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-invoke/invoke_test_files.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_own_device_road_net_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kStepWaitMs = 240'000;
constexpr std::uint64_t kBlock = 1 << 20;
constexpr const char* kResetTable = "qvownreset";

Json answer_json(const std::vector<std::string>& lines) { return Json::parse(lines.back(), nullptr, false); }

struct Host {
  TempDir home;
  std::string name;
  std::optional<InvokeProcess> p;
  int id = 1;
  Json call(const std::string& cmd, const std::string& args = "") { return answer_json(p->call(id++, cmd, args)); }
};

struct OwnDeviceRoad : ::testing::Test {
  TempDir dir;
  std::unique_ptr<NetnsPair> pair;
  std::unique_ptr<peer_e2e::PeerProcess> hub;
  Host a{.name = "Alpha"}, b{.name = "Beta"};

  void SetUp() override {
    auto made = NetnsPair::create();
    if (!made) GTEST_SKIP() << made.error();
    pair = std::move(*made);
    const fs::path socket = dir.path() / "hub.sock";
    hub = std::make_unique<peer_e2e::PeerProcess>(
        std::vector<std::string>{beside_program("../ble/qv-ble-hub").string(), socket.string()}, dir.path() / "hub.err");
    ASSERT_TRUE(hub->started());
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    const auto folder = [](const Host& h) { return (h.home.path() / "com.quorvane.app").string(); };
    auto provisioned = run_command_with_timeout({sibling_program("qv-fixture"), "provision", folder(a), a.name}, {}, 180'000);
    ASSERT_TRUE(provisioned.exited_ok()) << provisioned.err;
    auto joined = run_command_with_timeout({sibling_program("qv-fixture"), "join", folder(a), folder(b), b.name}, {}, 180'000);
    ASSERT_TRUE(joined.exited_ok()) << joined.err;
    // A stream the reset cut is given up by B after 10 s rather than the 60 s
    // a real receiver waits, and so is its claim on the file A re-sends.
    const fs::path timeouts = dir.path() / "timeouts.json";
    std::ofstream(timeouts) << R"({"data_stream_piece": 10000})";
    for (Host* h : {&a, &b}) {
      InvokeOptions o;
      o.log = "qv=info,qv::wire::mirror=debug,qv::svc::nearby=debug,qv::transport::ble=debug";
      o.stderr_file = dir.path() / (h->name + ".log");
      o.env["QV_BLE_HUB"] = socket.string();
      const NetnsHost& ns = h == &a ? pair->a() : pair->b();
      h->p.emplace(h->home.path(), NetnsPair::in_ns(ns, {sibling_program("qv-invoke"), "--timeouts", timeouts.string()}), o);
      for (const auto& [cmd, args] : {std::pair<std::string, std::string>{"new_core", ""},
                                      {"register_nearby_listeners", ""},
                                      {"register_unified_listeners", ""},
                                      {"set_ble_visible", R"({"mode":"contacts-only"})"},
                                      {"start_ble_control", ""}}) {
        auto answered = h->call(cmd, args);
        ASSERT_TRUE(answered.contains("ok")) << h->name << " " << cmd << ": " << answered.dump();
      }
    }
    ASSERT_TRUE(b.call("start_receiver").contains("ok"));
    ASSERT_TRUE(b.call("set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").contains("ok"));
  }

  // Every TCP segment either host sends on its veth answered with a reset,
  // or (`on` false) let through again.
  void reset_lan(bool on) {
    for (const NetnsHost* host : {&pair->a(), &pair->b()}) {
      std::vector<std::vector<std::string>> steps;
      if (on) {
        steps = {{"nft", std::string("add table inet ") + kResetTable},
                 {"nft", std::string("add chain inet ") + kResetTable + " out { type filter hook output priority 0 ; }"},
                 {"nft", std::string("add rule inet ") + kResetTable + " out oifname " + host->ifname +
                             " meta l4proto tcp reject with tcp reset"}};
      } else {
        steps = {{"nft", std::string("delete table inet ") + kResetTable}};
      }
      for (const auto& argv : steps) {
        auto r = NetnsPair::run_in(*host, argv);
        if (!r.exited_ok()) GTEST_SKIP() << "nftables refused " << argv[1] << ": " << r.err;
      }
    }
  }
};

TEST_F(OwnDeviceRoad, ASendWhoseLanControlLineIsResetMidFileGoesOnOverBleInTheSameSession) {
  if (IsSkipped()) return;
  const std::string b_id = b.call("get_nearby_device_id")["ok"];
  ASSERT_TRUE(a.call("start_nearby_discovery").contains("ok"));
  ASSERT_TRUE(a.p->next_event("onNearbyDeviceAppeared", kStepWaitMs,
                              [&](const Json& p) { return p["device"].value("device_id", "") == b_id; }))
      << a.p->log_text();
  // Nobody dials by hand: the sightings do, and the certificates prove it.
  for (Host* h : {&a, &b}) {
    ASSERT_TRUE(h->p->wait_for_log("reading the lines that follow on a proven link", 1, kStepWaitMs))
        << h->name << ":\n" << h->p->log_text();
  }
  // The veth is slow, so the file is still on its way when the LAN breaks.
  if (auto limited = NetnsPair::limit_egress(pair->a(), 48'000); !limited) GTEST_SKIP() << limited.error();

  const fs::path file = make_pattern_file(dir.path(), "road.bin", 64 * kBlock + 5);
  const Json meta = a.call("read_file_meta", Json{{"localPath", file.string()}, {"blockSize", kBlock}}.dump())["ok"];
  ASSERT_TRUE(meta.is_object()) << meta.dump();
  const Json opened = a.call("create_send_session", Json{{"receiverDeviceId", b_id}, {"files", {meta}}}.dump());
  ASSERT_TRUE(opened["ok"].is_string()) << opened.dump() << "\n" << a.p->log_text();
  const std::string sid = opened["ok"];
  ASSERT_TRUE(a.call("set_send_file_paths",
                     Json{{"sessionId", sid}, {"paths", {{{"fileId", meta["fileId"]}, {"path", file.string()}}}}}.dump())
                  .contains("ok"));
  // The send went out on the link: it is one of the session's control wires.
  EXPECT_TRUE(a.p->wait_for_log("send ladder: this rung carried the send", 1, kStepWaitMs));
  EXPECT_NE(a.p->log_text().find("rung=Ble class=0"), std::string::npos) << a.p->log_text();
  const int start_id = a.id++;
  a.p->send(start_id, "start_transfer", Json{{"sessionId", sid}}.dump());

  ASSERT_TRUE(next_event_draining(b.p.value(), a.p.value(), "onIncomingProgress", kStepWaitMs, [&](const Json& p) {
    return p.value("committed_offset", 0ULL) >= 4 * kBlock;
  })) << b.p->log_text();
  reset_lan(true);
  if (IsSkipped()) return;
  // The reset breaks the LAN control line, and the mirror leaves it for BLE.
  const bool left = a.p->wait_for_log("control wire marked dead: Lan", 1, kStepWaitMs).has_value();
  reset_lan(false);
  ASSERT_TRUE(left) << "A:\n" << a.p->log_text() << "\nB:\n" << b.p->log_text();

  auto saved = next_event_draining(b.p.value(), a.p.value(), "onIncomingFileCompleted", kStepWaitMs,
                                   [](const Json&) { return true; });
  ASSERT_TRUE(saved) << "A:\n" << a.p->log_text() << "\nB:\n" << b.p->log_text();
  auto started = a.p->answer_of(start_id, kStepWaitMs);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, "{\"id\":" + std::to_string(start_id) + ",\"ok\":null}") << a.p->log_text();

  // One session on B from start to end, none failed, the file whole.
  EXPECT_EQ(b.p->events_read("onIncomingSession").size(), 1u);
  EXPECT_EQ(count_of_session(b.p->events_read("onIncomingSessionFailed"), sid), 0u);
  const Json got = b.call("read_file_meta", Json{{"localPath", (*saved)["savedPath"]}, {"blockSize", kBlock}}.dump())["ok"];
  EXPECT_EQ(got["sha256"], meta["sha256"]);
  EXPECT_EQ(a.p->finish(), 0);
  EXPECT_EQ(b.p->finish(), 0);
}

}  // namespace detail_invoke_own_device_road_net_test
}  // namespace qv::testing
