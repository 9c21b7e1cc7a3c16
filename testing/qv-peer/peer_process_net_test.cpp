// qv-peer as separate processes: resume after a SIGKILL of either side (on
// loopback, on ports the system picks), and two devices in two network
// namespaces on the real ports and the real nearby group, the receiver found
// by discovery alone (skipped with a message where namespaces cannot be made).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/transports/webrtc/gst/gst_peer.h"
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_process_net_test {

namespace fs = std::filesystem;

std::string peer_program() { return sibling_program("qv-peer"); }

::testing::AssertionResult make_two_devices(const fs::path& a, const fs::path& b) {
  return peer_e2e::make_two_devices(peer_program(), a, b);
}

// One receiver process on loopback; its scratch folder (partial files) is
// kept inside the test's folder, so a killed one leaves nothing behind.
struct LoopbackPeers {
  TempDir home;
  fs::path a = home / "a", b = home / "b", download = home / "downloads", scratch = home / "tmp";
  int runs = 0;

  std::unique_ptr<PeerProcess> receiver() {
    fs::create_directories(download);
    fs::create_directories(scratch);
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{peer_program(), "receive", a.string(), "--download", download.string(), "--bind",
                                 "127.0.0.1", "--data-port", "0", "--control-port", "0"},
        home / ("receiver-" + std::to_string(++runs) + ".log"), std::map<std::string, std::optional<std::string>>{
                                                                    {"TMPDIR", scratch.string()}});
  }
  std::unique_ptr<PeerProcess> sender(const nlohmann::json& ready, const std::vector<fs::path>& files) {
    std::vector<std::string> argv = {peer_program(), "send", b.string(), "--addr",
                                     "127.0.0.1:" + std::to_string(ready["control_port"].get<int>()), "--data-port",
                                     std::to_string(ready["data_port"].get<int>())};
    for (const auto& f : files) argv.push_back(f.string());
    return std::make_unique<PeerProcess>(argv, home / ("sender-" + std::to_string(++runs) + ".log"));
  }
};

// A send of one large file under way: the receiver has committed at least
// `blocks` blocks of it.
struct SendUnderWay {
  fs::path large;
  std::unique_ptr<PeerProcess> rx, tx;
  std::optional<nlohmann::json> ready;

