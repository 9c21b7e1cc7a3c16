// The user's road between two devices of no account, through commands, in two
// network namespaces: B shows its pairing code, A scans it and both hear the
// pairing verified; A finds B nearby, describes a file, opens a nearby send
// and starts it; B is asked and accepts, the file arrives whole; a large send
// pauses at an offset both sides agree on, resumes and is cancelled once on
// each side; a send that B rejects fails on A as declined and is not kept
// for retry. A send right after the pairing needs no advert of B; a send
// whose data path goes holds, and one whose path stays gone fails, is kept
// and is retried from B's committed block. The same send forced onto the
// WebRTC data channel asks B's user once, and pauses, resumes and cancels as
// over the LAN.
// Every wait has a deadline far above what the step takes: none is a
// measure of speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_held_link.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-invoke/invoke_test_files.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_paired_road_net_test {

using Json = nlohmann::json;

constexpr int kEventWaitMs = 240'000;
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

// A and B in two namespaces, of no account. B receives, is visible and shows
// its code; A scans it, both hear the pairing verified, and A finds B nearby.
struct PairedRoad {
  std::unique_ptr<NetnsPair> pair;
  TempDir home_a, home_b, files;
  std::optional<InvokeProcess> a, b;
  std::string b_id;
};

// `a_args` follow A's program name (such as its --timeouts file). With
// `discover` false A never scans, so it hears no advert of B. `env` goes to
// both hosts; `link_name` names the link between them.
void set_up_paired_road(PairedRoad& r, const std::vector<std::string>& a_args = {}, bool discover = true,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        const std::string& link_name = NetnsPairOptions{}.link_name) {
  NetnsPairOptions net;
  net.link_name = link_name;
  auto pair = NetnsPair::create(net);
  if (!pair) GTEST_SKIP() << pair.error();
  r.pair = std::move(*pair);
  InvokeOptions opts_a, opts_b;
  opts_a.env = opts_b.env = env;
  opts_a.stderr_file = r.files.path() / "a.log";
  opts_b.stderr_file = r.files.path() / "b.log";
  opts_a.log = opts_b.log = "qv::svc::nearby=debug,qv::svc::sessions=debug,qv::sessions=debug";
  std::vector<std::string> argv_a = {sibling_program("qv-invoke")};
  argv_a.insert(argv_a.end(), a_args.begin(), a_args.end());
  r.a.emplace(r.home_a.path(), NetnsPair::in_ns(r.pair->a(), argv_a), opts_a);
  r.b.emplace(r.home_b.path(), NetnsPair::in_ns(r.pair->b(), {sibling_program("qv-invoke")}), opts_b);
  InvokeProcess& a = *r.a;
  InvokeProcess& b = *r.b;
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
  r.b_id = (*verified_a)["device_id"];
  EXPECT_EQ(r.b_id.size(), 64u);
  EXPECT_NE((*verified_b)["device_id"], r.b_id);

  if (!discover) return;
  ASSERT_EQ(a.call(4, "start_nearby_discovery").back(), R"({"id":4,"ok":null})");
  ASSERT_TRUE(a.next_event("onNearbyDeviceAppeared", kEventWaitMs,
                           [&](const Json& p) { return p["device"].value("device_id", "") == r.b_id; }))
      << a.log_text();
}

