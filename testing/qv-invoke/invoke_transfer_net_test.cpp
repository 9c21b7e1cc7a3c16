// The user's road of a send through commands: two command hosts of one
// account in two network namespaces. A describes a file, opens a send to B,
// names its path and starts it; B's receiver takes it in. Pause holds the
// send at the offset both sides agree on, resume goes on from there, cancel
// ends it once on each side; a second send arrives whole. Every wait has a
// deadline far above what the step takes: none is a measure of speed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_held_link.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-invoke/invoke_test_files.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_transfer_net_test {

using Json = nlohmann::json;

constexpr int kFixtureWaitMs = 180'000;
constexpr int kEventWaitMs = 120'000;
constexpr int kSendWaitMs = 600'000;

std::string data_folder(const TempDir& home) { return (home.path() / "com.quorvane.app").string(); }

// The answer's "ok" value, or null when the call failed (the line is traced).
Json ok_of(const std::string& line) {
  auto j = Json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("ok")) {
    ADD_FAILURE() << "call failed: " << line;
    return nullptr;
  }
  return j["ok"];
}

Json err_of(const std::string& line) {
  auto j = Json::parse(line, nullptr, false);
  return j.is_object() && j.contains("err") ? j["err"] : Json();
}

struct Offsets {
  std::uint64_t sender = 0, receiver = 0;
};

