// Accept on the receiving person's page to the first byte of the file on
// that person's disk, between two accounts that are friends, each a qv-invoke
// host (the page's command dispatcher) in a network namespace of its own, the
// test account server brought to each host's 127.0.0.1: alice offers a file
// to bob's device, bob's host raises the offer, and the clock runs from bob's
// respond_transfer_offer (as the page's Accept calls it) to bob's first
// progress event that says bytes were committed to his disk. The reference,
// between the same two namespaces in the same run: two devices of one
// account, a send's opening (create_send_session, its paths, start_transfer
// as the page calls them) to the receiver's first such event over the
// same-account ladder. The two pairs run one after the other, since a
// receiver's fixed ports allow one per namespace. The counter `ratio` is ours
// over the reference (aim ≤ 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/invoke_send.h"
#include "bench/median.h"
#include "testing/account_server.h"
#include "testing/child_process.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/peer_server_relays.h"
#include "testing/temp_dir.h"

namespace qv::bench_offer_accept_first_byte {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kStepWaitMs = 120'000;
constexpr std::uint64_t kFileBytes = 8 << 20;
constexpr std::uint32_t kBlock = 1 << 20;

fs::path testing_program(const char* name) {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "testing" / name;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One command host and the calls' running id.
struct Host {
  testing::TempDir home;
  std::optional<testing::InvokeProcess> p;
  int id = 1;
  std::optional<Json> ok(const std::string& cmd, const Json& args = Json::object()) {
    return bench::invoke_ok(p->call(id++, cmd, args.dump()));
  }
};

// `file` described by `h` as the page does before a send, and the paths
// entry naming it; none (with `why`) when refused.
std::optional<Json> described(Host& h, const fs::path& file, Json& paths, std::string& why) {
  auto meta = h.ok("read_file_meta", {{"localPath", file.string()}, {"blockSize", kBlock}});
  if (!meta) {
    why = "read_file_meta refused";
    return std::nullopt;
  }
  paths = {{{"fileId", (*meta)["fileId"]}, {"path", file.string()}}};
  return meta;
}

bool commits_bytes(const Json& e) { return e.value("committed_offset", std::uint64_t{0}) > 0; }

// How many progress events of `rx` so far say bytes are committed to its
// disk (one send runs at a time).
std::size_t bytes_on_disk_events(const testing::InvokeProcess& rx) {
  std::size_t n = 0;
  for (const auto& e : rx.events_read("onIncomingProgress")) n += commits_bytes(e) ? 1 : 0;
  return n;
}

// Until `rx` tells of bytes on its disk beyond the `before` such events it
// had told of, while `tx`'s lines are read too; whether it did. The wait on
// `rx` ends as its line comes, so the time is the event's own.
bool first_bytes_on_disk(testing::InvokeProcess& rx, testing::InvokeProcess& tx, std::size_t before) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStepWaitMs);
  while (Clock::now() < deadline) {
    std::size_t seen = 0;
    if (rx.next_event("onIncomingProgress", 20, [&](const Json& e) { return commits_bytes(e) && ++seen > before; }))
      return true;
    (void)tx.next_event("a name no event has", 1);
  }
  return false;
}

fs::path pattern_file(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path p = dir / name;
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 16, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 131 + 17) & 0xff);
  for (std::uint64_t done = 0; done < kFileBytes; done += chunk.size()) out.write(chunk.data(), std::streamsize(chunk.size()));
  return p;
}

// Every file whose name begins with `name` under `root` goes, so the next round lands fresh.
void drop_received(const fs::path& root, const std::string& name) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file(ec) && e.path().filename().string().starts_with(name)) found.push_back(e.path());
  for (const auto& p : found) fs::remove(p, ec);
}