// A send under way is paused at an offset both sides agree on, resumed from
// there, and cancelled once on each side; `start_id` is its start's call.
void pause_resume_and_cancel(InvokeProcess& a, InvokeProcess& b, int& id, const std::string& sid, const Json& meta,
                             int start_id) {
  int b_call = 100;
  ASSERT_EQ(ok_of(a.call(++id, "pause_transfer", Json{{"sessionId", sid}}.dump()).back()), nullptr);
  const std::string offset_args = Json{{"sessionId", sid}, {"fileId", meta["fileId"]}}.dump();
  std::uint64_t held_sender = 0, held_receiver = 0;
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
  ASSERT_LT(held_sender, meta["size"].get<std::uint64_t>()) << "the pause landed after the whole file";
  std::uint64_t sent_before = 0;
  for (const auto& e : a.events_read("onBytesSent")) {
    if (e.value("sessionId", "") == sid) sent_before = std::max<std::uint64_t>(sent_before, e.value("bytes_sent", 0ULL));
  }
  ASSERT_EQ(ok_of(a.call(++id, "resume_transfer", Json{{"sessionId", sid}}.dump()).back()), nullptr);
  ASSERT_TRUE(next_event_draining(a, b, "onBytesSent", kEventWaitMs, [&](const Json& p) {
    return p.value("sessionId", "") == sid && p.value("bytes_sent", 0ULL) > sent_before;
  })) << "paused at " << held_sender << ", " << sent_before << " sent before\nA:\n" << a.log_text() << "\nB:\n" << b.log_text();
  const int cancel_id = ++id;
  a.send(cancel_id, "cancel_transfer", Json{{"sessionId", sid}}.dump());
  ASSERT_TRUE(next_event_draining(b, a, "onTransferCancelled", kEventWaitMs)) << b.log_text();
  ASSERT_EQ(a.answer_of(cancel_id, kEventWaitMs).value_or("none"), "{\"id\":" + std::to_string(cancel_id) + ",\"ok\":null}");
  ASSERT_TRUE(a.answer_of(start_id, kSendWaitMs));
  (void)a.call(++id, "core_version");
  (void)b.call(++b_call, "core_version");
  EXPECT_EQ(a.events_read("onTransferCancelled").size(), 1u);
  EXPECT_EQ(b.events_read("onTransferCancelled").size(), 1u);
  // Each side records it as cancelled, by whom, and neither tells of a failure.
  EXPECT_EQ(b.events_read("onTransferCancelled").front().value("by", ""), "peer");
  EXPECT_EQ(a.events_read("onTransferCancelled").front().value("by", ""), "local");
  for (const auto& failed : b.events_read("onIncomingSessionFailed")) EXPECT_NE(failed.value("sessionId", ""), sid);
  for (const auto& failed : a.events_read("onSessionFailed")) EXPECT_NE(failed.value("sessionId", ""), sid) << failed.dump();
  for (auto [host, call, by] : {std::tuple{&a, ++id, "local"}, std::tuple{&b, ++b_call, "peer"}}) {
    const Json rows = ok_of(host->call(call, "list_transfer_history").back());
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return r.value("id", "") == sid; });
    ASSERT_NE(row, rows.end()) << rows.dump();
    EXPECT_EQ((*row)["status"], "cancelled") << row->dump();
    EXPECT_EQ((*row)["cancelled_by"], by) << row->dump();
  }
}

