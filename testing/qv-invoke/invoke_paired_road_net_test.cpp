// The user's road between two devices of no account, through commands, in two
// network namespaces: B shows its pairing code, A scans it and both hear the
// pairing verified; A finds B nearby, describes a file, opens a nearby send
// and starts it; B is asked and accepts, the file arrives whole; a large send
// pauses at an offset both sides agree on, resumes and is cancelled once on
// each side; a send that B rejects fails on A as declined and is not kept
// for retry.
// Every wait has a deadline far above what the step takes: none is a
// measure of speed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-invoke/invoke_test_files.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_paired_road_net_test {

using Json = nlohmann::json;

constexpr int kEventWaitMs = 120'000;
constexpr int kSendWaitMs = 600'000;

Json answer_of_line(const std::string& line) {
  auto j = Json::parse(line, nullptr, false);
  return j.is_object() ? j : Json();
}

Json ok_of(const std::string& line) {
  const Json j = answer_of_line(line);
  if (!j.contains("ok")) {
    ADD_FAILURE() << "call failed: " << line;
    return nullptr;
  }
  return j["ok"];
}

// A file of `size` bytes of a repeating pattern, so that a block out of place
// changes its hash.
std::filesystem::path make_pattern_file(const TempDir& dir, const std::string& name, std::uint64_t size) {
  const auto path = dir.path() / name;
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 23));
  return path;
}

// Asks `a` to open a nearby send of `file` to `peer`: the open runs the send
// ladder, which waits for the receiving user, so its answer is read later
// (open_answer). The file's description.
Json ask_nearby_send(InvokeProcess& a, int& id, const std::string& peer, const std::filesystem::path& file) {
  const Json meta =
      ok_of(a.call(++id, "read_file_meta", Json{{"localPath", file.string()}, {"blockSize", 1 << 20}}.dump()).back());
  a.send(++id, "create_nearby_send_session", Json{{"nearbyDeviceId", peer}, {"files", {meta}}}.dump());
  return meta;
}

// The session id the open answered, its path named.
std::string open_answer(InvokeProcess& a, int open_id, int& id, const Json& meta, const std::filesystem::path& file) {
  auto line = a.answer_of(open_id, kSendWaitMs);
  if (!line) {
    ADD_FAILURE() << "no answer to the open";
    return {};
  }
  const Json opened = ok_of(*line);
  if (!opened.is_string()) return {};
  const std::string sid = opened;
  EXPECT_EQ(ok_of(a.call(++id, "set_send_file_paths",
                         Json{{"sessionId", sid}, {"paths", {{{"fileId", meta["fileId"]}, {"path", file.string()}}}}}.dump())
                      .back()),
            nullptr);
  return sid;
}

