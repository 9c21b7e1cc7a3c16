// The carrier switch between two command hosts of one account in two network
// namespaces, both on the simulated BLE medium (qv-ble-hub) with their BLE
// control running and the BLE link their sightings of each other dialled,
// proved with their certificates, A sending B a 1 GiB file over the veth.
// Mid-file the LAN is cut, in one row silently (the veth taken down on A's
// side: only the data plane's stall bound finds it), in the other by reset (both hosts answer
// every TCP segment they send on the veth with a reset, so the loss is seen
// at once and the LAN refuses new connections). The LAN comes back as soon
// as A reports the loss, or once the control has moved too when A's mirror
// holds a BLE standby wire (no direct Wi-Fi group forms between these hosts,
// so the send waits for its LAN).
// From the cut to the next byte A sends on the path again, split into:
//   - detection: the cut to A's first onPathDropped or onTransferBlocked;
//   - control over BLE: the cut to A's mirror leaving its LAN control wire
//     ("control wire marked dead: Lan", which A logs at debug), measured only
//     when a BLE standby wire was armed on A's live mirror by then
//     ("BLE re-armed as standby control on a live session mirror"); the LAN
//     then stays cut until the control has moved (the mirror's silence bound
//     is longer than the data plane's stall bound). Without a standby the
//     control stays on the dead LAN wire and the line says so;
//   - path admitted: the LAN back to A's onPathRestored (or onTransferResumed);
//   - data resumed: from there to A's next onBytesSent beyond what it had
//     sent before the cut.
// The switch's own cost is all of it but the detection (whose length is the
// silence bound) and the heal's own command, and its ratio is to the
// reference, in the same run: a fresh send's start_transfer to its first
// onBytesSent over the same healed veth. Skipped with the reason where
// namespaces, the hub or the fixture cannot be made.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/invoke_send.h"
#include "testing/child_process.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/temp_dir.h"

