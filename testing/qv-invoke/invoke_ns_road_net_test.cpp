// The in-session road between two command hosts in two network namespaces
// joined by two veth carriers, both on the simulated BLE medium (qv-ble-hub):
// A and B pair over BLE by their six digits, so A's send to B keeps a
// standby lane on their authenticated link beside its LAN control line. The
// data runs on carrier A until A is lost mid-file (link down and its
// addresses gone on both hosts); the control goes on over BLE, "paused"
// reaches B, A's LAN watcher finds B's address on carrier B from B's adverts
// and admits it, the held file adopts the new path and "resumed" follows once
// a block lands there. B sees one session from start to end.
// The bounds the road waits by are shortened through the hosts' timeouts
// files; every other wait is for an event, with a deadline far above what
// the step takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/transfer/sealed_block_frame_format.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-invoke/invoke_test_files.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_ns_road_net_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kStepWaitMs = 240'000;
constexpr std::uint64_t kBlock = 1 << 20;
constexpr std::uint64_t kSealedBlock = kBlock + transfer::kFrameOverhead;

Json answer_json(const std::vector<std::string>& lines) { return Json::parse(lines.back(), nullptr, false); }

// The highest value of `key` among `events` of session `sid`.
std::uint64_t highest(const std::vector<Json>& events, const std::string& sid, const char* key) {
  std::uint64_t top = 0;
  for (const auto& e : events)
    if (e.value("sessionId", "") == sid) top = std::max<std::uint64_t>(top, e.value(key, 0ULL));
  return top;
}

struct Host {
  TempDir home;
  std::string name;
  std::optional<InvokeProcess> p;
  int id = 1;
  Json call(const std::string& cmd, const std::string& args = "") { return answer_json(p->call(id++, cmd, args)); }
  // The unified list's row whose `key` is `value`, once it shows.
  std::optional<Json> row_with(const std::string& key, const std::string& value) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& row : call("list_unified_devices").value("ok", Json::array()))
        if (row.value(key, Json()).is_string() && row[key] == value) return row;
      // Between two looks, whatever the host writes is read.
      (void)p->next_event("a name no event has", 200);
    }
    return std::nullopt;
  }
};

struct NsRoad : ::testing::Test {
  TempDir dir;
  std::unique_ptr<NetnsPair> pair;
  std::unique_ptr<peer_e2e::PeerProcess> hub;
  Host a{.name = "Alpha"}, b{.name = "Beta"};