  ::testing::AssertionResult start(LoopbackPeers& peers, std::uint64_t seed, std::uint64_t blocks) {
    large = peers.home / "src" / "large.bin";
    write_pattern(large, kLargeBytes, seed);
    rx = peers.receiver();
    ready = rx->ready();
    if (!ready) return ::testing::AssertionFailure() << "receiver: " << read_all(peers.home / "receiver-1.log");
    tx = peers.sender(*ready, {large});
    if (!rx->log().wait_until([&](const LineLog& l) { return committed_of(l, kLargeBytes) >= blocks * kBlock; })) {
      return ::testing::AssertionFailure() << "no progress: " << rx->log().text();
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(PeerProcessNet, ASenderKilledMidFileIsResumedByTheNextSendFromTheCommittedBlock) {
  LoopbackPeers peers;
  ASSERT_TRUE(make_two_devices(peers.a, peers.b));
  SendUnderWay cut;
  ASSERT_TRUE(cut.start(peers, 9, 3));
  const fs::path& large = cut.large;
  auto& rx = cut.rx;
  cut.tx->signal(SIGKILL);
  cut.tx->wait_exit();
  const std::uint64_t seen_before_cut = committed_of(rx->log(), kLargeBytes);
  // The receiver notices the line closing and keeps the partial file.
  ASSERT_TRUE(rx->log().wait_until([](const LineLog& l) { return !l.events("incoming_session_failed").empty(); }))
      << rx->log().text();
  EXPECT_TRUE(final_names(peers.download).empty());

  auto second = peers.sender(*cut.ready, {large});
  EXPECT_TRUE(exited_zero(second->wait_exit())) << second->log().text();
  const auto sessions = rx->log().events("incoming_session");
  ASSERT_EQ(sessions.size(), 2u) << rx->log().text();
  const auto& offsets = sessions[1]["committed_offsets"];
  ASSERT_EQ(offsets.size(), 1u) << sessions[1].dump();
  const std::uint64_t resumed_at = offsets.begin()->get<std::uint64_t>();
  // The receiver offers a block boundary at or after every commit seen
  // before the cut.
  EXPECT_GE(resumed_at, seen_before_cut);
  EXPECT_EQ(resumed_at % kBlock, 0u);
  EXPECT_LT(resumed_at, kLargeBytes);
  // What the second send really carried again: only the one block in flight
  // at the cut may cross twice, and that one was never committed.
  const auto resent = resent_bytes(rx->log(), sessions[0]["session_id"], second->log());
  ASSERT_TRUE(resent) << second->log().text();
  EXPECT_LT(resent->sent_twice(), kBlock) << "the first session committed " << resent->first_committed
                                          << " sealed bytes; the second send began at " << resent->second_started;
  EXPECT_TRUE(same_bytes(large, peers.download / "large.bin"));
  EXPECT_EQ(final_names(peers.download), std::set<std::string>{"large.bin"});
}

// The kill trial of the sender: a sender killed at a random point of a
// one-file send (after a random number of committed blocks, the last one
// among them, where the receiver then holds the whole file) and the same send
// made again, each time against the one receiver that kept running: the
// resend ends done at once (a file the receiver already holds whole is
// verified, not waited for), the file lands whole and right, and the scratch
// folder holds nothing once it has. QV_KILLS sets how many kills (3 by
// default), QV_KILL_SEED the seed.
TEST(PeerProcessNet, ASenderKilledAtRandomPointsIsFinishedByTheNextSendAndLeavesNothingBehind) {
  LoopbackPeers peers;
  ASSERT_TRUE(make_two_devices(peers.a, peers.b));
  constexpr std::uint64_t kBlocks = 8;
  const fs::path file = peers.home / "src" / "trial.bin";
  write_pattern(file, kBlocks * kBlock, 23);
  const int kills = std::getenv("QV_KILLS") ? std::max(1, std::atoi(std::getenv("QV_KILLS"))) : 3;
  const unsigned seed = std::getenv("QV_KILL_SEED") ? static_cast<unsigned>(std::atoll(std::getenv("QV_KILL_SEED")))
                                                    : std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto rx = peers.receiver();
  const auto ready = rx->ready();
  ASSERT_TRUE(ready) << rx->log().text();
  int whole_before_kill = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(kill);
    const std::uint64_t blocks = 1 + rng() % kBlocks;
    const auto sessions_before = rx->log().events("incoming_session").size();
    const auto failed_before = rx->log().events("incoming_session_failed").size();
    auto tx = peers.sender(*ready, {file});
    ASSERT_TRUE(rx->log().wait_until([&](const LineLog& l) {
      return l.events("incoming_session").size() > sessions_before &&
             (committed_of(l, kBlocks * kBlock, l.events("incoming_session").back()["session_id"]) >= blocks * kBlock ||
              tx->ended());
    })) << rx->log().text();
    const std::string killed_session = rx->log().events("incoming_session").back()["session_id"];
    tx->signal(SIGKILL);
    tx->wait_exit();
    whole_before_kill += blocks == kBlocks;
    // The receiver settles the killed session before anything is looked at:
    // a kill after the last commit can leave it finishing the file under its
    // final name, and a resend made meanwhile would be a second file.
    const auto of_killed = [&](const LineLog& l, const char* event) {
      const auto events = l.events(event);
      return std::any_of(events.begin(), events.end(),
                         [&](const nlohmann::json& e) { return e["session_id"] == killed_session; });
    };
    ASSERT_TRUE(rx->log().wait_until([&](const LineLog& l) {
      return of_killed(l, "incoming_file_completed") || of_killed(l, "incoming_session_failed");
    })) << rx->log().text();
    if (of_killed(rx->log(), "incoming_file_completed")) {
      // The kill came after the send had ended: nothing to finish.
      EXPECT_TRUE(same_bytes(file, peers.download / "trial.bin"));
      fs::remove(peers.download / "trial.bin");
      continue;
    }
    EXPECT_GT(rx->log().events("incoming_session_failed").size(), failed_before);
    auto again = peers.sender(*ready, {file});
    EXPECT_TRUE(exited_zero(again->wait_exit())) << "killed after " << blocks << " blocks\n" << again->log().text();
    EXPECT_EQ(final_names(peers.download), std::set<std::string>{"trial.bin"});
    EXPECT_TRUE(same_bytes(file, peers.download / "trial.bin"));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(peers.scratch)) {
      if (e.is_regular_file()) left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "killed after " << blocks << " blocks";
    fs::remove(peers.download / "trial.bin");
  }
  std::cout << fmt::format("[ figure ] {} sender kills (seed {}), {} after the last block was committed\n", kills, seed,
                           whole_before_kill);
}

TEST(PeerProcessNet, AReceiverKilledMidFileLeavesNoFinalFileAndTheNextRunSendsItWhole) {
  LoopbackPeers peers;
  ASSERT_TRUE(make_two_devices(peers.a, peers.b));
  SendUnderWay cut;
  ASSERT_TRUE(cut.start(peers, 11, 2));
  const fs::path& large = cut.large;
  cut.rx->signal(SIGKILL);
  cut.rx->wait_exit();
  // The sender sees its control line close and ends the send as failed.
  EXPECT_FALSE(exited_zero(cut.tx->wait_exit()));
  const auto failed = cut.tx->log().last();
  ASSERT_TRUE(failed) << cut.tx->log().text();
  EXPECT_EQ((*failed)["done"], false) << failed->dump();
  EXPECT_TRUE(final_names(peers.download).empty());

  auto rx2 = peers.receiver();
  const auto ready2 = rx2->ready();
  ASSERT_TRUE(ready2);
  auto second = peers.sender(*ready2, {large});
  EXPECT_TRUE(exited_zero(second->wait_exit())) << second->log().text();
  const auto sessions = rx2->log().events("incoming_session");
  ASSERT_EQ(sessions.size(), 1u) << rx2->log().text();
  for (const auto& [id, offset] : sessions[0]["committed_offsets"].items()) EXPECT_EQ(offset, 0u) << id;
  EXPECT_TRUE(same_bytes(large, peers.download / "large.bin"));
  EXPECT_EQ(final_names(peers.download), std::set<std::string>{"large.bin"});
}

// The scratch folders in `scratch` that are not the running receiver's:
// what killed receivers left and its start did not reclaim.
std::vector<std::string> foreign_scratch(const fs::path& scratch, pid_t running) {
  const std::string mine = "qv-dataplane-" + std::to_string(running) + "-";
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(scratch)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("qv-dataplane-") && !name.starts_with(mine)) out.push_back(name);
  }
  return out;
}