// alice in namespace a and bob in b, friends on the test server; bob
// receives. The medians of accept to first byte, or none (`why`).
std::optional<double> accept_to_first_byte(const testing::NetnsPair& pair, const fs::path& file, std::string& why) {
  testing::TestAccountServer::Options options;
  options.plain = true;
  auto server = testing::TestAccountServer::start(options);
  if (!server) {
    why = server.error();
    return std::nullopt;
  }
  auto relays = testing::peer_e2e::relay_server_into(**server, {&pair.a(), &pair.b()});
  if (!relays) {
    why = relays.error();
    return std::nullopt;
  }
  const std::string invoke = testing_program("qv-invoke").string();
  Host alice, bob;
  std::string alice_account, bob_account;
  for (auto [h, name, ns] : {std::tuple{&alice, "alice", &pair.a()}, std::tuple{&bob, "bob", &pair.b()}}) {
    const fs::path downloads = h->home.path() / "downloads";
    fs::create_directories(downloads);
    testing::InvokeOptions o;
    o.log = "qv=info";
    o.stderr_file = h->home.path() / "host.log";
    h->p.emplace(h->home.path(), testing::NetnsPair::in_ns(*ns, {invoke}), o);
    std::optional<Json> info;
    if (!h->ok("new_core", {{"downloadDir", downloads.string()}}) || !h->ok("create_account", {{"displayName", name}}) ||
        !h->ok("set_server_url", {{"url", (*server)->signal_url()}}) || !(info = h->ok("register_with_server")) ||
        !info->is_object() || !h->ok("set_signal_server", {{"url", (*server)->signal_url() + "/ws"}}) ||
        !h->ok("register_transfer_offer_listener") || !h->ok("start_presence_heartbeat")) {
      why = std::string(name) + " could not open a registered account";
      return std::nullopt;
    }
    (h == &alice ? alice_account : bob_account) = info->value("account_id", "");
  }
  if (!alice.ok("send_friend_request", {{"handleOrUsername", bob_account}}) ||
      !bob.ok("respond_friend_request", {{"accountId", alice_account}, {"accept", true}}) || !alice.ok("list_friends") ||
      !bob.ok("list_friends") || !bob.ok("start_receiver")) {
    why = "alice and bob could not become friends";
    return std::nullopt;
  }
  // The page sends to a friend's one device by the id the server lists.
  auto devices = alice.ok("list_friend_devices", {{"accountId", bob_account}});
  if (!devices || !devices->is_array() || devices->size() != 1) {
    why = "alice's host lists no one device of bob: " + (devices ? devices->dump() : std::string("refused"));
    return std::nullopt;
  }
  const Json bob_device = (*devices)[0].value("device_id", "");
  Json paths;
  auto meta = described(alice, file, paths, why);
  if (!meta) return std::nullopt;
  std::vector<double> ms;
  for (int round = 0; round < kRuns; ++round) {
    auto offer = alice.ok("create_transfer_offer_to_device", {{"toAccount", bob_account},
                                                              {"files", {*meta}},
                                                              {"paths", paths},
                                                              {"targetDeviceId", bob_device}});
    if (!offer || !offer->is_string()) {
      why = "alice's offer was refused";
      return std::nullopt;
    }
    const std::string offer_id = *offer;
    if (!testing::next_event_draining(*bob.p, *alice.p, "onIncomingOffer", kStepWaitMs,
                                      [&](const Json& e) { return e.value("offer_id", "") == offer_id; })) {
      why = "bob's host raised no offer card";
      return std::nullopt;
    }
    const std::size_t before = bytes_on_disk_events(*bob.p);
    const int accept_id = bob.id++;
    const auto t0 = Clock::now();
    bob.p->send(accept_id, "respond_transfer_offer", Json{{"offerId", offer_id}, {"accept", true}}.dump());
    if (!first_bytes_on_disk(*bob.p, *alice.p, before)) {
      why = "no byte of the accepted file reached bob's disk:\n" + alice.p->log_text();
      return std::nullopt;
    }
    ms.push_back(ms_since(t0));
    // The whole file before the next offer, so one send runs at a time.
    const auto whole = Clock::now() + std::chrono::milliseconds(kStepWaitMs);
    while (bob.p->events_read("onIncomingFileCompleted").size() < std::size_t(round + 1) && Clock::now() < whole)
      (void)testing::next_event_draining(*bob.p, *alice.p, "a name no event has", 20);
    drop_received(bob.home.path() / "downloads", file.stem().string());
  }
  return bench::median_of(ms);
}