  void SetUp() override {
    auto made = NetnsPair::create({.second_carrier = true, .carrier_b_default_route = true});
    if (!made) GTEST_SKIP() << made.error();
    pair = std::move(*made);
    const fs::path socket = dir.path() / "hub.sock";
    hub = std::make_unique<peer_e2e::PeerProcess>(
        std::vector<std::string>{beside_program("../ble/qv-ble-hub").string(), socket.string()}, dir.path() / "hub.err");
    ASSERT_TRUE(hub->started());
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    // The mirror leaves a silent LAN wire after 6 s rather than 90, and the
    // watcher probes every half second to two seconds. B gives up the stream
    // the lost carrier held after 10 s rather than 60, and with it its claim
    // on the file A sends on over the other carrier.
    const fs::path timeouts = dir.path() / "timeouts.json";
    std::ofstream(timeouts) << R"({"mirror_silence_override": 6000, "lan_watch_base": 500, "lan_watch_cap": 2000,)"
                               R"( "probe_candidate": 2000, "data_stream_piece": 10000})";
    for (Host* h : {&a, &b}) {
      auto provisioned = run_command_with_timeout(
          {sibling_program("qv-fixture"), "provision", (h->home.path() / "com.quorvane.app").string(), h->name}, {}, 180'000);
      ASSERT_TRUE(provisioned.exited_ok()) << provisioned.err;
      InvokeOptions o;
      o.log = "qv=info,qv::wire::mirror=debug,qv::svc::nearby=debug,qv::svc::discovery=debug";
      o.stderr_file = dir.path() / (h->name + ".log");
      o.env["QV_BLE_HUB"] = socket.string();
      const NetnsHost& ns = h == &a ? pair->a() : pair->b();
      h->p.emplace(h->home.path(), NetnsPair::in_ns(ns, {sibling_program("qv-invoke"), "--timeouts", timeouts.string()}),
                   o);
      for (const auto& [cmd, args] : {std::pair<std::string, std::string>{"new_core", ""},
                                      {"register_nearby_listeners", ""},
                                      {"register_unified_listeners", ""},
                                      {"set_ble_visible", R"({"mode":"everyone"})"},
                                      {"start_ble_control", ""}}) {
        auto answered = h->call(cmd, args);
        ASSERT_TRUE(answered.contains("ok")) << h->name << " " << cmd << ": " << answered.dump();
      }
    }
    ASSERT_TRUE(b.call("start_receiver").contains("ok"));
    ASSERT_TRUE(b.call("set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").contains("ok"));
  }

  // A picks B by its beacon and both confirm the same digits: the link
  // between them is authenticated. B's id.
  std::string pair_over_ble() {
    const std::string b_token = b.call("local_visible_code")["ok"];
    const std::string b_id = b.call("get_nearby_device_id")["ok"];
    EXPECT_TRUE(a.row_with("ble_token", b_token)) << "A never listed B's beacon " << b_token;
    // B turned visible after its first beacon: until A reads a beacon that
    // says so, A refuses the pick as hidden.
    Json pid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepWaitMs);
    do {
      pid = a.call("begin_pairing_over_ble", Json{{"deviceId", b_token}}.dump());
      if (pid["ok"].is_string() || pid.dump().find("pair target hidden") == std::string::npos) break;
      (void)a.p->next_event("a name no event has", 200);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_TRUE(pid["ok"].is_string()) << pid.dump();
    auto sas_a = a.p->next_event("onPairingSasReady", kStepWaitMs);
    auto sas_b = b.p->next_event("onPairingSasReady", kStepWaitMs);
    if (!sas_a || !sas_b || !pid["ok"].is_string()) {
      ADD_FAILURE() << a.p->log_text() << "\n----\n" << b.p->log_text();
      return {};
    }
    for (Host* h : {&b, &a}) {
      auto confirmed =
          h->call("confirm_pairing_sas", Json{{"pairingId", pid["ok"]}, {"expectedSas", (*sas_a)["sas"]}}.dump());
      EXPECT_TRUE(confirmed.contains("ok")) << h->name << confirmed.dump();
    }
    EXPECT_TRUE(a.p->next_event("onPairingVerified", kStepWaitMs));
    EXPECT_TRUE(b.p->next_event("onPairingVerified", kStepWaitMs));
    return b_id;
  }
};

TEST_F(NsRoad, ASendWhoseCarrierIsLostMidFileMovesToTheOtherCarrierInTheSameSession) {
  if (IsSkipped()) return;
  const std::string b_id = pair_over_ble();
  ASSERT_FALSE(b_id.empty());
  // A finds B on the LAN: carrier A is the only one B's adverts leave by.
  ASSERT_TRUE(a.call("start_nearby_discovery").contains("ok"));
  ASSERT_TRUE(a.p->next_event("onNearbyDeviceAppeared", kStepWaitMs,
                              [&](const Json& p) { return p["device"].value("device_id", "") == b_id; }))
      << a.p->log_text();
  // Carrier A is slow, so the file is still on its way when it goes.
  if (auto limited = NetnsPair::limit_egress(pair->a(), 48'000); !limited) GTEST_SKIP() << limited.error();

  const fs::path file = make_pattern_file(dir.path(), "road.bin", 64 * kBlock + 5);
  const Json meta = a.call("read_file_meta", Json{{"localPath", file.string()}, {"blockSize", kBlock}}.dump())["ok"];
  ASSERT_TRUE(meta.is_object()) << meta.dump();
  const int open_id = a.id++;
  a.p->send(open_id, "create_nearby_send_session", Json{{"nearbyDeviceId", b_id}, {"files", {meta}}}.dump());
  auto asked = b.p->next_event("onIncomingNearbySession", kStepWaitMs);
  ASSERT_TRUE(asked) << a.p->log_text();
  const std::string sid = (*asked)["session"]["sessionId"];
  ASSERT_TRUE(b.call("accept_nearby_incoming", Json{{"sessionId", sid}}.dump()).contains("ok"));
  auto opened = a.p->answer_of(open_id, kStepWaitMs);
  ASSERT_TRUE(opened);
  ASSERT_EQ(Json::parse(*opened).value("ok", ""), sid) << *opened;
  ASSERT_TRUE(a.call("set_send_file_paths",
                     Json{{"sessionId", sid}, {"paths", {{{"fileId", meta["fileId"]}, {"path", file.string()}}}}}.dump())
                  .contains("ok"));
  // The session's mirror holds the link's lane beside its LAN line.
  ASSERT_TRUE(a.p->wait_for_log("BLE re-armed as standby control on a live session mirror", 1, kStepWaitMs))
      << a.p->log_text();
  const int start_id = a.id++;
  a.p->send(start_id, "start_transfer", Json{{"sessionId", sid}}.dump());
  const auto of_sid = [&](const Json& p) { return p.value("sessionId", "") == sid; };

  // A few blocks in, carrier A is lost.
  ASSERT_TRUE(next_event_draining(b.p.value(), a.p.value(), "onIncomingProgress", kStepWaitMs, [&](const Json& p) {
    return p.value("sessionId", "") == sid && p.value("committed_offset", 0ULL) >= 4 * kBlock;
  })) << b.p->log_text();
  // B's adverts reach A over carrier B as soon as A is gone; what A dials
  // there gets through only once the file is held, so the hold is what the
  // new path ends.
  auto held_off = NetnsPair::drop_outgoing_to(pair->a(), pair->b().carrier_b_ipv4);
  if (!held_off) GTEST_SKIP() << held_off.error();
  auto cut = pair->cut(NetnsCarrier::A, NetnsCut::CarrierLost);
  ASSERT_TRUE(cut) << cut.error();

  // A holds the file and B hears "paused", with carrier A gone and nothing
  // admitted over carrier B: over BLE.
  auto held = next_event_draining(a.p.value(), b.p.value(), "onTransferBlocked", kStepWaitMs,
                                  of_sid);
  ASSERT_TRUE(held) << "A:\n" << a.p->log_text() << "\nB:\n" << b.p->log_text();
  auto paused = next_event_draining(b.p.value(), a.p.value(), "onTransferBlocked", kStepWaitMs,
                                    of_sid);
  ASSERT_TRUE(paused) << "A:\n" << a.p->log_text() << "\nB:\n" << b.p->log_text();
  EXPECT_EQ((*paused).value("side", ""), "peer");
  const std::string a_at_pause = a.p->log_text();
  EXPECT_EQ(a_at_pause.find("lan watcher admitted a LAN control line into the session mirror"), std::string::npos)
      << a_at_pause;
  const std::uint64_t committed_at_cut = highest(b.p->events_read("onIncomingProgress"), sid, "committed_offset");
  auto let_through = NetnsPair::mend_outgoing(pair->a());
  ASSERT_TRUE(let_through) << let_through.error();

  auto resumed = next_event_draining(b.p.value(), a.p.value(), "onTransferResumed", kStepWaitMs,
                                     of_sid);
  ASSERT_TRUE(resumed) << "A:\n" << a.p->log_text() << "\nB:\n" << b.p->log_text();
  auto saved = next_event_draining(b.p.value(), a.p.value(), "onIncomingFileCompleted", kStepWaitMs,
                                   of_sid);
  ASSERT_TRUE(saved) << "A:\n" << a.p->log_text() << "\nB:\n" << b.p->log_text();
  auto started = a.p->answer_of(start_id, kStepWaitMs);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, "{\"id\":" + std::to_string(start_id) + ",\"ok\":null}");

  // The watcher admitted carrier B once, the hold took the new path, and the
  // file went on from B's committed block: under one block sent twice.
  const std::string a_log = a.p->log_text(), b_log = b.p->log_text();
  EXPECT_NE(a_log.find("lan watcher handed the send a LAN data rung"), std::string::npos) << a_log;
  EXPECT_NE(a_log.find(pair->b().carrier_b_ipv4), std::string::npos);
  EXPECT_NE(a_log.find("block withdrawn: a block landed, resumed sent to the peer"), std::string::npos);
  const auto on_a = a.p->events_read("onTransferResumed");
  ASSERT_EQ(count_of_session(on_a, sid), 1u);
  // A names where it resumed in sealed bytes, B what it committed in the file's.
  const std::uint64_t resumed_sealed = highest(on_a, sid, "offset");
  EXPECT_EQ(resumed_sealed % kSealedBlock, 0u) << resumed_sealed;
  const std::uint64_t resumed_at = resumed_sealed / kSealedBlock * kBlock;
  EXPECT_LE(resumed_at, committed_at_cut);
  EXPECT_LT(committed_at_cut - resumed_at, kBlock) << "B had " << committed_at_cut << " committed";
  EXPECT_GE(committed_at_cut, 4 * kBlock);

  // One session on B from start to end, the file whole, one row each side.
  EXPECT_EQ(b.p->events_read("onIncomingNearbySession").size(), 1u);
  EXPECT_EQ(count_of_session(b.p->events_read("onTransferBlocked"), sid), 1u);
  EXPECT_EQ(count_of_session(b.p->events_read("onTransferResumed"), sid), 1u);
  EXPECT_EQ(count_of_session(b.p->events_read("onIncomingSessionFailed"), sid), 0u);
  const Json got = b.call("read_file_meta", Json{{"localPath", (*saved)["savedPath"]}, {"blockSize", kBlock}}.dump())["ok"];
  EXPECT_EQ(got["sha256"], meta["sha256"]);
  for (Host* h : {&a, &b}) {
    const Json rows = h->call("list_transfer_history")["ok"];
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const Json& r) { return r.value("id", "") == sid; }), 1)
        << h->name << " " << rows.dump();
  }
  EXPECT_EQ(a.p->finish(), 0);
  EXPECT_EQ(b.p->finish(), 0);
}

}  // namespace detail_invoke_ns_road_net_test
}  // namespace qv::testing