TEST(InvokeTransferNet, PauseResumeCancelAndASecondSendOfOneAccount) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home_a, home_b, files;
  auto made_a = run_command_with_timeout({sibling_program("qv-fixture"), "provision", data_folder(home_a), "Alpha"}, {},
                                         kFixtureWaitMs);
  ASSERT_TRUE(made_a.exited_ok()) << made_a.err;
  auto made_b = run_command_with_timeout(
      {sibling_program("qv-fixture"), "join", data_folder(home_a), data_folder(home_b), "Beta"}, {}, kFixtureWaitMs);
  ASSERT_TRUE(made_b.exited_ok()) << made_b.err;
  InvokeProcess a(home_a.path(), NetnsPair::in_ns((*pair)->a(), {sibling_program("qv-invoke")}));
  InvokeProcess b(home_b.path(), NetnsPair::in_ns((*pair)->b(), {sibling_program("qv-invoke")}));
  ASSERT_EQ(a.call(1, "new_core").back(), R"({"id":1,"ok":null})");
  ASSERT_EQ(b.call(1, "new_core").back(), R"({"id":1,"ok":null})");

  // B receives and is visible; A finds it.
  ASSERT_EQ(b.call(2, "start_receiver").back(), R"({"id":2,"ok":null})");
  ASSERT_EQ(b.call(3, "start_receiver").back(), R"({"id":3,"ok":null})") << "a second start changes nothing";
  ASSERT_EQ(b.call(4, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(), R"({"id":4,"ok":null})");
  ASSERT_EQ(a.call(2, "start_nearby_discovery").back(), R"({"id":2,"ok":null})");
  auto seen = a.next_event("onNearbyDeviceAppeared", kEventWaitMs);
  ASSERT_TRUE(seen);
  const std::string b_id = (*seen)["device"]["device_id"];

  // A describes a file and opens the send; A's link is held slow until the
  // send is cancelled, so the pause, the resume and the cancel each land
  // while the file still moves.
  HeldLink slow;
  if (auto why = slow.hold((*pair)->a())) GTEST_SKIP() << *why;
  const auto big = make_sparse_file(files, "big.bin", kHeldLinkFileBytes);
  const Json meta = ok_of(a.call(3, "read_file_meta", Json{{"localPath", big.string()}, {"blockSize", 1 << 20}}.dump()).back());
  ASSERT_EQ(meta["size"], kHeldLinkFileBytes);
  const std::string file_id = meta["fileId"];
  const Json opened = ok_of(a.call(4, "create_send_session", Json{{"receiverDeviceId", b_id}, {"files", {meta}}}.dump()).back());
  ASSERT_TRUE(opened.is_string());
  const std::string sid = opened;
  ASSERT_EQ(a.call(5, "set_send_file_paths", Json{{"sessionId", sid}, {"paths", {{{"fileId", file_id}, {"path", big.string()}}}}}.dump())
                .back(),
            R"({"id":5,"ok":null})");
  a.send(6, "start_transfer", Json{{"sessionId", sid}}.dump());

  // B's announcement is read first: each host waits for the test to read its
  // lines. Paused as soon as the first block went out.
  auto incoming = b.next_event("onIncomingSession", kEventWaitMs);
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["session"]["sessionId"], sid);
  ASSERT_TRUE(a.next_event("onBytesSent", kEventWaitMs));
  ASSERT_EQ(a.call(7, "pause_transfer", Json{{"sessionId", sid}}.dump()).back(), R"({"id":7,"ok":null})")
      << a.answer_of(6, 1000).value_or("no start answer");
  // Paused: the committed offset stops, and both sides name the same one.
  EXPECT_EQ(err_of(a.call(8, "pause_transfer", Json{{"sessionId", sid}}.dump()).back())["message"], "session is not active");
  const std::string offset_args = Json{{"sessionId", sid}, {"fileId", file_id}}.dump();
  Offsets held;
  int call_id = 100;
  for (int round = 0; round < 200; ++round) {
    Offsets now;
    now.sender = ok_of(a.call(++call_id, "get_committed_offset", offset_args).back()).value("committed_offset", 0ULL);
    now.receiver = ok_of(b.call(++call_id, "get_committed_offset", offset_args).back()).value("committed_offset", 0ULL);
    if (now.sender == now.receiver && now.sender == held.sender && now.sender > 0) break;
    held = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(held.sender, held.receiver);
  ASSERT_GT(held.sender, 0u);
  ASSERT_LT(held.sender, kHeldLinkFileBytes) << "the pause landed after the whole file";

  // Resume goes on from there; the cancel lands while the file still moves.
  std::uint64_t sent_before = 0;
  for (const auto& e : a.events_read("onBytesSent")) sent_before = std::max<std::uint64_t>(sent_before, e.value("bytes_sent", 0ULL));
  ASSERT_EQ(a.call(9, "resume_transfer", Json{{"sessionId", sid}}.dump()).back(), R"({"id":9,"ok":null})");
  ASSERT_TRUE(a.next_event("onBytesSent", kEventWaitMs, [&](const Json& p) { return p.value("bytes_sent", 0ULL) > sent_before; }));
  a.send(10, "cancel_transfer", Json{{"sessionId", sid}}.dump());
  ASSERT_EQ(a.answer_of(10, kEventWaitMs).value_or("none"), R"({"id":10,"ok":null})");
  ASSERT_TRUE(b.next_event("onTransferCancelled", kEventWaitMs));
  auto started = a.answer_of(6, kSendWaitMs);
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second report would come by now
  (void)a.call(11, "core_version");
  (void)b.call(11, "core_version");
  const auto a_cancels = a.events_read("onTransferCancelled");
  const auto b_cancels = b.events_read("onTransferCancelled");
  ASSERT_EQ(a_cancels.size(), 1u);
  EXPECT_EQ(a_cancels[0], (Json{{"sessionId", sid}, {"by", "local"}}));
  ASSERT_EQ(b_cancels.size(), 1u);
  EXPECT_EQ(b_cancels[0], (Json{{"sessionId", sid}, {"by", "peer"}}));
  EXPECT_EQ(err_of(a.call(12, "retry_send", Json{{"sessionId", sid}}.dump()).back())["message"], "send not kept for retry");
  EXPECT_EQ(err_of(a.call(13, "start_transfer", Json{{"sessionId", sid}}.dump()).back())["message"],
            "unknown session_id: " + sid);
  auto cancelled_rows = [](InvokeProcess& p, int id) {
    std::size_t n = 0;
    for (const auto& row : ok_of(p.call(id, "list_transfer_history").back())) {
      n += !row["cancelled_by"].is_null();
    }
    return n;
  };
  EXPECT_EQ(cancelled_rows(a, 14), 1u) << a.call(15, "list_transfer_history").back();
  ASSERT_TRUE(started->find("\"err\"") != std::string::npos) << *started;
  EXPECT_EQ(cancelled_rows(b, 14), 1u);

  // A second send arrives whole.
  slow.lift();
  const auto small = make_sparse_file(files, "small.bin", 3 * (1 << 20) + 17);
  const Json meta2 = ok_of(a.call(20, "read_file_meta", Json{{"localPath", small.string()}, {"blockSize", 1 << 20}}.dump()).back());
  const std::string sid2 = ok_of(a.call(21, "create_send_session", Json{{"receiverDeviceId", b_id}, {"files", {meta2}}}.dump()).back());
  ASSERT_EQ(a.call(22, "set_send_file_path", Json{{"sessionId", sid2}, {"localPath", small.string()}}.dump()).back(),
            R"({"id":22,"ok":null})");
  ASSERT_EQ(a.call(23, "start_transfer", Json{{"sessionId", sid2}}.dump()).back(), R"({"id":23,"ok":null})");
  auto saved = b.next_event("onIncomingFileCompleted", kEventWaitMs,
                            [&](const Json& p) { return p.value("sessionId", "") == sid2; });
  ASSERT_TRUE(saved);
  const Json got = ok_of(b.call(24, "read_file_meta", Json{{"localPath", (*saved)["savedPath"]}, {"blockSize", 1 << 20}}.dump()).back());
  EXPECT_EQ(got["sha256"], meta2["sha256"]);
  EXPECT_EQ(got["size"], meta2["size"]);
  EXPECT_EQ(ok_of(b.call(25, "saved_file_exists", Json{{"path", (*saved)["savedPath"]}}.dump()).back()), true);
  EXPECT_EQ(ok_of(b.call(26, "saved_file_exists", Json{{"path", small.string()}}.dump()).back()), false);
  // Both sends ended: the registry holds neither, and B no longer knows the first.
  EXPECT_EQ(err_of(a.call(27, "pause_transfer", Json{{"sessionId", sid2}}.dump()).back())["message"],
            "unknown session_id: " + sid2);
  EXPECT_EQ(err_of(b.call(28, "get_committed_offset", offset_args).back())["message"], "unknown session_id: " + sid);
  ASSERT_EQ(b.call(29, "stop_receiver").back(), R"({"id":29,"ok":null})");
}

}  // namespace detail_invoke_transfer_net_test
}  // namespace qv::testing