// Two devices of one account, the sender in namespace a: the median of a
// send's start to its first byte on the receiver's disk, or none (`why`).
std::optional<double> own_send_to_first_byte(const testing::NetnsPair& pair, const fs::path& file, std::string& why) {
  Host a, b;
  const auto folder = [](const Host& h) { return (h.home.path() / "com.quorvane.app").string(); };
  const std::string fixture = testing_program("qv-fixture").string();
  if (!testing::run_command_with_timeout({fixture, "provision", folder(a), "Alpha"}, {}, kStepWaitMs).exited_ok() ||
      !testing::run_command_with_timeout({fixture, "join", folder(a), folder(b), "Beta"}, {}, kStepWaitMs).exited_ok()) {
    why = "could not provision the two devices";
    return std::nullopt;
  }
  const std::string invoke = testing_program("qv-invoke").string();
  for (auto [h, ns] : {std::pair{&a, &pair.a()}, std::pair{&b, &pair.b()}}) {
    testing::InvokeOptions o;
    o.log = "qv=info";
    o.stderr_file = h->home.path() / "host.log";
    h->p.emplace(h->home.path(), testing::NetnsPair::in_ns(*ns, {invoke}), o);
  }
  const bool ready = a.ok("new_core") && b.ok("new_core") && b.ok("start_receiver") &&
                     b.ok("set_nearby_visible", {{"visible", true}, {"timeoutSecs", 0}}) && a.ok("start_nearby_discovery");
  auto seen = ready ? a.p->next_event("onNearbyDeviceAppeared", kStepWaitMs) : std::nullopt;
  if (!seen) {
    why = "the own devices did not find each other";
    return std::nullopt;
  }
  const std::string b_id = (*seen)["device"]["device_id"];
  Json paths;
  auto meta = described(a, file, paths, why);
  if (!meta) return std::nullopt;
  std::vector<double> ms;
  for (int round = 0; round < kRuns; ++round) {
    // The ladder starts with the session's opening: the file may be on its
    // way before start_transfer is called.
    const std::size_t before = bytes_on_disk_events(*b.p);
    const auto t0 = Clock::now();
    auto sid = a.ok("create_send_session", {{"receiverDeviceId", b_id}, {"files", {*meta}}});
    if (!sid || !sid->is_string() || !a.ok("set_send_file_paths", {{"sessionId", *sid}, {"paths", paths}})) {
      why = "the own device's send could not be opened";
      return std::nullopt;
    }
    const int start_id = a.id++;
    a.p->send(start_id, "start_transfer", Json{{"sessionId", *sid}}.dump());
    if (!first_bytes_on_disk(*b.p, *a.p, before)) {
      why = "the own device's send put no byte on its disk";
      return std::nullopt;
    }
    ms.push_back(ms_since(t0));
    (void)a.p->answer_of(start_id, kStepWaitMs);
    drop_received(b.home.path(), file.stem().string());
  }
  return bench::median_of(ms);
}

void BM_OfferAcceptToFirstByteVsOwnSendVeth(benchmark::State& state) {
  auto pair = testing::NetnsPair::create();
  if (!pair) {
    std::printf("offer accept to first byte: skipped, %s\n", pair.error().c_str());
    return state.SkipWithError(pair.error().c_str());
  }
  testing::TempDir files;
  const fs::path file = pattern_file(files.path(), "offered.bin");
  for (auto _ : state) {
    std::string why;
    const auto ours = accept_to_first_byte(**pair, file, why);
    const auto reference = ours ? own_send_to_first_byte(**pair, file, why) : std::nullopt;
    if (!reference) {
      std::printf("offer accept to first byte: %s\n", why.c_str());
      return state.SkipWithError("a run failed");
    }
    const double ratio = *ours / *reference;
    state.counters["accept_ms"] = *ours;
    state.counters["own_send_ms"] = *reference;
    state.counters["ratio"] = ratio;
    std::printf("offer accept to first byte over veth: bob's Accept to his first byte on disk %.1f ms against a "
                "same-account send's start to its first byte %.1f ms, %.2fx (aim <= 1.5x)\n",
                *ours, *reference, ratio);
  }
}
BENCHMARK(BM_OfferAcceptToFirstByteVsOwnSendVeth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace qv::bench_offer_accept_first_byte