TEST(InvokePairedRoadNet, DevicesOfNoAccountPairByCodeAndSendWithConsent) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home_a, home_b, files;
  InvokeOptions opts_a, opts_b;
  opts_a.stderr_file = files.path() / "a.log";
  opts_b.stderr_file = files.path() / "b.log";
  opts_a.log = opts_b.log = "qv::svc::nearby=debug,qv::svc::sessions=debug";
  InvokeProcess a(home_a.path(), NetnsPair::in_ns((*pair)->a(), {sibling_program("qv-invoke")}), opts_a);
  InvokeProcess b(home_b.path(), NetnsPair::in_ns((*pair)->b(), {sibling_program("qv-invoke")}), opts_b);
  for (InvokeProcess* p : {&a, &b}) {
    ASSERT_EQ(p->call(1, "new_core").back(), R"({"id":1,"ok":null})");
    ASSERT_EQ(p->call(2, "register_nearby_listeners").back(), R"({"id":2,"ok":null})");
  }

  // B receives and shows its code; A scans it, and both hear the pairing.
  ASSERT_EQ(b.call(3, "start_receiver").back(), R"({"id":3,"ok":null})");
  ASSERT_EQ(b.call(4, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(), R"({"id":4,"ok":null})");
  const Json qr = ok_of(b.call(5, "get_pairing_qr").back());
  ASSERT_TRUE(qr.is_string()) << qr.dump();
  const Json pairing_id = ok_of(a.call(3, "begin_pairing_from_qr", Json{{"qrPayload", qr}}.dump()).back());
  ASSERT_TRUE(pairing_id.is_string()) << a.log_text();
  auto verified_a = a.next_event("onPairingVerified", kEventWaitMs);
  ASSERT_TRUE(verified_a) << a.log_text();
  auto verified_b = b.next_event("onPairingVerified", kEventWaitMs);
  ASSERT_TRUE(verified_b) << b.log_text();
  const std::string b_id = (*verified_a)["device_id"];
  EXPECT_EQ(b_id.size(), 64u);
  EXPECT_NE((*verified_b)["device_id"], b_id);

  // A finds B nearby and sends it a file; B's user is asked and says yes.
  ASSERT_EQ(a.call(4, "start_nearby_discovery").back(), R"({"id":4,"ok":null})");
  ASSERT_TRUE(a.next_event("onNearbyDeviceAppeared", kEventWaitMs,
                           [&](const Json& p) { return p["device"].value("device_id", "") == b_id; }))
      << a.log_text();
  int id = 10;
  const auto file = make_pattern_file(files, "one.bin", (3 << 20) + 1);
  const Json meta = ask_nearby_send(a, id, b_id, file);
  const int open_id = id;
  auto asked = b.next_event("onIncomingNearbySession", kEventWaitMs);
  ASSERT_TRUE(asked) << "B:\n" << b.log_text() << "\nA:\n" << a.log_text();
  const std::string card = (*asked)["session"]["sessionId"];
  EXPECT_EQ(ok_of(b.call(10, "accept_nearby_incoming", Json{{"sessionId", card}}.dump()).back()), nullptr);
  const std::string sid = open_answer(a, open_id, id, meta, file);
  ASSERT_FALSE(sid.empty()) << a.log_text();
  const int start_id = ++id;
  a.send(start_id, "start_transfer", Json{{"sessionId", sid}}.dump());
  auto saved = b.next_event("onIncomingFileCompleted", kEventWaitMs);
  ASSERT_TRUE(saved) << b.log_text();
  auto started = a.answer_of(start_id, kSendWaitMs);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, "{\"id\":" + std::to_string(start_id) + ",\"ok\":null}");
  const Json got =
      ok_of(b.call(11, "read_file_meta", Json{{"localPath", (*saved)["savedPath"]}, {"blockSize", 1 << 20}}.dump()).back());
  EXPECT_EQ(got["sha256"], meta["sha256"]);

  // A large send is paused at an offset both sides agree on, resumed from
  // there, and cancelled once on each side.
  const auto big = make_sparse_file(files, "big.bin", 1ULL << 30);
  const Json big_meta = ask_nearby_send(a, id, b_id, big);
  const int big_open = id;
  auto asked_big = b.next_event("onIncomingNearbySession", kEventWaitMs,
                                [&](const Json& p) { return p["session"].value("sessionId", "") != card; });
  ASSERT_TRUE(asked_big) << b.log_text();
  const std::string big_card = (*asked_big)["session"]["sessionId"];
  EXPECT_EQ(ok_of(b.call(13, "accept_nearby_incoming", Json{{"sessionId", big_card}}.dump()).back()), nullptr);
  const std::string big_sid = open_answer(a, big_open, id, big_meta, big);
  ASSERT_FALSE(big_sid.empty()) << a.log_text();
  EXPECT_EQ(big_sid, big_card);
  const int big_start = ++id;
  a.send(big_start, "start_transfer", Json{{"sessionId", big_sid}}.dump());
  auto first_bytes = next_event_draining(a, b, "onBytesSent", kEventWaitMs,
                                         [](const Json& p) { return p.value("bytes_sent", 0ULL) >= (4u << 20); });
  ASSERT_TRUE(first_bytes) << a.log_text();
  ASSERT_EQ(ok_of(a.call(++id, "pause_transfer", Json{{"sessionId", big_sid}}.dump()).back()), nullptr);
  const std::string offset_args = Json{{"sessionId", big_sid}, {"fileId", big_meta["fileId"]}}.dump();
  std::uint64_t held_sender = 0, held_receiver = 0;
  int b_call = 100;
  for (int round = 0; round < 50; ++round) {
    const std::string sa = a.call(++id, "get_committed_offset", offset_args).back();
    const std::string sb = b.call(++b_call, "get_committed_offset", offset_args).back();
    const std::uint64_t sender = ok_of(sa).value("committed_offset", 0ULL);
    const std::uint64_t receiver = ok_of(sb).value("committed_offset", 0ULL);
    if (sender == receiver && sender == held_sender && sender > 0) break;
    held_sender = sender;
    held_receiver = receiver;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(held_sender, held_receiver);
  ASSERT_GT(held_sender, 0u);
  ASSERT_LT(held_sender, 1ULL << 30) << "the pause landed after the whole file";
  std::uint64_t sent_before = 0;
  for (const auto& e : a.events_read("onBytesSent")) sent_before = std::max<std::uint64_t>(sent_before, e.value("bytes_sent", 0ULL));
  ASSERT_EQ(ok_of(a.call(++id, "resume_transfer", Json{{"sessionId", big_sid}}.dump()).back()), nullptr);
  ASSERT_TRUE(next_event_draining(a, b, "onBytesSent", kEventWaitMs,
                                  [&](const Json& p) { return p.value("bytes_sent", 0ULL) > sent_before; }));
  const int cancel_id = ++id;
  a.send(cancel_id, "cancel_transfer", Json{{"sessionId", big_sid}}.dump());
  ASSERT_TRUE(next_event_draining(b, a, "onTransferCancelled", kEventWaitMs)) << b.log_text();
  ASSERT_EQ(a.answer_of(cancel_id, kEventWaitMs).value_or("none"), "{\"id\":" + std::to_string(cancel_id) + ",\"ok\":null}");
  ASSERT_TRUE(a.answer_of(big_start, kSendWaitMs));
  (void)a.call(++id, "core_version");
  (void)b.call(++b_call, "core_version");
  EXPECT_EQ(a.events_read("onTransferCancelled").size(), 1u);
  EXPECT_EQ(b.events_read("onTransferCancelled").size(), 1u);

  // A second send is rejected: A hears it declined, and it is not kept.
  const Json meta2 = ask_nearby_send(a, id, b_id, file);
  const int open2 = id;
  auto asked2 = b.next_event("onIncomingNearbySession", kEventWaitMs, [&](const Json& p) {
    const std::string seen = p["session"].value("sessionId", "");
    return seen != card && seen != big_card;
  });
  ASSERT_TRUE(asked2) << b.log_text();
  EXPECT_EQ(ok_of(b.call(12, "reject_incoming", Json{{"sessionId", (*asked2)["session"]["sessionId"]}}.dump()).back()),
            nullptr);
  auto declined = a.answer_of(open2, kSendWaitMs);
  ASSERT_TRUE(declined);
  const Json err = answer_of_line(*declined)["err"];
  EXPECT_EQ(err.value("message", "").rfind("the transfer was declined: ", 0), 0u) << *declined;
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace detail_invoke_paired_road_net_test
}  // namespace qv::testing