// The most files the receiver had under way at once: committed bytes seen
// and no completion yet.
std::size_t most_files_in_flight(const LineLog& receiver) {
  std::set<std::string> open;
  std::size_t most = 0;
  for (const auto& line : receiver.parsed()) {
    if (!line.is_object() || !line.contains("event")) continue;
    if (line["event"] == "incoming_progress") open.insert(line.value("file_id", ""));
    if (line["event"] == "incoming_file_completed") open.erase(line.value("file_id", ""));
    most = std::max(most, open.size());
  }
  return most;
}

// The kill trial of the receiver: a send of 2,000 small files, several of
// them in flight at once (up to 32 by default), whose receiver is killed again
// and again, each time at a point of its own (after a random number of
// completed files, wherever the kill then lands): every file under a final
// name is whole and holds its source's bytes, however far the receiver got,
// nothing half-written carries one, and each start reclaims at once the
// scratch folder (received bytes in the clear) the killed receiver left, the
// last one's included. QV_KILLS sets how many kills (3 by default),
// QV_KILL_SEED the seed.
TEST(PeerProcessNet, AReceiverKilledAtRandomPointsOfAManyFileSendLeavesOnlyWholeFinalFiles) {
  LoopbackPeers peers;
  ASSERT_TRUE(make_two_devices(peers.a, peers.b));
  constexpr int kFiles = 2000;
  std::vector<fs::path> sources;
  std::map<std::string, fs::path> by_name;
  for (int i = 0; i < kFiles; ++i) {
    const auto p = peers.home / "src" / fmt::format("f{:04}.bin", i);
    write_pattern(p, 1 + (static_cast<std::uint64_t>(i) * 977) % 9000, 100 + static_cast<std::uint64_t>(i));
    sources.push_back(p);
    by_name[p.filename().string()] = p;
  }
  const int kills = std::getenv("QV_KILLS") ? std::max(1, std::atoi(std::getenv("QV_KILLS"))) : 3;
  const unsigned seed = std::getenv("QV_KILL_SEED") ? static_cast<unsigned>(std::atoll(std::getenv("QV_KILL_SEED")))
                                                    : std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::size_t seen_whole = 0;
  std::size_t most_in_flight = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(kill);
    auto rx = peers.receiver();
    const auto ready = rx->ready();
    ASSERT_TRUE(ready) << rx->log().text();
    EXPECT_EQ(foreign_scratch(peers.scratch, rx->pid()), std::vector<std::string>{});
    auto tx = peers.sender(*ready, sources);
    const std::size_t after = rng() % 400;
    ASSERT_TRUE(rx->log().wait_until([&](const LineLog& l) {
      return l.events("incoming_file_completed").size() >= after || tx->ended();
    })) << rx->log().text();
    rx->signal(SIGKILL);
    rx->wait_exit();
    most_in_flight = std::max(most_in_flight, most_files_in_flight(rx->log()));
    // What the sender does once its peer is gone is not this test's subject;
    // waiting for it to give up would spend its timeouts in real time.
    tx->signal(SIGKILL);
    tx->wait_exit();
    for (const auto& name : final_names(peers.download)) {
      SCOPED_TRACE(name);
      auto source = by_name.find(name);
      ASSERT_NE(source, by_name.end());
      EXPECT_TRUE(same_bytes(source->second, peers.download / name));
      fs::remove(peers.download / name);
      ++seen_whole;
    }
  }
  // The last killed receiver's scratch goes at the next start, and a receiver
  // that ends as it should leaves no file of its own.
  {
    auto rx = peers.receiver();
    ASSERT_TRUE(rx->ready()) << rx->log().text();
    EXPECT_EQ(foreign_scratch(peers.scratch, rx->pid()), std::vector<std::string>{});
    rx->close_stdin();
    rx->wait_exit();
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(peers.scratch)) {
      if (e.is_regular_file()) left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  // The kills did not all land before any file was done.
  EXPECT_GT(seen_whole, 0u);
  // How many files overlapped depends on how busy the machine is, so it is a
  // figure here; that several files wait for their verdicts at once is the
  // send start's own test.
  std::cout << fmt::format("[ figure ] {} receiver kills (seed {}): {} whole files under final names, at most {} in "
                           "flight at once, no scratch left\n",
                           kills, seed, seen_whole, most_in_flight);
}

