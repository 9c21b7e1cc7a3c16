// Two command hosts on one simulated BLE medium shared through qv-ble-hub:
// each program's core gets the hub's radio from QV_BLE_HUB, one picks the
// other from its sightings and both confirm the same six digits; restarted,
// the paired link proves itself by reconnect authentication without a new
// pairing. Every wait has a deadline far above what the step takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <thread>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ble/actor/radio_handle.h"
#include "ble/sim/hub/hub_platform.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/recording_ble_reports.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_ble_hub_test {

constexpr int kWaitMs = 60'000;

nlohmann::json answer(const std::vector<std::string>& lines) { return nlohmann::json::parse(lines.back()); }

// Polls `pred` every 200 ms until it holds or kWaitMs passed.
template <class P>
bool within_wait(P pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// One host: its data folder, the log of its standard error and the program.
struct HubHost {
  TempDir home;
  std::string name;
  std::unique_ptr<InvokeProcess> p;
  int id = 1;

  nlohmann::json call(const std::string& cmd, const std::string& args = "") {
    return answer(p->call(id++, cmd, args));
  }
  // Starts the host on the hub and switches its BLE control plane on. With
  // `no_lan` the host runs in a network namespace of its own with no
  // interface up, so it has no LAN address and the hub is its only road.
  ::testing::AssertionResult start(const std::filesystem::path& hub, int run, bool no_lan = false) {
    InvokeOptions o;
    o.log = "qv=info,qv::transport::ble=debug";
    o.stderr_file = home.path() / ("stderr-" + std::to_string(run) + ".txt");
    o.env["QV_BLE_HUB"] = hub.string();
    std::vector<std::string> argv{sibling_program("qv-invoke")};
    if (no_lan) argv.insert(argv.begin(), {"unshare", "--net", "--"});
    p = std::make_unique<InvokeProcess>(home.path(), std::move(argv), o);
    // Without a LAN only a running BLE plane can carry visibility.
    const std::pair<std::string, std::string> visible{"set_nearby_visible", R"({"visible":true,"timeoutSecs":0})"};
    std::vector<std::pair<std::string, std::string>> steps{{"new_core", ""},
                                                           {"register_nearby_listeners", ""},
                                                           {"register_unified_listeners", ""},
                                                           {"set_ble_visible", R"({"mode":"everyone"})"}};
    if (!no_lan) steps.push_back(visible);
    steps.emplace_back("start_ble_control", "");
    if (no_lan) steps.push_back(visible);
    for (const auto& [cmd, args] : steps) {
      auto a = call(cmd, args);
      // The beacon goes on the air a moment after the plane starts.
      if (no_lan && cmd == visible.first)
        (void)within_wait([&] { return (a = call(cmd, args)).contains("ok"); });
      if (!a.contains("ok")) return ::testing::AssertionFailure() << name << " " << cmd << ": " << a.dump();
      if (cmd == "start_ble_control" && a["ok"] != nlohmann::json::parse(R"({"running":true,"canAdvertise":true})"))
        return ::testing::AssertionFailure() << name << " start_ble_control: " << a.dump();
    }
    return ::testing::AssertionSuccess();
  }
  // The unified list's row whose `key` is `value` and which `also` accepts, once it shows.
  std::optional<nlohmann::json> row_with(const std::string& key, const std::string& value,
                                         const std::function<bool(const nlohmann::json&)>& also = {}) {
    std::optional<nlohmann::json> found;
    (void)within_wait([&] {
      auto listed = call("list_unified_devices");
      for (const auto& row : listed.value("ok", nlohmann::json::array()))
        if (row.value(key, nlohmann::json()).is_string() && row[key] == value && (!also || also(row))) found = row;
      return found.has_value();
    });
    return found;
  }
};

// Gives the host a device of an account of its own, in its data folder.
::testing::AssertionResult provision(HubHost& h) {
  auto made = run_command_with_timeout({sibling_program("qv-fixture"), "provision",
                                        (h.home.path() / "com.quorvane.app").string(), h.name == "A" ? "Alpha" : "Beta"},
                                       {}, 180'000);
  if (!made.exited_ok()) return ::testing::AssertionFailure() << made.err;
  return ::testing::AssertionSuccess();
}

struct HubPair : ::testing::Test {
  TempDir dir;
  std::filesystem::path socket = dir.path() / "hub.sock";
  std::unique_ptr<peer_e2e::PeerProcess> hub;
  HubHost a{.name = "A"}, b{.name = "B"};

  void SetUp() override {
    for (HubHost* h : {&a, &b}) ASSERT_TRUE(provision(*h));
    hub = std::make_unique<peer_e2e::PeerProcess>(std::vector<std::string>{beside_program("../ble/qv-ble-hub").string(), socket.string()},
                                                  dir.path() / "hub.err");
    ASSERT_TRUE(hub->started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
  }
};

// Holds the hub stopped (SIGSTOP) for a scope: what a host sends it waits
// unread, so nothing the radio would report back can arrive meanwhile.
struct HubPaused {
  peer_e2e::PeerProcess& hub;
  explicit HubPaused(peer_e2e::PeerProcess& h) : hub(h) { hub.signal(SIGSTOP); }
  ~HubPaused() { hub.signal(SIGCONT); }
};

// With the hub's radio registered: a dial before the start is refused by the
// plane itself, and a stop leaves the role table in place while the radio's
// advertising and scanning states read unknown until it reports them again.
TEST_F(HubPair, APlaneRefusesADialBeforeItsStartAndAStopForgetsTheRadiosStates) {
  InvokeOptions o;
  o.stderr_file = a.home.path() / "stderr.txt";
  o.env["QV_BLE_HUB"] = socket.string();
  a.p = std::make_unique<InvokeProcess>(a.home.path(), std::vector<std::string>{sibling_program("qv-invoke")}, o);
  ASSERT_EQ(a.call("new_core")["ok"], nullptr);
  EXPECT_EQ(a.call("ble_begin_connect", R"({"deviceId":"AA"})")["err"]["message"],
            "ble control plane not started (start_ble_control first)");
  EXPECT_EQ(a.call("ble_plane_state")["ok"], nlohmann::json::parse(R"({"started":false,"advertising":null,"scanning":null})"));
  ASSERT_EQ(a.call("start_ble_control")["ok"], nlohmann::json::parse(R"({"running":true,"canAdvertise":true})"));
  // The radio reports its scan on the air.
  ASSERT_TRUE(within_wait([&] { return a.call("ble_plane_state")["ok"]["scanning"] == true; }))
      << a.call("ble_plane_state").dump();
  {
    HubPaused paused(*hub);
    EXPECT_EQ(a.call("stop_ble_control")["ok"], nullptr);
    EXPECT_EQ(a.call("ble_plane_state")["ok"], nlohmann::json::parse(R"({"started":true,"advertising":null,"scanning":null})"));
  }
  EXPECT_EQ(a.p->finish(), 0) << a.p->log_text();
}

// A third radio on the hub that only listens: it reads the beacons of the
// others as their sightings come ("sighting peer beacon-hex rssi").
struct ListeningRadio {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<RecordingBleReports> reports = std::make_shared<RecordingBleReports>();
  std::shared_ptr<ports::BleRadio> radio;
  std::map<std::string, std::string> beacons;  // peer -> latest beacon, hex

  ::testing::AssertionResult join(const std::filesystem::path& socket) {
    auto platform = ble::hub::HubGattPlatform::join(socket, "listener");
    if (!platform) return ::testing::AssertionFailure() << platform.error().text;
    ble::actor::RadioOptions o;
    o.disable_adapter = false;
    o.console = [](std::string_view) {};
    radio = ble::actor::RadioHandle::create(*platform, io.get_executor(), system_wait_clock(), reports, o);
    (void)radio->start_scan();
    return ::testing::AssertionSuccess();
  }
  // Waits until the one other station's latest identity beacon is `hidden`
  // (ends in the hidden flag) or not; the beacon heard last.
  std::optional<std::string> identity_beacon(bool hidden) {
    std::optional<std::string> last;
    (void)within_wait([&] {
      for (const auto& e : reports->take()) {
        std::istringstream in(e);
        std::string kind, peer, beacon;
        if (in >> kind >> peer >> beacon && kind == "sighting" && beacon.starts_with("02")) beacons[peer] = beacon;
      }
      if (beacons.size() != 1) return false;
      last = beacons.begin()->second;
      return last->size() == (hidden ? 20u : 18u);
    });
    return last;
  }
  ~ListeningRadio() {
    radio.reset();
    work.reset();
    io.stop();
    runner.join();
  }
};

// A device's beacon tells its nearby visibility from its first advert on and
// follows every change at once: hidden after the start (a new core is not
// visible), visible after true, hidden again after false, with the plane and
// its advertiser running throughout.
TEST_F(HubPair, TheBeaconFollowsTheNearbyVisibilityFromTheStartOn) {
  ListeningRadio listener;
  ASSERT_TRUE(listener.join(socket));
  InvokeOptions o;
  o.stderr_file = a.home.path() / "stderr.txt";
  o.env["QV_BLE_HUB"] = socket.string();
  a.p = std::make_unique<InvokeProcess>(a.home.path(), std::vector<std::string>{sibling_program("qv-invoke")}, o);
  for (const char* cmd : {"new_core", "register_nearby_listeners", "register_unified_listeners"}) {
    ASSERT_TRUE(a.call(cmd).contains("ok")) << cmd;
  }
  ASSERT_TRUE(a.call("set_ble_visible", R"({"mode":"everyone"})").contains("ok"));
  ASSERT_EQ(a.call("start_ble_control")["ok"], nlohmann::json::parse(R"({"running":true,"canAdvertise":true})"));
  EXPECT_EQ(a.call("is_nearby_visible")["ok"], false);
  const std::string token = a.call("local_visible_code")["ok"];
  struct Step {
    const char* name;
    std::optional<bool> visible;  // none: as started
  } steps[] = {{"after the start", std::nullopt}, {"after true", true}, {"after false", false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.visible) {
      auto set = a.call("set_nearby_visible", nlohmann::json{{"visible", *step.visible}, {"timeoutSecs", 0}}.dump());
      ASSERT_TRUE(set.contains("ok")) << set.dump();
    }
    const bool hidden = !step.visible.value_or(false);
    auto beacon = listener.identity_beacon(hidden);
    ASSERT_TRUE(beacon) << "no beacon of A was heard";
    EXPECT_EQ(*beacon, "02" + token + (hidden ? "01" : ""));
  }
  EXPECT_EQ(a.p->finish(), 0) << a.p->log_text();
}

// A second pairing over BLE while the first one's dial is still out is
// refused; the hub is held so the first link cannot land in between.
TEST_F(HubPair, ASecondPairingOverBleWhileTheFirstDialsIsRefused) {
  ASSERT_TRUE(a.start(socket, 1));
  ASSERT_TRUE(b.start(socket, 1));
  const std::string b_token = b.call("local_visible_code")["ok"];
  ASSERT_TRUE(a.row_with("ble_token", b_token)) << "A never listed B's beacon " << b_token;
  const std::string args = nlohmann::json{{"deviceId", b_token}}.dump();
  {
    HubPaused paused(*hub);
    auto first = a.call("begin_pairing_over_ble", args);
    ASSERT_TRUE(first["ok"].is_string()) << first.dump();
    EXPECT_EQ(a.call("begin_pairing_over_ble", args)["err"]["message"], "pairing already in progress");
  }
  EXPECT_EQ(a.p->finish(), 0) << a.p->log_text();
  EXPECT_EQ(b.p->finish(), 0) << b.p->log_text();
}

TEST_F(HubPair, PickedOverTheHubBothShowOneCodeAndARestartedPairReconnectsProven) {
  ASSERT_TRUE(a.start(socket, 1));
  ASSERT_TRUE(b.start(socket, 1));
  const std::string b_token = b.call("local_visible_code")["ok"];
  const std::string a_id = a.call("get_nearby_device_id")["ok"], b_id = b.call("get_nearby_device_id")["ok"];
  // A lists B by its beacon, heard through the hub.
  auto seen = a.row_with("ble_token", b_token);
  ASSERT_TRUE(seen) << "A never listed B's beacon " << b_token;
  EXPECT_EQ((*seen)["on_ble"], true);
  auto pid = a.call("begin_pairing_over_ble", nlohmann::json{{"deviceId", b_token}}.dump());
  ASSERT_TRUE(pid["ok"].is_string()) << pid.dump();
  auto sas_a = a.p->next_event("onPairingSasReady", kWaitMs);
  auto sas_b = b.p->next_event("onPairingSasReady", kWaitMs);
  ASSERT_TRUE(sas_a && sas_b) << a.p->log_text() << "\n----\n" << b.p->log_text();
  // Six digits, one a place.
  ASSERT_EQ((*sas_a)["sas"].size(), 6u) << sas_a->dump();
  EXPECT_EQ((*sas_b)["sas"], (*sas_a)["sas"]);
  EXPECT_EQ((*sas_a)["device_id"], b_id);
  EXPECT_EQ((*sas_b)["device_id"], a_id);
  const std::string pairing_id = pid["ok"];
  for (HubHost* h : {&b, &a}) {
    auto confirmed = h->call("confirm_pairing_sas", nlohmann::json{{"pairingId", pairing_id}, {"expectedSas", (*sas_a)["sas"]}}.dump());
    ASSERT_TRUE(confirmed.contains("ok")) << h->name << confirmed.dump();
  }
  ASSERT_TRUE(a.p->next_event("onPairingVerified", kWaitMs));
  ASSERT_TRUE(b.p->next_event("onPairingVerified", kWaitMs));
  const auto paired = [](const nlohmann::json& row) { return row.value("paired", false); };
  EXPECT_TRUE(a.row_with("device_id", b_id, paired)) << "A does not list B as paired";
  EXPECT_TRUE(b.row_with("device_id", a_id, paired)) << "B does not list A as paired";

  // Both restart on the same folders; the paired peers find each other again
  // and the link is proven by reconnect authentication, with no new pairing.
  EXPECT_EQ(a.p->finish(), 0) << a.p->log_text();
  EXPECT_EQ(b.p->finish(), 0) << b.p->log_text();
  ASSERT_TRUE(b.start(socket, 2));
  ASSERT_TRUE(a.start(socket, 2));
  // The device with the lower visible key redials and challenges the other,
  // which proves itself; the dialer confirms only a proof that verified
  // under the pairing key both kept.
  const std::string a_token = a.call("local_visible_code")["ok"];
  HubHost& dialer = a_token < b_token ? a : b;
  HubHost& responder = &dialer == &a ? b : a;
  EXPECT_TRUE(within_wait([&] {
    return dialer.p->log_text().find("ty=reconnect-confirm") != std::string::npos &&
           responder.p->log_text().find("ty=reconnect-proof") != std::string::npos;
  })) << dialer.p->log_text() << "\n----\n" << responder.p->log_text();
  EXPECT_TRUE(a.p->events_read("onPairingSasReady").empty());
  EXPECT_TRUE(b.p->events_read("onPairingSasReady").empty());
}

// A host killed outright says nothing to anyone: the hub sees its socket
// close and ends its links on the other host at once, long before the
// link's own idle probe would find it gone.
TEST_F(HubPair, AKilledHostsLinkEndsOnTheOtherHostAtOnce) {
  ASSERT_TRUE(a.start(socket, 1));
  ASSERT_TRUE(b.start(socket, 1));
  const std::string b_token = b.call("local_visible_code")["ok"];
  auto seen = a.row_with("ble_token", b_token, [](const nlohmann::json& row) { return row["ble_addr"].is_string(); });
  ASSERT_TRUE(seen) << "A never listed B's beacon " << b_token;
  const std::string b_addr = (*seen)["ble_addr"];
  auto dialed = a.call("ble_begin_connect", nlohmann::json{{"deviceId", b_addr}}.dump());
  ASSERT_TRUE(dialed.contains("ok")) << dialed.dump();
  ASSERT_TRUE(a.p->wait_for_log("connect(" + b_addr + "): TX subscribed + wire ready", 1, kWaitMs)) << a.p->log_text();
  const auto dropped = "central link " + b_addr + " dropped (supervision timeout)";
  EXPECT_EQ(a.p->log_text().find(dropped), std::string::npos);
  b.p->kill_now();
  EXPECT_TRUE(a.p->wait_for_log(dropped, 1, kWaitMs)) << a.p->log_text();
  // A goes on: it still answers and its plane still runs.
  EXPECT_EQ(a.call("ble_plane_state")["ok"]["started"], true);
}

// Quick share with no LAN between the two: A shows a card, whose advert is
// the bare token of its code; B types the digits, finds that token through
// the hub, dials it and resolves the code over the link; both show the same
// six words, both confirm, and each holds the other as its quick-share peer.
TEST_F(HubPair, ACodeShownOnOneHostAndTypedOnTheOtherEstablishesAQuickShareOverTheHub) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with no LAN";
  ASSERT_TRUE(a.start(socket, 1, true));
  ASSERT_TRUE(b.start(socket, 1, true));
  const std::string a_id = a.call("get_nearby_device_id")["ok"], b_id = b.call("get_nearby_device_id")["ok"];
  auto card = a.call("quick_share_show", "{}");
  ASSERT_TRUE(card["ok"].is_object()) << card.dump();
  const std::string code = card["ok"]["numericCode"];
  // The call answers once the typed code reached A and the handshake began.
  auto pid = b.call("quick_share_begin_from_code", nlohmann::json{{"code", code}}.dump());
  ASSERT_TRUE(pid["ok"].is_string()) << pid.dump() << "\n" << b.p->log_text();
  auto words_a = a.p->next_event("onQuickShareSasReady", kWaitMs);
  auto words_b = b.p->next_event("onQuickShareSasReady", kWaitMs);
  ASSERT_TRUE(words_a && words_b) << a.p->log_text() << "\n----\n" << b.p->log_text();
  ASSERT_EQ((*words_a)["sas"].size(), 6u) << words_a->dump();
  EXPECT_EQ((*words_b)["sas"], (*words_a)["sas"]);
  for (HubHost* h : {&b, &a}) {
    auto confirmed = h->call("quick_share_confirm_sas", nlohmann::json{{"expectedSas", (*words_a)["sas"]}}.dump());
    ASSERT_TRUE(confirmed.contains("ok")) << h->name << confirmed.dump();
  }
  auto on_a = a.p->next_event("onQuickShareEstablished", kWaitMs);
  auto on_b = b.p->next_event("onQuickShareEstablished", kWaitMs);
  ASSERT_TRUE(on_a && on_b) << a.p->log_text() << "\n----\n" << b.p->log_text();
  EXPECT_EQ((*on_a)["peer_device_id"], b_id);
  EXPECT_EQ((*on_b)["peer_device_id"], a_id);
  // Nothing went over a LAN: neither host had one.
  EXPECT_TRUE(a.p->events_read("onQuickShareFailed").empty());
}

// Whether `h` lists the device `id` as paired now.
bool lists_paired(HubHost& h, const std::string& id) {
  auto listed = h.call("list_unified_devices");
  for (const auto& row : listed.value("ok", nlohmann::json::array()))
    if (row.contains("device_id") && row["device_id"] == id && row.value("paired", false) == true) return true;
  return false;
}

// The kill trial of a pairing: two fresh devices pair over the hub, both
// confirm the code, and one of them (the responder more often, whose record
// the peer may never have written) is killed at a random point around the
// confirms; started again on its folder, the two end up paired on both sides
// or on neither, never on one. Where only the survivor kept its record, it
// finds the restarted peer at its new address by its beacon, the peer refuses
// the reconnect, and after the third refused link the survivor drops the
// record and lists the peer as paired no more. QV_KILLS sets how many kills
// (3 by default), QV_KILL_SEED the seed.
TEST_F(HubPair, AnEndKilledAroundTheConfirmsLeavesNoHalfPairing) {
  const int kills = std::getenv("QV_KILLS") ? std::max(1, std::atoi(std::getenv("QV_KILLS"))) : 3;
  const unsigned seed = std::getenv("QV_KILL_SEED") ? static_cast<unsigned>(std::atoll(std::getenv("QV_KILL_SEED")))
                                                    : std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  int both = 0, neither = 0, converged_later = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(kill);
    auto ha = std::make_unique<HubHost>();
    auto hb = std::make_unique<HubHost>();
    ha->name = "A";
    hb->name = "B";
    ASSERT_TRUE(provision(*ha));
    ASSERT_TRUE(provision(*hb));
    ASSERT_TRUE(ha->start(socket, 1));
    ASSERT_TRUE(hb->start(socket, 1));
    std::string b_token, a_id, b_id;
    for (auto [host, cmd, out] : {std::tuple{hb.get(), "local_visible_code", &b_token},
                                  std::tuple{ha.get(), "get_nearby_device_id", &a_id},
                                  std::tuple{hb.get(), "get_nearby_device_id", &b_id}}) {
      auto got = host->call(cmd);
      ASSERT_TRUE(got["ok"].is_string()) << host->name << " " << cmd << ": " << got.dump();
      *out = got["ok"];
    }
    ASSERT_TRUE(ha->row_with("ble_token", b_token)) << "A never listed B's beacon " << b_token;
    auto pid = ha->call("begin_pairing_over_ble", nlohmann::json{{"deviceId", b_token}}.dump());
    ASSERT_TRUE(pid["ok"].is_string()) << pid.dump();
    auto sas_a = ha->p->next_event("onPairingSasReady", kWaitMs);
    auto sas_b = hb->p->next_event("onPairingSasReady", kWaitMs);
    ASSERT_TRUE(sas_a && sas_b) << ha->p->log_text() << "\n----\n" << hb->p->log_text();
    const std::string confirm =
        nlohmann::json{{"pairingId", pid["ok"]}, {"expectedSas", (*sas_a)["sas"]}}.dump();
    // The responder confirms; the kill lands somewhere in what follows.
    auto confirmed = hb->call("confirm_pairing_sas", confirm);
    ASSERT_TRUE(confirmed.contains("ok")) << confirmed.dump();
    HubHost& victim = rng() % 4 == 0 ? *ha : *hb;
    // Now and then before the initiator's confirm, else within 30 ms of it,
    // where the two confirms cross on the link.
    if (rng() % 4 != 0) {
      ha->p->send(ha->id++, "confirm_pairing_sas", confirm);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30'000));
    }
    victim.p->kill_now();
    ASSERT_TRUE(victim.start(socket, 2)) << "the killed device starts again on what it stored";
    bool settled_at_once = true;
    bool agreed = false, paired = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!agreed && std::chrono::steady_clock::now() < end) {
      const bool on_a = lists_paired(*ha, b_id), on_b = lists_paired(*hb, a_id);
      agreed = on_a == on_b;
      paired = on_a;
      if (!agreed) {
        settled_at_once = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    EXPECT_TRUE(agreed) << "half pairing, " << victim.name << " killed: A lists B paired " << lists_paired(*ha, b_id)
                        << ", B lists A paired "
                        << lists_paired(*hb, a_id) << "\n" << ha->p->log_text() << "\n----\n" << hb->p->log_text();
    both += agreed && paired;
    neither += agreed && !paired;
    converged_later += agreed && !settled_at_once;
    EXPECT_EQ(ha->p->finish(), 0);
    EXPECT_EQ(hb->p->finish(), 0);
  }
  std::cout << fmt::format("[ figure ] {} pairing kills (seed {}): {} paired on both sides, {} on neither, {} of them "
                           "only after a half record was dropped\n",
                           kills, seed, both, neither, converged_later);
}

}  // namespace detail_invoke_ble_hub_test
}  // namespace qv::testing