namespace qv::bench_carrier_switch {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStepWaitMs = 120'000;
// A link's certificate proof over the hub takes well under a second.
constexpr int kProofWaitMs = 30'000;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kCutAfter = std::uint64_t{64} << 20;

fs::path build_program(const char* folder, const char* name) {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / folder / name;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A file of `size` bytes, a hole with its name at the start.
fs::path sparse_file(const fs::path& dir, const std::string& name, std::uint64_t size) {
  const fs::path p = dir / name;
  std::ofstream(p) << name;
  fs::resize_file(p, size);
  return p;
}

std::uint64_t sent_of(const Json& e) { return e.value("bytes_sent", std::uint64_t{0}); }

// The hub, the two namespaces and the two hosts, B receiving and visible, A
// having found it; `error` says why not.
struct SwitchRig {
  testing::TempDir home_a, home_b, files;
  std::unique_ptr<testing::NetnsPair> pair;
  std::unique_ptr<testing::peer_e2e::PeerProcess> hub;
  std::optional<testing::InvokeProcess> a, b;
  std::string b_id, error, ble_link = "not dialed";
  int id = 1;

  SwitchRig() {
    auto made = testing::NetnsPair::create();
    if (!made) {
      error = made.error();
      return;
    }
    pair = std::move(*made);
    const std::string fixture = build_program("testing", "qv-fixture").string();
    const auto folder = [](const testing::TempDir& h) { return (h.path() / "com.quorvane.app").string(); };
    if (!testing::run_command_with_timeout({fixture, "provision", folder(home_a), "Alpha"}, {}, kStepWaitMs).exited_ok() ||
        !testing::run_command_with_timeout({fixture, "join", folder(home_a), folder(home_b), "Beta"}, {}, kStepWaitMs)
             .exited_ok()) {
      error = "could not provision the two devices";
      return;
    }
    const fs::path socket = files.path() / "hub.sock";
    hub = std::make_unique<testing::peer_e2e::PeerProcess>(
        std::vector<std::string>{build_program("ble", "qv-ble-hub").string(), socket.string()}, files.path() / "hub.err");
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(socket)) {
      error = "the BLE hub did not start";
      return;
    }
    const std::string invoke = build_program("testing", "qv-invoke").string();
    const auto options = [&](const testing::TempDir& h) {
      testing::InvokeOptions o;
      // The mirror's wire deaths are its debug lines; nothing else of it is per frame.
      // The BLE link's proof at the dialing end is a debug line of its own,
      // and so is the rung that carried the send.
      o.log = "qv=info,qv::wire::mirror=debug,qv::transport::ble=debug,qv::svc::nearby=debug";
      o.stderr_file = h.path() / "stderr.txt";
      o.env["QV_BLE_HUB"] = socket.string();
      return o;
    };
    a.emplace(home_a.path(), testing::NetnsPair::in_ns(pair->a(), {invoke}), options(home_a));
    b.emplace(home_b.path(), testing::NetnsPair::in_ns(pair->b(), {invoke}), options(home_b));
    for (auto* h : {&*a, &*b}) {
      for (const auto& [cmd, args] : {std::pair<std::string, std::string>{"new_core", ""},
                                      {"register_nearby_listeners", ""},
                                      {"register_unified_listeners", ""},
                                      {"set_ble_visible", R"({"mode":"contacts-only"})"},
                                      {"start_ble_control", ""}}) {
        if (!bench::invoke_ok(h->call(id++, cmd, args))) {
          error = cmd + " failed";
          return;
        }
      }
    }
    const bool ready = bench::invoke_ok(b->call(id++, "start_receiver")) &&
                       bench::invoke_ok(b->call(id++, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})")) &&
                       bench::invoke_ok(a->call(id++, "start_nearby_discovery"));
    auto seen = ready ? a->next_event("onNearbyDeviceAppeared", kStepWaitMs) : std::nullopt;
    if (!seen) {
      error = "the hosts did not find each other";
      return;
    }
    b_id = (*seen)["device"]["device_id"];
    prove_ble_link();
  }

  // Each host sights the other's beacon over the hub and, the other being a
  // device of its account, dials it; the two prove the link with their
  // certificates, and an own-device send then takes it as its first rung and
  // keeps it as a control wire. `ble_link` says how far that got.
  void prove_ble_link() {
    if (!a->wait_for_log("reading the lines that follow on a proven link", 1, kProofWaitMs) ||
        !b->wait_for_log("reading the lines that follow on a proven link", 1, kProofWaitMs)) {
      ble_link = "the two never proved a BLE link with their certificates";
      return;
    }
    ble_link = "proven";
  }

  // Opens a send of `file` with its path set and starts it: the session id
  // and the start's call id, or none (`error` says why).
  std::optional<std::pair<std::string, int>> start_send(const fs::path& file, Clock::time_point* started_at = nullptr) {
    Clock::time_point at;
    // 4 MiB blocks: the file list of an own-device send goes over its BLE
    // anchor, whose one line holds at most 64 KiB (1 GiB in 1 MiB blocks
    // would list 1,024 block hashes, about 92 KB sealed).
    auto started = bench::start_invoke_send(*a, id, b_id, file, 4 << 20, at);
    if (!started) error = "could not open the send";
    if (started_at) *started_at = at;
    return started;
  }

  // The first of the events `names` of session `sid` A reports from now on,
  // and when it came (read in 5 ms turns); none within the step's bound.
  std::optional<std::pair<std::string, Clock::time_point>> first_of(std::initializer_list<const char*> names,
                                                                    const std::string& sid) {
    std::map<std::string, std::size_t> before;
    for (const char* n : names) before[n] = a->events_read(n).size();
    const auto end = Clock::now() + std::chrono::milliseconds(kStepWaitMs);
    while (Clock::now() < end) {
      for (const char* n : names) {
        const auto read = a->events_read(n);
        for (std::size_t i = before[n]; i < read.size(); ++i) {
          if (read[i].value("sessionId", std::string()) == sid) return std::pair{std::string(n), Clock::now()};
        }
        before[n] = read.size();
      }
      (void)a->next_event(*names.begin(), 5, [&](const Json& p) { return p.value("sessionId", std::string()) == sid; });
    }
    return std::nullopt;
  }
};

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

constexpr std::string_view kStandbyArmed = "BLE re-armed as standby control on a live session mirror";
constexpr std::string_view kLanWireDead = "control wire marked dead: Lan";

// A's send went out on the BLE rung (its debug line), so the link is one of
// the session's control wires from the start.
bool ble_anchored(const std::string& log) {
  constexpr std::string_view carried = "send ladder: this rung carried the send";
  const auto at = log.find(carried);
  if (at == std::string::npos) return false;
  const auto line_end = log.find('\n', at);
  return log.substr(at, line_end - at).find("rung=Ble") != std::string::npos;
}

// When A's log first holds one more `kLanWireDead` than `before`, read on a
// thread of its own in 2 ms turns (only what the log gained since the last
// turn, so the turn stays short however long the log grows) while the main
// thread reads A's events; `stop` ends it. The LAN is healed at this
// instant, so a coarse turn would stand in the switch's figures.
class LanWireDeathWatch {
 public:
  LanWireDeathWatch(fs::path log, std::size_t before) {
    t_ = std::thread([this, log = std::move(log), before] {
      std::ifstream in;
      std::string carry;
      std::size_t seen = 0;
      std::streamoff at = 0;
      while (!stop_.load()) {
        if (!in.is_open()) in.open(log, std::ios::binary);
        if (in.is_open()) {
          in.clear();
          in.seekg(at);
          std::string gained((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          at += static_cast<std::streamoff>(gained.size());
          // A needle cut by the turn's end is found whole in the next turn.
          std::string text = carry + gained;
          seen += count_of(text, kLanWireDead);
          const std::size_t keep = std::min(text.size(), kLanWireDead.size() - 1);
          carry = text.substr(text.size() - keep);
          if (seen >= before + 1) {
            at_ = Clock::now();
            seen_ = true;
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~LanWireDeathWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  // Waits up to `ms` for the death; its instant, or none.
  std::optional<Clock::time_point> wait(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!seen_.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!seen_.load()) return std::nullopt;
    stop();
    return at_;
  }

 private:
  std::atomic<bool> stop_{false}, seen_{false};
  Clock::time_point at_{};
  std::thread t_;
};

// How the LAN between the hosts is cut: silently (A's veth down, nothing is
// said) or by reset (every TCP segment either host sends on its veth is
// answered with a reset, so the connections break at once and new ones are
// refused until the rules go).
enum class LanCut : std::uint8_t { Silent, Reset };

constexpr const char* kResetTable = "qvswitchreset";

std::expected<void, std::string> cut_lan(const testing::NetnsPair& pair, LanCut how) {
  if (how == LanCut::Silent) return pair.cut(testing::NetnsCarrier::A, testing::NetnsCut::LinkDown);
  const std::string t = kResetTable;
  for (const testing::NetnsHost* host : {&pair.a(), &pair.b()}) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"nft", "add table inet " + t},
          std::vector<std::string>{"nft", "add chain inet " + t + " out { type filter hook output priority 0 ; }"},
          std::vector<std::string>{"nft", "add rule inet " + t + " out oifname " + host->ifname +
                                              " meta l4proto tcp reject with tcp reset"}}) {
      if (!testing::NetnsPair::run_in(*host, argv).exited_ok()) return std::unexpected("nftables refused: " + argv[1]);
    }
  }
  return {};
}

std::expected<void, std::string> heal_lan(const testing::NetnsPair& pair, LanCut how) {
  if (how == LanCut::Silent) return pair.heal(testing::NetnsCarrier::A, testing::NetnsCut::LinkDown);
  for (const testing::NetnsHost* host : {&pair.a(), &pair.b()})
    (void)testing::NetnsPair::run_in(*host, {"nft", std::string("delete table inet ") + kResetTable});
  return {};
}

void BM_CarrierSwitchAgainstAFreshSendsFirstByteVeth(benchmark::State& state, LanCut how) {
  const char* row = how == LanCut::Silent ? "veth down, silent" : "every TCP segment reset";
  SwitchRig rig;
  if (!rig.error.empty()) {
    std::printf("carrier switch (%s): skipped, %s\n", row, rig.error.c_str());
    state.SkipWithError(rig.error.c_str());
    return;
  }
  auto& a = *rig.a;
  // B's lines are read all along once its receive began: a host whose output
  // nobody reads stops at its next event.
  std::atomic<bool> done{false};
  std::thread drain;
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join{done, drain};
  for (auto _ : state) {
    auto started = rig.start_send(sparse_file(rig.files.path(), "big.bin", kGiB));
    if (!started) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    const auto& [sid, start_id] = *started;
    (void)rig.b->next_event("onIncomingSession", kStepWaitMs);
    drain = std::thread([&] {
      while (!done.load()) (void)rig.b->next_event("onIncomingFileCompleted", 100);
    });
    if (!a.next_event("onBytesSent", kStepWaitMs, [](const Json& p) { return sent_of(p) >= kCutAfter; })) {
      const auto answer = a.answer_of(start_id, 0);
      std::uint64_t most = 0;
      for (const auto& e : a.events_read("onBytesSent")) most = std::max(most, sent_of(e));
      std::printf("carrier switch: the send did not get going (%s) after %llu bytes\n", answer.value_or("no answer").c_str(),
                  static_cast<unsigned long long>(most));
      state.SkipWithError("the send did not get going");
      return;
    }
    LanWireDeathWatch lan_death(rig.home_a.path() / "stderr.txt", count_of(a.log_text(), kLanWireDead));
    const auto cut_at = Clock::now();
    if (auto cut = cut_lan(*rig.pair, how); !cut) {
      state.SkipWithError(cut.error().c_str());
      return;
    }
    std::uint64_t before_cut = 0;
    for (const auto& e : a.events_read("onBytesSent")) before_cut = std::max(before_cut, sent_of(e));
    auto detected = rig.first_of({"onPathDropped", "onTransferBlocked"}, sid);
    // With a standby BLE wire (armed before the cut or since) the veth stays
    // down until the control has left the LAN wire, so that phase is measured too.
    const bool standby = count_of(a.log_text(), kStandbyArmed) > 0 || ble_anchored(a.log_text());
    const auto control_moved = standby ? lan_death.wait(kStepWaitMs) : std::nullopt;
    lan_death.stop();
    // The LAN is back once the heal's command has run (its process start is
    // most of its time); that time is the bench's, not the switch's.
    const auto heal_began = Clock::now();
    (void)heal_lan(*rig.pair, how);
    const auto healed_at = Clock::now();
    if (!detected) {
      state.SkipWithError("A never reported the cut");
      return;
    }
    for (const auto& e : a.events_read("onBytesSent")) before_cut = std::max(before_cut, sent_of(e));
    auto admitted = rig.first_of({"onPathRestored", "onTransferResumed"}, sid);
    auto resumed = a.next_event("onBytesSent", kStepWaitMs, [&](const Json& p) { return sent_of(p) > before_cut; });
    const auto resumed_at = Clock::now();
    if (!admitted || !resumed) {
      std::printf("carrier switch (%s): detection %.1f ms (%s), then with the LAN back: %s, %s; the send's answer: %s; "
                  "the BLE link between the hosts: %s\n",
                  row, ms_between(cut_at, detected->second), detected->first.c_str(),
                  admitted ? admitted->first.c_str() : "no onPathRestored or onTransferResumed",
                  resumed ? "bytes again" : "no byte beyond the cut", a.answer_of(start_id, 0).value_or("none yet").c_str(),
                  rig.ble_link.c_str());
      state.SkipWithError("the send did not come back after the LAN did");
      return;
    }
    if (!a.answer_of(start_id, kStepWaitMs * 5)) {
      state.SkipWithError("the 1 GiB send did not end");
      return;
    }
    // The rest of the file after the switch: a receiver still holding the
    // dead stream's claim on the file would hold the send here.
    const double rest_ms = ms_between(resumed_at, Clock::now());

    // The reference: a fresh send over the healed veth, its start to its first byte.
    Clock::time_point fresh_at;
    auto fresh = rig.start_send(sparse_file(rig.files.path(), "fresh.bin", kCutAfter), &fresh_at);
    const std::string fresh_sid = fresh ? fresh->first : std::string();
    auto first = fresh ? a.next_event("onBytesSent", kStepWaitMs, [&](const Json& p) { return p.value("sessionId", std::string()) == fresh_sid; })
                       : std::nullopt;
    const auto first_at = Clock::now();
    if (!first) {
      std::printf("carrier switch: the fresh send sent nothing (%s)\n",
                  fresh ? a.answer_of(fresh->second, 0).value_or("no answer").c_str() : rig.error.c_str());
      state.SkipWithError("the fresh send sent nothing");
      return;
    }
    (void)a.answer_of(fresh->second, kStepWaitMs);

    const double detection = ms_between(cut_at, detected->second);
    const double admitted_ms = ms_between(healed_at, admitted->second);
    const double data_ms = ms_between(admitted->second, resumed_at);
    const double total = ms_between(cut_at, resumed_at);
    const double until_healed = ms_between(detected->second, heal_began);
    const double heal_ms = ms_between(heal_began, healed_at);
    // The switch's own cost: what follows the detection (whose length is the
    // silence bound itself), less the heal's command.
    const double own = total - detection - heal_ms;
    const double reference = ms_between(fresh_at, first_at);
    state.counters["detection_ms"] = detection;
    state.counters["path_admitted_ms"] = admitted_ms;
    state.counters["data_resumed_ms"] = data_ms;
    state.counters["cut_to_next_byte_ms"] = total;
    state.counters["fresh_first_byte_ms"] = reference;
    state.counters["heal_command_ms"] = heal_ms;
    state.counters["switch_own_ms"] = own;
    state.counters["ratio"] = own / reference;
    state.counters["ratio_with_detection"] = total / reference;
    state.counters["rest_of_send_ms"] = rest_ms;
    std::string control = "no BLE standby wire was armed on A's mirror, so the control stayed on the LAN wire";
    if (standby && control_moved) {
      const double moved = ms_between(cut_at, *control_moved);
      state.counters["control_over_ble_ms"] = moved;
      char buf[128];
      std::snprintf(buf, sizeof buf, "the LAN control wire left %.1f ms after the cut", moved);
      control = buf;
    } else if (standby) {
      control = "a BLE standby wire was armed, but the LAN control wire was not left while the veth was down";
    }
    std::printf(
        "carrier switch over veth (%s; LAN back once the cut is seen): cut to next byte %.1f ms = detection %.1f ms (%s) + "
        "to the heal %.1f ms + the heal's command %.1f ms + LAN back to path admitted %.1f ms + data resumed %.1f ms; "
        "control over BLE: %s; the switch's own cost (all but the detection and the heal's command) %.1f ms; a fresh "
        "send's start to first byte %.1f ms; ratio %.1f (%.1f with the detection); the rest of the send after the next "
        "byte %.1f ms; the BLE link between the hosts: %s\n",
        row, total, detection, detected->first.c_str(), until_healed, heal_ms, admitted_ms, data_ms, control.c_str(), own,
        reference, own / reference, total / reference, rest_ms, rig.ble_link.c_str());
  }
}
BENCHMARK_CAPTURE(BM_CarrierSwitchAgainstAFreshSendsFirstByteVeth, silent, LanCut::Silent)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CarrierSwitchAgainstAFreshSendsFirstByteVeth, reset, LanCut::Reset)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace qv::bench_carrier_switch