TEST(PeerProcessNet, InTwoNamespacesTheReceiverIsFoundByDiscoveryAloneAndEveryFileArrives) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home;
  const fs::path a = home / "a", b = home / "b", download = home / "downloads";
  fs::create_directories(download);
  ASSERT_TRUE(make_two_devices(a, b));
  const auto files = make_sample_files(home / "src");

  PeerProcess rx(NetnsPair::in_ns((*pair)->a(), {peer_program(), "receive", a.string(), "--download", download.string()}),
                 home / "receiver.log");
  const auto ready = rx.ready();
  ASSERT_TRUE(ready) << read_all(home / "receiver.log");
  EXPECT_EQ((*ready)["control_port"], 53318);
  EXPECT_EQ((*ready)["data_port"], 53317);

  std::vector<std::string> argv = {peer_program(), "send", b.string(), "--to", (*ready)["device_id"].get<std::string>()};
  for (const auto& f : paths_of(files)) argv.push_back(f.string());
  // The sender's nearby log shows the road the send took.
  PeerProcess tx(NetnsPair::in_ns((*pair)->b(), argv), home / "sender.log", {{"QV_LOG", "qv::svc::nearby=debug"}});
  EXPECT_TRUE(exited_zero(tx.wait_exit())) << tx.log().text() << read_all(home / "sender.log") << "receiver:\n"
                                           << read_all(home / "receiver.log");
  const auto last = tx.log().last();
  ASSERT_TRUE(last) << read_all(home / "sender.log");
  EXPECT_EQ((*last)["done"], true) << last->dump();
  // Over the ladder: BLE does not apply, the LAN anchor carried it.
  const std::string sender_log = read_all(home / "sender.log");
  EXPECT_NE(sender_log.find("BLE: no control handle for this peer"), std::string::npos) << sender_log;
  EXPECT_NE(sender_log.find("send ladder: this rung carried the send"), std::string::npos) << sender_log;

  rx.close_stdin();
  EXPECT_TRUE(exited_zero(rx.wait_exit()));
  EXPECT_TRUE(arrived_intact(rx.log(), files, download)) << rx.log().text();
  EXPECT_TRUE(one_completed_record(b, session::HistoryDirection::Send, "Alpha", source_names(files)));
  EXPECT_TRUE(one_completed_record(a, session::HistoryDirection::Recv, "Beta", source_names(files)));
}