namespace qv::testing {
namespace detail_invoke_transfer_net_test {

// A send whose receiver stops mid-file fails and is kept; once the receiver
// is back, retry_send starts it again under a new session id, and the file
// arrives whole; the kept send is gone after its retry.
TEST(InvokeTransferNet, ASendCutMidFileIsRetriedFromWhatTheReceiverKept) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home_a, home_b, files;
  auto made_a = run_command_with_timeout({sibling_program("qv-fixture"), "provision", data_folder(home_a), "Alpha"}, {},
                                         kFixtureWaitMs);
  ASSERT_TRUE(made_a.exited_ok()) << made_a.err;
  auto made_b = run_command_with_timeout(
      {sibling_program("qv-fixture"), "join", data_folder(home_a), data_folder(home_b), "Beta"}, {}, kFixtureWaitMs);
  ASSERT_TRUE(made_b.exited_ok()) << made_b.err;
  // The sender waits for a lost path a short while only: the receiver stays
  // away, and the send is to fail and be kept.
  const auto bounds = files.path() / "timeouts.json";
  std::ofstream(bounds) << R"({"blocked_hold": 2000})";
  InvokeProcess a(home_a.path(),
                  NetnsPair::in_ns((*pair)->a(), {sibling_program("qv-invoke"), "--timeouts", bounds.string()}));
  InvokeProcess b(home_b.path(), NetnsPair::in_ns((*pair)->b(), {sibling_program("qv-invoke")}));
  ASSERT_EQ(a.call(1, "new_core").back(), R"({"id":1,"ok":null})");
  ASSERT_EQ(b.call(1, "new_core").back(), R"({"id":1,"ok":null})");
  ASSERT_EQ(b.call(2, "start_receiver").back(), R"({"id":2,"ok":null})");
  ASSERT_EQ(b.call(3, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(), R"({"id":3,"ok":null})");
  ASSERT_EQ(a.call(2, "start_nearby_discovery").back(), R"({"id":2,"ok":null})");
  auto seen = a.next_event("onNearbyDeviceAppeared", kEventWaitMs);
  ASSERT_TRUE(seen);
  const std::string b_id = (*seen)["device"]["device_id"];

  // A's link is held slow until the receiver has gone, so the receiver goes
  // mid-file however fast or loaded the machine is; sent whole after the retry.
  if (auto limited = NetnsPair::limit_egress((*pair)->a(), 48'000); !limited) GTEST_SKIP() << limited.error();
  const auto big = make_sparse_file(files, "cut.bin", 64ULL << 20);
  const Json meta = ok_of(a.call(3, "read_file_meta", Json{{"localPath", big.string()}, {"blockSize", 1 << 20}}.dump()).back());
  const std::string sid = ok_of(a.call(4, "create_send_session", Json{{"receiverDeviceId", b_id}, {"files", {meta}}}.dump()).back());
  ASSERT_EQ(a.call(5, "set_send_file_path", Json{{"sessionId", sid}, {"localPath", big.string()}}.dump()).back(),
            R"({"id":5,"ok":null})");
  a.send(6, "start_transfer", Json{{"sessionId", sid}}.dump());
  ASSERT_TRUE(b.next_event("onIncomingSession", kEventWaitMs));
  ASSERT_TRUE(a.next_event("onBytesSent", kEventWaitMs));
  // The receiver goes while the file moves (A waits for its lines to be read).
  ASSERT_EQ(b.call(4, "stop_receiver").back(), R"({"id":4,"ok":null})");
  ASSERT_TRUE(next_event_draining(a, b, "onSessionFailed", kEventWaitMs));
  auto failed = a.answer_of(6, kSendWaitMs);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(err_of(*failed).is_null()) << *failed;

  // The stopped receiver lets its ports go once its tasks have seen the stop.
  std::string restarted;
  for (int attempt = 0; attempt < 100; ++attempt) {
    restarted = b.call(100 + attempt, "start_receiver").back();
    if (restarted.find("\"ok\":null") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(restarted.find("\"ok\":null"), std::string::npos) << restarted;
  auto lifted = NetnsPair::lift_egress_limit((*pair)->a());
  ASSERT_TRUE(lifted) << lifted.error();
  const std::string retried_line = a.call(7, "retry_send", Json{{"sessionId", sid}}.dump()).back();
  const Json retried = ok_of(retried_line);
  ASSERT_TRUE(retried.is_object()) << retried_line;
  const std::string sid2 = retried["sessionId"];
  EXPECT_NE(sid2, sid);
  ASSERT_EQ(retried["files"].size(), 1u);
  EXPECT_EQ(retried["files"][0]["sha256"], meta["sha256"]);
  auto again = next_event_draining(b, a, "onIncomingSession", kEventWaitMs,
                                   [&](const Json& p) { return p["session"]["sessionId"] == sid2; });
  ASSERT_TRUE(again);
  auto saved = next_event_draining(b, a, "onIncomingFileCompleted", kSendWaitMs,
                                   [&](const Json& p) { return p.value("sessionId", "") == sid2; });
  ASSERT_TRUE(saved);
  const Json got = ok_of(b.call(6, "read_file_meta", Json{{"localPath", (*saved)["savedPath"]}, {"blockSize", 1 << 20}}.dump()).back());
  EXPECT_EQ(got["sha256"], meta["sha256"]);
  EXPECT_EQ(err_of(a.call(8, "retry_send", Json{{"sessionId", sid}}.dump()).back())["message"], "send not kept for retry");
}

}  // namespace detail_invoke_transfer_net_test
}  // namespace qv::testing