TEST(InvokePairedRoadNet, DevicesOfNoAccountPairByCodeAndSendWithConsent) {
  PairedRoad road;
  ASSERT_NO_FATAL_FAILURE(set_up_paired_road(road));
  if (IsSkipped()) return;
  InvokeProcess& a = *road.a;
  InvokeProcess& b = *road.b;
  const std::string& b_id = road.b_id;
  const TempDir& files = road.files;

  // A sends B a file; B's user is asked and says yes.
  int id = 10;
  const auto file = make_pattern_file(files.path(), "one.bin", (3 << 20) + 1);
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

  // A send held slow on A's link is paused at an offset both sides agree
  // on, resumed from there, and cancelled once on each side.
  HeldLink slow;
  if (auto why = slow.hold(road.pair->a())) GTEST_SKIP() << *why;
  const auto big = make_sparse_file(files, "big.bin", kHeldLinkFileBytes);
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
  ASSERT_NO_FATAL_FAILURE(pause_resume_and_cancel(a, b, id, big_sid, big_meta, big_start));
  slow.lift();

  // A second send is rejected: A hears it declined, and it is not kept.
  const Json meta2 = ask_nearby_send(a, id, b_id, file);
  const int open2 = id;
  auto asked2 = b.next_event("onIncomingNearbySession", kEventWaitMs, [&](const Json& p) {
    const std::string seen = p["session"].value("sessionId", "");
    return seen != card && seen != big_card;
  });
  ASSERT_TRUE(asked2) << b.log_text();
  const std::string declined_id = (*asked2)["session"]["sessionId"];
  EXPECT_EQ(ok_of(b.call(12, "reject_incoming", Json{{"sessionId", declined_id}}.dump()).back()), nullptr);
  auto declined = a.answer_of(open2, kSendWaitMs);
  ASSERT_TRUE(declined);
  const Json err = answer_of_line(*declined)["err"];
  EXPECT_EQ(err.value("message", "").rfind("the transfer was declined: ", 0), 0u) << *declined;
  const Json not_kept = answer_of_line(a.call(++id, "retry_send", Json{{"sessionId", declined_id}}.dump()).back())["err"];
  EXPECT_EQ(not_kept.value("message", ""), "send not kept for retry") << not_kept.dump();
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

// A send of one file that B's user accepted and A started; the start's
// answer comes when the send ends.
struct StartedSend {
  Json meta;
  std::string sid;
  int start_id = 0;
};

void start_accepted_send(PairedRoad& r, int& id, const std::filesystem::path& file, StartedSend& out) {
  InvokeProcess& a = *r.a;
  InvokeProcess& b = *r.b;
  out.meta = ask_nearby_send(a, id, r.b_id, file);
  const int open_id = id;
  auto asked = b.next_event("onIncomingNearbySession", kEventWaitMs);
  ASSERT_TRUE(asked) << a.answer_of(open_id, 0).value_or("no answer to the open") << "\n" << a.log_text();
  EXPECT_EQ(ok_of(b.call(10, "accept_nearby_incoming", Json{{"sessionId", (*asked)["session"]["sessionId"]}}.dump()).back()),
            nullptr);
  out.sid = open_answer(a, open_id, id, out.meta, file);
  ASSERT_FALSE(out.sid.empty()) << a.log_text();
  out.start_id = ++id;
  a.send(out.start_id, "start_transfer", Json{{"sessionId", out.sid}}.dump());
}

// A send of `file` opened and started at once, before B's user is asked
// (over the data channel the question comes with the first prepare).
void start_unasked_send(PairedRoad& r, int& id, const std::filesystem::path& file, StartedSend& out) {
  InvokeProcess& a = *r.a;
  out.meta = ask_nearby_send(a, id, r.b_id, file);
  const int open_id = id;
  out.sid = open_answer(a, open_id, id, out.meta, file);
  ASSERT_FALSE(out.sid.empty()) << a.log_text();
  out.start_id = ++id;
  a.send(out.start_id, "start_transfer", Json{{"sessionId", out.sid}}.dump());
}

// The same road forced onto the data channel: B's user is asked once for a
// send over it, the file arrives whole, and a send under way pauses, resumes
// and is cancelled as on the LAN. The link is named so that WebRTC gathering
// takes it.
TEST(InvokePairedRoadNet, AForcedWebrtcSendAsksOnceAndPausesResumesAndCancelsAsOnTheLan) {
  PairedRoad road;
  ASSERT_NO_FATAL_FAILURE(
      set_up_paired_road(road, {}, true, {{"QV_FORCE_WEBRTC", "1"}, {"QV_WEBRTC_STUN", std::nullopt}}, "qvlan0"));
  if (IsSkipped()) return;
  InvokeProcess& a = *road.a;
  InvokeProcess& b = *road.b;
  int id = 10;
  const auto file = make_pattern_file(road.files.path(), "one.bin", (5 << 20) + 7);
  StartedSend one;
  ASSERT_NO_FATAL_FAILURE(start_unasked_send(road, id, file, one));
  const Json& meta = one.meta;
  const std::string& sid = one.sid;
  const int start_id = one.start_id;
  auto asked = b.next_event("onIncomingNearbySession", kEventWaitMs);
  ASSERT_TRUE(asked) << "B:\n" << b.log_text() << "\nA:\n" << a.log_text();
  const std::string card = (*asked)["session"]["sessionId"];
  EXPECT_EQ(card, sid);
  EXPECT_EQ(ok_of(b.call(10, "accept_nearby_incoming", Json{{"sessionId", card}}.dump()).back()), nullptr);
  auto saved = b.next_event("onIncomingFileCompleted", kEventWaitMs);
  ASSERT_TRUE(saved) << "B:\n" << b.log_text() << "\nA:\n" << a.log_text();
  EXPECT_EQ(a.answer_of(start_id, kSendWaitMs).value_or("none"), "{\"id\":" + std::to_string(start_id) + ",\"ok\":null}");
  const Json got =
      ok_of(b.call(11, "read_file_meta", Json{{"localPath", (*saved)["savedPath"]}, {"blockSize", 1 << 20}}.dump()).back());
  EXPECT_EQ(got["sha256"], meta["sha256"]);
  (void)b.call(12, "core_version");
  std::size_t cards = 0;
  for (const auto& e : b.events_read("onIncomingNearbySession")) cards += e["session"].value("sessionId", "") == card;
  EXPECT_EQ(cards, 1u);
  // The blocks went over the channel, not the LAN data port.
  EXPECT_NE(b.log_text().find("webrtc receiver: channel open, reader started session=" + sid), std::string::npos)
      << b.log_text();

  // Held slow on A's link (the channel crosses it too) for its pause, resume
  // and cancel.
  HeldLink slow;
  if (auto why = slow.hold(road.pair->a())) GTEST_SKIP() << *why;
  const auto big = make_sparse_file(road.files, "big.bin", kHeldLinkFileBytes);
  StartedSend two;
  ASSERT_NO_FATAL_FAILURE(start_unasked_send(road, id, big, two));
  const Json& big_meta = two.meta;
  const std::string& big_sid = two.sid;
  const int big_start = two.start_id;
  auto asked_big = b.next_event("onIncomingNearbySession", kEventWaitMs,
                                [&](const Json& p) { return p["session"].value("sessionId", "") != card; });
  ASSERT_TRUE(asked_big) << a.answer_of(big_start, 0).value_or("no answer to the start") << "\nA:\n" << a.log_text();
  EXPECT_EQ(ok_of(b.call(13, "accept_nearby_incoming", Json{{"sessionId", big_sid}}.dump()).back()), nullptr);
  ASSERT_TRUE(next_event_draining(a, b, "onBytesSent", kEventWaitMs, [&](const Json& p) {
    return p.value("sessionId", "") == big_sid && p.value("bytes_sent", 0ULL) >= (4u << 20);
  })) << a.log_text();
  ASSERT_NO_FATAL_FAILURE(pause_resume_and_cancel(a, b, id, big_sid, big_meta, big_start));
  EXPECT_NE(b.log_text().find("webrtc receiver: channel open, reader started session=" + big_sid), std::string::npos);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}


// Right after pairing by B's code, before A has heard any advert of B (A
// does not even scan), a send goes to where the pairing reached B.
TEST(InvokePairedRoadNet, ASendRightAfterPairingGoesWhereThePairingReachedThePeer) {
  PairedRoad road;
  ASSERT_NO_FATAL_FAILURE(set_up_paired_road(road, {}, false));
  if (IsSkipped()) return;
  InvokeProcess& a = *road.a;
  InvokeProcess& b = *road.b;
  int id = 10;
  StartedSend send;
  ASSERT_NO_FATAL_FAILURE(start_accepted_send(road, id, make_pattern_file(road.files.path(), "soon.bin", (1 << 20) + 3), send));
  auto saved = b.next_event("onIncomingFileCompleted", kEventWaitMs);
  ASSERT_TRUE(saved) << b.log_text();
  const int start_id = send.start_id;
  EXPECT_EQ(a.answer_of(start_id, kSendWaitMs).value_or("none"), "{\"id\":" + std::to_string(start_id) + ",\"ok\":null}");
  EXPECT_TRUE(a.events_read("onNearbyDeviceAppeared").empty());
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

// The answer line of A's call `id`, while B's lines are read too.
std::optional<std::string> answer_draining(InvokeProcess& a, InvokeProcess& b, int id, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (auto line = a.answer_of(id, 100)) return line;
    (void)b.next_event("a name no event has", 20);
  }
  return std::nullopt;
}

std::uint64_t highest(const std::vector<Json>& events, const std::string& sid, const std::string& key) {
  std::uint64_t top = 0;
  for (const auto& e : events) {
    if (e.value("sessionId", "") == sid) top = std::max<std::uint64_t>(top, e.value(key, 0ULL));
  }
  return top;
}

// A send whose data path goes mid-file, its control line alive, holds at B's
// committed block: the path back inside the hold goes on in the same
// session; a loss that outlasts the hold fails the send, which is parked, and
// retry_send finishes it from B's committed block. The path goes by what
// crosses B's data port being dropped, then reset; A's veth is throttled so
// that the file is still on its way when it goes.
TEST(InvokePairedRoadNet, APathLostMidSendHoldsFailsParksAndRetriesFromTheCommittedBlock) {
  TempDir conf;
  const auto timeouts = conf.path() / "timeouts.json";
  // A hold long enough to give the address back inside it, short enough to
  // outlast; the receiver waits out both. A black-holed data stream is given
  // up after 10 s rather than the 60 s a real one waits.
  std::ofstream(timeouts) << R"({"blocked_hold": 10000, "heal_backoff_first": 500, "heal_backoff_cap": 2000,)"
                             R"( "lan_stall": 10000})";
  PairedRoad road;
  ASSERT_NO_FATAL_FAILURE(set_up_paired_road(road, {"--timeouts", timeouts.string()}));
  if (IsSkipped()) return;
  InvokeProcess& a = *road.a;
  InvokeProcess& b = *road.b;
  NetnsPair& pair = *road.pair;
  if (auto limited = NetnsPair::limit_egress(pair.a(), 48'000); !limited) GTEST_SKIP() << limited.error();

  constexpr std::uint64_t kBlock = 1 << 20;
  constexpr std::uint16_t kDataPort = 53317;
  const auto file = make_pattern_file(road.files.path(), "cut.bin", 96 * kBlock + 7);
  int id = 10;
  StartedSend send;
  ASSERT_NO_FATAL_FAILURE(start_accepted_send(road, id, file, send));
  const Json& meta = send.meta;
  const std::string& sid = send.sid;
  const int start_id = send.start_id;
  ASSERT_TRUE(next_event_draining(a, b, "onBytesSent", kEventWaitMs,
                                  [](const Json& p) { return p.value("bytes_sent", 0ULL) >= 8 * kBlock; }))
      << a.log_text();

  // The path goes: A holds; it comes back inside the hold, and the same
  // session goes on once a block has landed.
  auto cut = pair.cut_tcp_port(kDataPort);
  if (!cut) GTEST_SKIP() << cut.error();
  auto blocked = next_event_draining(a, b, "onTransferBlocked", kEventWaitMs);
  ASSERT_TRUE(blocked) << a.answer_of(start_id, 0).value_or("start_transfer has not answered") << "\n" << a.log_text();
  EXPECT_EQ((*blocked)["sessionId"], sid);
  EXPECT_TRUE(a.events_read("onTransferResumed").empty());
  auto mended = pair.mend_tcp_port(kDataPort);
  ASSERT_TRUE(mended) << mended.error();
  auto resumed = next_event_draining(a, b, "onTransferResumed", kEventWaitMs);
  ASSERT_TRUE(resumed) << a.answer_of(start_id, 0).value_or("start_transfer has not answered") << "\nA:\n"
                       << a.log_text() << "\nB:\n" << b.log_text();
  EXPECT_EQ((*resumed)["sessionId"], sid);
  const std::uint64_t resumed_at = (*resumed).value("offset", 0ULL);
  EXPECT_GT(resumed_at, 0u);
  ASSERT_TRUE(next_event_draining(a, b, "onBytesSent", kEventWaitMs, [&](const Json& p) {
    return p.value("bytes_sent", 0ULL) >= resumed_at + 4 * kBlock;
  })) << a.log_text();

  // It goes again, at once this time, for longer than the hold: the send
  // fails and is kept.
  cut = pair.cut_tcp_port(kDataPort, true);
  ASSERT_TRUE(cut) << cut.error();
  auto failed = answer_draining(a, b, start_id, kSendWaitMs);
  ASSERT_TRUE(failed) << a.log_text();
  const Json err = answer_of_line(*failed)["err"];
  EXPECT_EQ(err.value("message", "").rfind("the transfer waited too long for a connection: ", 0), 0u) << *failed;
  EXPECT_EQ(a.events_read("onTransferBlocked").size(), 2u);
  mended = pair.mend_tcp_port(kDataPort);
  ASSERT_TRUE(mended) << mended.error();
  auto lifted = NetnsPair::lift_egress_limit(pair.a());
  ASSERT_TRUE(lifted) << lifted.error();
  (void)b.call(11, "core_version");
  const std::uint64_t committed_on_b = highest(b.events_read("onIncomingProgress"), sid, "committed_offset");
  ASSERT_GT(committed_on_b, 2 * kBlock);
  ASSERT_LT(committed_on_b, meta.value("size", 0ULL)) << "the loss came after the whole file";

  // Retried, B's user is asked again, and the send goes on from B's
  // committed block: B's first progress of the new session is past what it had.
  const int retry_id = ++id;
  a.send(retry_id, "retry_send", Json{{"sessionId", sid}}.dump());
  auto asked_again = next_event_draining(b, a, "onIncomingNearbySession", kEventWaitMs,
                                         [&](const Json& p) { return p["session"].value("sessionId", "") != sid; });
  ASSERT_TRUE(asked_again) << a.log_text() << "\nB:\n" << b.log_text();
  const std::string new_sid = (*asked_again)["session"]["sessionId"];
  EXPECT_EQ(ok_of(b.call(13, "accept_nearby_incoming", Json{{"sessionId", new_sid}}.dump()).back()), nullptr);
  auto retried_line = answer_draining(a, b, retry_id, kSendWaitMs);
  ASSERT_TRUE(retried_line) << a.log_text();
  const Json retried = ok_of(*retried_line);
  ASSERT_TRUE(retried.is_object()) << *retried_line;
  EXPECT_EQ(retried.value("sessionId", ""), new_sid);
  ASSERT_EQ(retried["files"].size(), 1u) << retried.dump();
  EXPECT_EQ(retried["files"][0]["fileId"], meta["fileId"]);
  auto saved = next_event_draining(b, a, "onIncomingFileCompleted", kSendWaitMs,
                                   [&](const Json& p) { return p.value("sessionId", "") == new_sid; });
  ASSERT_TRUE(saved) << "B:\n" << b.log_text() << "\nA:\n" << a.log_text();
  std::optional<std::uint64_t> first_again;
  for (const auto& e : b.events_read("onIncomingProgress")) {
    if (e.value("sessionId", "") == new_sid) {
      first_again = e.value("committed_offset", 0ULL);
      break;
    }
  }
  ASSERT_TRUE(first_again);
  EXPECT_GT(*first_again, committed_on_b) << "B had " << committed_on_b << " committed";
  const Json got =
      ok_of(b.call(12, "read_file_meta", Json{{"localPath", (*saved)["savedPath"]}, {"blockSize", 1 << 20}}.dump()).back());
  EXPECT_EQ(got["sha256"], meta["sha256"]);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

// B killed mid-file (SIGKILL: nothing of it runs after) and started again on
// its data folder once A's scan has lost it: A's send ends with the
// connection lost and is parked; once A hears B appear again the parked send
// starts on its own, with no retry
// asked on A; B's user is asked again (a paired device, not one of this
// account), accepts, and the file arrives whole under its one final name.
TEST(InvokePairedRoadNet, AReceiverKilledMidFileAndStartedAgainGetsTheParkedSendResumedWhenHeardAgain) {
  TempDir conf;
  const auto timeouts = conf.path() / "timeouts.json";
  // A loses a device it stopped hearing after 6 s rather than 20.
  std::ofstream(timeouts) << R"({"nearby_stale_window": 6000})";
  PairedRoad road;
  ASSERT_NO_FATAL_FAILURE(set_up_paired_road(road, {"--timeouts", timeouts.string()}));
  if (IsSkipped()) return;
  InvokeProcess& a = *road.a;
  NetnsPair& pair = *road.pair;
  if (auto limited = NetnsPair::limit_egress(pair.a(), 48'000); !limited) GTEST_SKIP() << limited.error();

  constexpr std::uint64_t kBlock = 1 << 20;
  const auto file = make_pattern_file(road.files.path(), "killed.bin", 64 * kBlock + 5);
  int id = 10;
  StartedSend send;
  ASSERT_NO_FATAL_FAILURE(start_accepted_send(road, id, file, send));
  ASSERT_TRUE(next_event_draining(*road.b, a, "onIncomingProgress", kEventWaitMs, [&](const Json& p) {
    return p.value("sessionId", "") == send.sid && p.value("committed_offset", 0ULL) >= 6 * kBlock;
  })) << road.b->log_text();
  const std::uint64_t committed_before =
      highest(road.b->events_read("onIncomingProgress"), send.sid, "committed_offset");
  road.b->kill_now();

  auto failed = a.answer_of(send.start_id, kSendWaitMs);
  ASSERT_TRUE(failed) << a.log_text();
  const Json err = answer_of_line(*failed)["err"];
  ASSERT_TRUE(err.is_object()) << *failed;
  const std::size_t blocked_on_a = a.events_read("onTransferBlocked").size();
  // B stays away until A's scan has lost it; it is heard again when it comes back.
  ASSERT_TRUE(a.next_event("onNearbyDeviceLost", kEventWaitMs,
                           [&](const Json& p) { return p.value("device_id", "") == road.b_id; }))
      << a.log_text();
  auto lifted = NetnsPair::lift_egress_limit(pair.a());
  ASSERT_TRUE(lifted) << lifted.error();

  // B again, on the same data folder: still paired with A, visible.
  InvokeOptions opts_b;
  opts_b.stderr_file = road.files.path() / "b-again.log";
  opts_b.log = "qv::svc::nearby=debug,qv::svc::sessions=debug,qv::sessions=debug";
  road.b.reset();
  road.b.emplace(road.home_b.path(), NetnsPair::in_ns(pair.b(), {sibling_program("qv-invoke")}), opts_b);
  InvokeProcess& b = *road.b;
  ASSERT_EQ(b.call(1, "new_core").back(), R"({"id":1,"ok":null})");
  ASSERT_EQ(b.call(2, "register_nearby_listeners").back(), R"({"id":2,"ok":null})");
  ASSERT_EQ(b.call(3, "start_receiver").back(), R"({"id":3,"ok":null})");
  ASSERT_EQ(b.call(4, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(), R"({"id":4,"ok":null})");

  // Nothing is asked of A: hearing B resumes the parked send.
  auto asked_again = next_event_draining(b, a, "onIncomingNearbySession", kEventWaitMs);
  ASSERT_TRUE(asked_again) << "A:\n" << a.log_text() << "\nB:\n" << b.log_text();
  const std::string new_sid = (*asked_again)["session"]["sessionId"];
  EXPECT_NE(new_sid, send.sid);
  EXPECT_EQ(ok_of(b.call(5, "accept_nearby_incoming", Json{{"sessionId", new_sid}}.dump()).back()), nullptr);
  auto saved = next_event_draining(b, a, "onIncomingFileCompleted", kSendWaitMs,
                                   [&](const Json& p) { return p.value("sessionId", "") == new_sid; });
  ASSERT_TRUE(saved) << "B:\n" << b.log_text() << "\nA:\n" << a.log_text();
  ASSERT_TRUE(next_event_draining(a, b, "onFileCompleted", kEventWaitMs,
                                  [&](const Json& p) { return p.value("sessionId", "") == new_sid; }))
      << a.log_text();
  const Json got =
      ok_of(b.call(6, "read_file_meta", Json{{"localPath", (*saved)["savedPath"]}, {"blockSize", 1 << 20}}.dump()).back());
  EXPECT_EQ(got["sha256"], send.meta["sha256"]);
  const std::filesystem::path saved_path = (*saved)["savedPath"].get<std::string>();
  std::size_t finals = 0;
  for (const auto& e : std::filesystem::directory_iterator(saved_path.parent_path())) {
    finals += e.path().filename().string().starts_with("killed") ? 1 : 0;
  }
  EXPECT_EQ(finals, 1u);
  std::optional<std::uint64_t> first_again;
  for (const auto& e : b.events_read("onIncomingProgress")) {
    if (e.value("sessionId", "") == new_sid) {
      first_again = e.value("committed_offset", 0ULL);
      break;
    }
  }
  RecordProperty("committed_before_kill", std::to_string(committed_before));
  RecordProperty("first_committed_after_restart", first_again ? std::to_string(*first_again) : "none");
  RecordProperty("blocked_events_on_a", std::to_string(blocked_on_a));
  RecordProperty("failure_on_a", err.dump());
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace detail_invoke_paired_road_net_test
}  // namespace qv::testing