// A send forced onto the server path: the data channel is negotiated on the
// control line and carries every file; the sender's last line names the lane.
::testing::AssertionResult crossed_the_data_channel(PeerProcess& tx, PeerProcess& rx, const fs::path& home,
                                                    const std::vector<SampleFile>& files, const fs::path& download) {
  const bool sent = exited_zero(tx.wait_exit());
  rx.close_stdin();
  (void)rx.wait_exit();
  if (!sent) {
    return ::testing::AssertionFailure() << tx.log().text() << read_all(home / "sender.log") << "receiver:\n"
                                         << read_all(home / "receiver.log");
  }
  const auto last = tx.log().last();
  if (!last || (*last)["done"] != true || (*last)["lane"] != "server-p2p") {
    return ::testing::AssertionFailure() << "last line: " << (last ? last->dump() : "none") << "\n"
                                         << read_all(home / "sender.log");
  }
  return arrived_intact(rx.log(), files, download);
}

const std::map<std::string, std::optional<std::string>> kForcedWebrtc = {{"QV_FORCE_WEBRTC", "1"},
                                                                         {"QV_WEBRTC_STUN", std::nullopt}};

// Two devices in two namespaces whose link WebRTC gathering takes (it passes
// over links named like container bridges), the receiver running (in host a,
// or in host b with `receiver_in_b`).
struct WebrtcHosts {
  std::unique_ptr<NetnsPair> pair;
  TempDir home;
  fs::path a = home / "a", b = home / "b", download = home / "downloads";
  std::unique_ptr<PeerProcess> rx;
  std::optional<nlohmann::json> ready;
  bool receiver_in_b = false;

  const NetnsHost& rx_host() const { return receiver_in_b ? pair->b() : pair->a(); }
  const NetnsHost& tx_host() const { return receiver_in_b ? pair->a() : pair->b(); }

  // Skips where webrtcbin or namespaces are missing.
  void start(const std::vector<std::string>& receiver_options = {},
             const std::map<std::string, std::optional<std::string>>& env = {}) {
    if (!transports::webrtc::gst::gst_webrtc_available()) GTEST_SKIP() << "GStreamer has no webrtcbin";
    NetnsPairOptions opts;
    opts.link_name = "qvlan0";
    auto made = NetnsPair::create(opts);
    if (!made) GTEST_SKIP() << made.error();
    pair = std::move(*made);
    fs::create_directories(download);
    ASSERT_TRUE(make_two_devices(a, b));
    std::vector<std::string> argv = {peer_program(), "receive", a.string(), "--download", download.string()};
    argv.insert(argv.end(), receiver_options.begin(), receiver_options.end());
    rx = std::make_unique<PeerProcess>(NetnsPair::in_ns(rx_host(), argv), home / "receiver.log", webrtc_child_env(env));
    ready = rx->ready();
    ASSERT_TRUE(ready) << read_all(home / "receiver.log");
  }
  // A send of `files` (forced onto the data channel unless `env` says
  // otherwise), to the receiver found by discovery.
  std::unique_ptr<PeerProcess> send(const std::vector<fs::path>& files,
                                    const std::map<std::string, std::optional<std::string>>& env = kForcedWebrtc) {
    std::vector<std::string> argv = {peer_program(), "send", b.string(), "--to", (*ready)["device_id"].get<std::string>()};
    for (const auto& f : files) argv.push_back(f.string());
    return std::make_unique<PeerProcess>(NetnsPair::in_ns(tx_host(), argv), home / "sender.log", webrtc_child_env(env));
  }
};

// The demo's road: two namespaces, the receiver found by discovery, the
// files over the data channel between the two hosts' addresses.
TEST(PeerProcessNet, InTwoNamespacesAForcedWebrtcSendMovesEveryFileOverTheDataChannel) {
  WebrtcHosts hosts;
  ASSERT_NO_FATAL_FAILURE(hosts.start());
  if (IsSkipped()) return;
  const auto files = make_sample_files(hosts.home / "src", 8ull << 20);
  auto tx = hosts.send(paths_of(files));
  EXPECT_TRUE(crossed_the_data_channel(*tx, *hosts.rx, hosts.home.path(), files, hosts.download));
}

// A send whose prepare is too long for one channel message: it goes in
// pieces, is answered once, and every file arrives. Long names make the
// prepare long with few files (some 330 bytes a file and its name's length
// again): each file costs its own round trips on the channel, and 400 files
// of short names took the sanitizer tree on two cores past the sender's
// step bound.
TEST(PeerProcessNet, InTwoNamespacesAPrepareTooLongForOneMessageGoesInPiecesAndEveryFileArrives) {
  WebrtcHosts hosts;
  ASSERT_NO_FATAL_FAILURE(hosts.start({}, {{"QV_LOG", "qv::transport::webrtc=debug"}}));
  if (IsSkipped()) return;
  std::vector<SampleFile> files;
  for (int i = 0; i < 160; ++i) {
    const std::string name = fmt::format("small-{:03}-{}.bin", i, std::string(140, 'n'));
    files.push_back({name, hosts.home / "src" / name, name});
    write_pattern(files.back().path, 1 + static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i));
  }
  auto tx = hosts.send(paths_of(files));
  EXPECT_TRUE(crossed_the_data_channel(*tx, *hosts.rx, hosts.home.path(), files, hosts.download));
  const std::string receiver = read_all(hosts.home / "receiver.log");
  const auto at = receiver.find("webrtc receiver: prepare request received");
  ASSERT_NE(at, std::string::npos) << receiver;
  const auto bytes = receiver.find("bytes=", at);
  ASSERT_NE(bytes, std::string::npos);
  EXPECT_GT(std::stoull(receiver.substr(bytes + 6)), 65'535u) << receiver.substr(at, 200);
}

// A bit flipped in a sealed frame on the channel (in the receiver, past the
// channel's own checks): that block fails its seal, and no file lands under
// its final name with other bytes than its source's.
TEST(PeerProcessNet, InTwoNamespacesABitFlippedInASealedFrameOnTheChannelFailsThatBlock) {
  WebrtcHosts hosts;
  // The prepare, the stream's begin, then slices of the first block.
  ASSERT_NO_FATAL_FAILURE(hosts.start({"--flip-channel-message", "20"},
                                      {{"QV_LOG", "qv::svc::nearby=debug,qv::transport::webrtc=debug"}}));
  if (IsSkipped()) return;
  const fs::path large = hosts.home / "src" / "large.bin";
  write_pattern(large, 3 * kBlock + 5, 7);
  auto sender = hosts.send({large});
  PeerProcess& tx = *sender;
  PeerProcess& rx = *hosts.rx;
  const fs::path& home = hosts.home.path();
  const fs::path& download = hosts.download;
  const bool sent = exited_zero(tx.wait_exit());
  rx.close_stdin();
  (void)rx.wait_exit();
  const auto logs = [&] {
    return "sender:\n" + tx.log().text() + read_all(home / "sender.log") + "\nreceiver:\n" + rx.log().text() +
           read_all(home / "receiver.log");
  };
  EXPECT_FALSE(sent) << logs();
  const auto last = tx.log().last();
  ASSERT_TRUE(last) << logs();
  EXPECT_EQ((*last)["done"], false) << logs();
  const auto error = last->find("error");
  const std::string message = error != last->end() && error->is_object() ? error->value("message", "") : "";
  EXPECT_NE(message.find("AEAD tag verification failed"), std::string::npos) << last->dump();
  EXPECT_EQ(rx.log().events("incoming_file_completed").size(), 0u) << logs();
  EXPECT_EQ(rx.log().events("incoming_session_failed").size(), 1u) << logs();
  EXPECT_EQ(final_names(download), std::set<std::string>{}) << logs();
}

// The channel closed mid-file by the receiver's side (a channel that fails):
// the sender negotiates a new one on the session's control line, the
// receiver answers it with the same session's handler, and the file arrives
// whole in that one session. Whether the sender was still pushing the file
// when the channel closed, or had handed over all of it (its stream's end
// then goes unanswered, and the receiver's committed offset says what to
// send again).
TEST(PeerProcessNet, InTwoNamespacesAChannelDroppedMidFileIsOfferedAgainAndTheSendEndsWhole) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
  };
  // The prepare, the stream's begin, then 61,440-byte slices: the close
  // comes some 1 MiB into the stream.
  for (const Case& c : {Case{"still pushed at the close: past the 16 MiB mark", 16 * kBlock + 5},
                        Case{"all handed over before the close: under the 16 MiB mark", 12ull << 20}}) {
    SCOPED_TRACE(c.name);
    WebrtcHosts hosts;
    ASSERT_NO_FATAL_FAILURE(hosts.start({"--close-channel-message", "20"},
                                        {{"QV_LOG", "qv::svc::nearby=debug,qv::transport::webrtc=debug"}}));
    if (IsSkipped()) return;
    const std::vector<SampleFile> files = {{c.name, hosts.home / "src" / "large.bin", "large.bin"}};
    write_pattern(files[0].path, c.bytes, 9);
    auto tx = hosts.send(paths_of(files));
    EXPECT_TRUE(crossed_the_data_channel(*tx, *hosts.rx, hosts.home.path(), files, hosts.download));
    const std::string receiver = read_all(hosts.home / "receiver.log");
    EXPECT_NE(receiver.find("mid-session webrtc re-answer ok"), std::string::npos) << receiver;
  }
}

// A send that starts on the LAN and loses its LAN data path mid-file while
// its control line lives (the receiver's data port refuses every segment,
// its control port and UDP still pass): the heal negotiates a data channel
// on the session's control line, the receiver answers it with the session it
// runs, and the file finishes over the channel, whole and checked, in that
// one session.
TEST(PeerProcessNet, InTwoNamespacesASendWhoseLanDataPathDiesMidFileFinishesOverTheDataChannel) {
  WebrtcHosts hosts;
  hosts.receiver_in_b = true;  // the port cut refuses host b's data port
  ASSERT_NO_FATAL_FAILURE(hosts.start({}, {{"QV_LOG", "qv::svc::nearby=debug"}}));
  if (IsSkipped()) return;
  // The LAN slowed so that the cut comes mid-file; lifted at the cut.
  if (auto slow = NetnsPair::limit_egress(hosts.tx_host(), 40'000); !slow) GTEST_SKIP() << slow.error();
  const std::uint64_t size = 6 * kBlock + 5;
  const std::vector<SampleFile> files = {{"cut mid-file", hosts.home / "src" / "large.bin", "large.bin"}};
  write_pattern(files[0].path, size, 13);
  auto tx = hosts.send(paths_of(files), {{"QV_WEBRTC_STUN", std::nullopt}, {"QV_LOG", "qv::svc=debug"}});
  ASSERT_TRUE(hosts.rx->log().wait_until([&](const LineLog& l) { return committed_of(l, size) >= kBlock; }))
      << hosts.rx->log().text() << read_all(hosts.home / "sender.log");
  ASSERT_TRUE(hosts.pair->cut_tcp_port(53317, /*reset=*/true));
  ASSERT_TRUE(NetnsPair::lift_egress_limit(hosts.tx_host()));
  EXPECT_LT(committed_of(hosts.rx->log(), size), size);
  EXPECT_TRUE(crossed_the_data_channel(*tx, *hosts.rx, hosts.home.path(), files, hosts.download));
  const std::string receiver = read_all(hosts.home / "receiver.log");
  EXPECT_NE(receiver.find("answering mid-session webrtc offer (LAN→WebRTC migration)"), std::string::npos) << receiver;
  EXPECT_NE(receiver.find("mid-session webrtc re-answer ok"), std::string::npos) << receiver;
  EXPECT_TRUE(one_completed_record(hosts.b, session::HistoryDirection::Send, "Alpha", source_names(files)));
  EXPECT_TRUE(one_completed_record(hosts.a, session::HistoryDirection::Recv, "Beta", source_names(files)));
}

}  // namespace detail_peer_process_net_test
}  // namespace qv::testing::peer_e2e
