#include "core/services/sessions/sender/block_stream.h"
#include "core/services/sessions/sender/send_start.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <thread>

#include "core/obs/metrics.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/send_rig_internal.h"
#include "testing/fake_file_access.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "core/platform/runtime/runtime_test_support.h"
#include "testing/run_awaitable.h"

namespace qv::sessions {
namespace detail_send_session_test {

using namespace std::chrono_literals;
using send_test::FakePath;
using send_test::FakeReceiver;
using send_test::FakeRung;
using send_test::PathScript;
using send_test::PeerLine;
using send_test::RecordingListener;
using send_test::ScriptedFailure;
using Err = ports::DataPlaneError;
using send_test::kBlock;
using send_test::SendRig;
using send_test::set_state;
using send_test::short_bounds;

TEST(BlockStream, EveryFileEndsAsItsCaseSays) {
  struct Case {
    const char* name;
    std::uint64_t blocks;
    int rungs;
    bool can_stream;
    std::function<void(SendRig&)> setup;
    std::function<void(SendRig&, const FileOutcome&)> check;
  };
  auto ok = [](SendRig& r, const FileOutcome& out) {
    ASSERT_TRUE(out.result) << out.result.error().text;
    EXPECT_TRUE(r.receiver->complete(r.fid()));
    EXPECT_EQ(r.listener->count("file_completed"), 1u);
  };
  // Each case runs inside it: a reported failure leaves its cause in the log.
  std::optional<qv::testing::LogCapture> logs;
  auto fails_with = [&logs](ErrorKind kind, std::string text, bool reported = true) {
    return [=, &logs](SendRig& r, const FileOutcome& out) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error(), QvError(kind, text));
      EXPECT_EQ(out.reported, reported);
      EXPECT_EQ(r.listener->count("failed"), reported ? 1u : 0u);
      std::size_t logged = 0;
      for (const auto& e : logs->events()) {
        logged += e.message == "send failed" && e.fields.find(text) != std::string::npos;
      }
      EXPECT_EQ(logged, reported ? 1u : 0u);
    };
  };
  std::vector<Case> cases;
  cases.push_back({"a fresh file streams whole, no path restored", 3, 1, true, nullptr,
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.listener->count("path_restored"), 0u);
                     EXPECT_EQ(r.listener->count("progress"), 3u);  // one per block boundary
                     EXPECT_EQ(r.script->uploads, 1u);
                   }});
  cases.push_back({"per-block uploads when the receiver takes no stream", 3, 1, false, nullptr,
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->uploads, 3u);
                   }});
  cases.push_back({"resume at the committed index", 4, 1, true,
                   [](SendRig& r) { r.receiver->committed[r.fid()] = 2; },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.listener->calls().front(), "path_restored 72");
                     EXPECT_EQ(r.receiver->frames_opened.size(), 2u);
                   }});
  cases.push_back({"everything committed: completion at once", 2, 1, true,
                   [](SendRig& r) { r.receiver->committed[r.fid()] = 2; },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->uploads, 0u);
                     EXPECT_EQ(r.listener->calls().front(), "path_restored 72");
                   }});
  // A resend of a file the receiver already held whole: its prepare verified
  // it, so the verdict is on the line before the file's first question.
  auto verdict_at_prepare = [](std::optional<std::string> failure) {
    return [failure](SendRig& r) {
      r.receiver->committed[r.fid()] = 2;
      r.receiver->verify = false;
      const std::string sid = r.session.session_id_text;
      if (failure) r.line->push(wires::ControlMessage{wires::FileFailed{sid, r.fid(), *failure}});
      else r.line->push(wires::ControlMessage{wires::FileVerified{sid, r.fid()}});
    };
  };
  cases.push_back({"a verdict given at the prepare completes the file without a wait", 2, 1, true,
                   verdict_at_prepare(std::nullopt), [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->uploads, 0u);
                   }});
  cases.push_back({"a failure given at the prepare ends the file with its reason", 2, 1, true,
                   verdict_at_prepare("sha256-mismatch"),
                   fails_with(ErrorKind::TransferVerificationFailed, "sha256-mismatch")});
  cases.push_back({"409 stream-in-flight is retried on the same stream, then fails as before", 2, 1, true,
                   [](SendRig& r) {
                     for (int i = 0; i < 200; ++i) {
                       r.script->failures.push_back({Err::http(409, R"({"error":"stream-in-flight"})")});
                     }
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ASSERT_FALSE(out.result);
                     // The claim outlived its window and then failed as an HTTP answer:
                     // the first refusal and one retry every 5 ms of the 60 ms window.
                     EXPECT_EQ(out.result.error().kind, ErrorKind::Protocol);
                     EXPECT_EQ(r.script->uploads, 13u);
                     EXPECT_EQ(r.listener->count("path_dropped"), 0u);
                   }});
  cases.push_back({"a 500 with the bare word is a stale claim too", 1, 1, true,
                   [](SendRig& r) {
                     r.script->failures.push_back({Err::http(500, "stream-in-flight")});
                     r.script->failures.push_back({Err::http(500, "stream-in-flight")});
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->uploads, 3u);
                   }});
  // A block still landing when the receiver was asked is committed by the
  // time the upload starts: the offset it gave is refused.
  cases.push_back({"a refused offset is asked about again once and the file goes on from there", 3, 1, true,
                   [](SendRig& r) {
                     r.receiver->after_answer = [&r](const std::string& fid) {
                       if (r.receiver->committed[fid] == 0) r.receiver->committed[fid] = 1;
                     };
                     r.script->failures.push_back({Err::non_boundary_offset(0)});
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->uploads, 2u);
                     EXPECT_EQ(r.receiver->frames_opened.size(), 2u);  // block 0 was the receiver's already
                     EXPECT_EQ(r.listener->count("path_dropped"), 0u);
                   }});
  // A slow carrier may still hold several blocks when the receiver answers:
  // each refusal past the last is asked about again.
  cases.push_back({"refusals that move on with the receiver are each asked about again", 3, 1, true,
                   [](SendRig& r) {
                     r.receiver->after_answer = [&r](const std::string& fid) {
                       if (r.receiver->committed[fid] < 2) ++r.receiver->committed[fid];
                     };
                     r.script->failures.push_back({Err::non_boundary_offset(0)});
                     r.script->failures.push_back({Err::non_boundary_offset(1)});
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->uploads, 3u);
                     EXPECT_EQ(r.listener->count("path_dropped"), 0u);
                   }});
  cases.push_back({"the same refusal twice in a row ends the file", 2, 1, true,
                   [](SendRig& r) {
                     r.script->failures.push_back({Err::non_boundary_offset(0)});
                     r.script->failures.push_back({Err::non_boundary_offset(0)});
                   },
                   fails_with(ErrorKind::InvalidArgument, "offset 0 is not a sealed-block boundary")});
  cases.push_back({"a 409 without the quoted word is not", 1, 1, true,
                   [](SendRig& r) { r.script->failures.push_back({Err::http(409, "stream-in-flight busy")}); },
                   fails_with(ErrorKind::Protocol, "HTTP 409: stream-in-flight busy")});
  cases.push_back({"three rungs: six heals, the seventh failure ends the file", 2, 3, true,
                   [](SendRig& r) {
                     for (int i = 0; i < 7; ++i) r.script->failures.push_back({Err::transport("reset")});
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     fails_with(ErrorKind::Transport, "reset")(r, out);
                     EXPECT_EQ(r.listener->count("path_dropped"), 6u);
                   }});
  // A LAN carrier that failed under the stream, by a stall or a reset, takes
  // the control line off the LAN before the heal's question; a stream its
  // own frames ended says nothing of the carrier.
  for (const auto& [error, note] : {std::pair{"data write stalled", "lan-stalled"},
                                    std::pair{"write frame: Connection reset by peer", "lan-broke"}}) {
    cases.push_back({error, 2, 1, true,
                     [error = std::string(error)](SendRig& r) {
                       r.script->failures.push_back({Err::transport(error)});
                     },
                     [&, note = std::string(note)](SendRig& r, const FileOutcome& out) {
                       ok(r, out);
                       const auto& k = r.line->sent_kinds;
                       ASSERT_EQ(std::count(k.begin(), k.end(), note), 1);
                       const auto at = std::find(k.begin(), k.end(), note);
                       ASSERT_NE(at + 1, k.end());
                       EXPECT_EQ(*(at + 1), "progress-query");
                     }});
  }
  // A pause after the heal of a stalled carrier, and a receiver that does
  // not answer the question after the resume: that failure came from the
  // control line, not from the carrier, and says nothing of the LAN.
  cases.push_back({"a silent receiver after a pause, after a carrier failure, leaves the control line", 2, 1, true,
                   [](SendRig& r) {
                     r.script->failures.push_back({Err::transport("data write stalled")});
                     r.receiver->after_answer = [&r, paused = false](const std::string&) mutable {
                       const auto& k = r.line->sent_kinds;
                       if (paused || std::find(k.begin(), k.end(), "lan-stalled") == k.end()) return;
                       paused = true;
                       set_state(r.session, SessionState::Paused);
                     };
                     r.line->on_sent = [&r, skip = false](const std::string& kind) mutable {
                       if (kind == "pause") set_state(r.session, SessionState::Active);
                       if (kind == "resume") skip = true;
                       if (kind != "progress-query") return;
                       r.receiver->answer_progress = !skip;
                       if (skip) r.line->push(fail(ErrorKind::Transport, "control stream closed by peer"));
                       skip = false;
                     };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.listener->count("resumed"), 1u);
                     const auto& k = r.line->sent_kinds;
                     EXPECT_EQ(std::count_if(k.begin(), k.end(), [](const auto& x) { return x.starts_with("lan-"); }), 1);
                   }});
  cases.push_back({"a block that changed under the stream leaves the control line where it is", 3, 1, true,
                   [](SendRig& r) {
                     r.script->before_chunk = [&r](std::uint64_t k) {
                       if (k == 0) r.files->put("/src/f.bin", crypto::Bytes(r.content.size(), 0x5a));
                     };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ASSERT_FALSE(out.result);
                     for (const auto& k : r.line->sent_kinds) EXPECT_FALSE(k.starts_with("lan-")) << k;
                   }});
  // A carrier cut while a frame is on its way: the frames read ahead wait
  // through the heal, and the next path's stream takes them where the
  // receiver stands; frames it did not take, or a source that changed
  // meanwhile, are read again.
  const ScriptedFailure cut_mid_frame{Err::transport("write frame: Connection reset by peer"), 2, true};
  cases.push_back({"a cut mid-frame: the next stream takes the frames already made", 6, 1, true,
                   [=](SendRig& r) { r.script->failures.push_back(cut_mid_frame); },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->uploads, 2u);
                     EXPECT_EQ(r.files->read_calls(), 6);  // each block read once
                     std::vector<std::string> each;
                     for (int i = 0; i < 6; ++i) each.push_back(r.fid().substr(0, 8) + ":" + std::to_string(i));
                     EXPECT_EQ(r.receiver->frames_opened, each);
                   }});
  // The receiver lacks the frame written before the one in hand too (lost
  // on the way), or one before that.
  for (const std::uint64_t stands_at : {1, 0}) {
    cases.push_back({stands_at == 1 ? "a cut that lost the frame before: it is still in hand"
                                    : "a cut that lost two frames: read again from the receiver's block",
                     6, 1, true,
                     [=](SendRig& r) {
                       r.script->failures.push_back(cut_mid_frame);
                       r.receiver->before_answer = [&r, stands_at, once = true](const std::string& fid) mutable {
                         if (!once || r.receiver->committed[fid] != 2) return;
                         once = false;
                         r.receiver->committed[fid] = stands_at;
                       };
                     },
                     [&, stands_at](SendRig& r, const FileOutcome& out) {
                       ok(r, out);
                       EXPECT_EQ(r.receiver->frames_opened.size(), 2u + 6u - stands_at);
                       // Blocks 0 to 2 at least went out on the first stream.
                       if (stands_at == 1) EXPECT_EQ(r.files->read_calls(), 6);
                       if (stands_at == 0) EXPECT_GE(r.files->read_calls(), 3 + 6);
                     }});
  }
  cases.push_back({"a source changed during the heal: its frames in hand are not sent", 6, 1, true,
                   [=](SendRig& r) {
                     r.script->failures.push_back(cut_mid_frame);
                     r.receiver->before_answer = [&r](const std::string& fid) {
                       if (r.receiver->committed[fid] == 2) r.files->set_stat_size("/src/f.bin", 5);
                     };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ASSERT_FALSE(out.result);
                     EXPECT_NE(out.result.error().text.find("at block 2"), std::string::npos) << out.result.error().text;
                     EXPECT_EQ(r.receiver->committed[r.fid()], 2u);
                   }});
  cases.push_back({"six failures and a landing block: the file goes through", 2, 3, true,
                   [](SendRig& r) {
                     for (int i = 0; i < 6; ++i) r.script->failures.push_back({Err::transport("reset")});
                   },
                   ok});
  cases.push_back({"a pause mid-stream: pause, resume, then an offset query", 3, 1, true,
                   [](SendRig& r) {
                     r.script->before_chunk = [&r, paused = false](std::uint64_t k) mutable {
                       if (k == 1 && !paused) {
                         paused = true;
                         set_state(r.session, SessionState::Paused);
                         // The user resumes a moment later.
                         std::thread([&r] {
                           std::this_thread::sleep_for(30ms);
                           set_state(r.session, SessionState::Active);
                         }).detach();
                       }
                     };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     const auto& k = r.line->sent_kinds;
                     auto pause = std::find(k.begin(), k.end(), "pause");
                     ASSERT_NE(pause, k.end());
                     auto resume = std::find(pause, k.end(), "resume");
                     ASSERT_NE(resume, k.end());
                     EXPECT_EQ(*std::next(resume), "progress-query");
                     // Block 0 (36 sealed bytes) landed before the pause: the file goes on
                     // from block 1.
                     EXPECT_EQ(r.listener->count("resumed 36"), 1u) << ::testing::PrintToString(r.listener->calls());
                   }});
  cases.push_back({"a cancel while paused ends the file, unreported", 3, 1, true,
                   [](SendRig& r) {
                     r.script->before_chunk = [&r](std::uint64_t k) {
                       if (k != 1) return;
                       set_state(r.session, SessionState::Paused);
                       std::thread([&r] {
                         std::this_thread::sleep_for(20ms);
                         cancel_session(r.session, CancelledBy::Local);
                       }).detach();
                     };
                   },
                   fails_with(ErrorKind::Transport, "send session cancelled", false)});
  cases.push_back({"an upgrade acts at the second frame, never the first", 3, 2, true,
                   [](SendRig& r) {
                     r.supervisor->set_data_class(1);
                     r.script->before_chunk = [&r](std::uint64_t k) {
                       if (k == 0) r.supervisor->set_upgrade_target(0);
                     };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->opens, 1u);  // the lan-direct rung
                     // The session now holds the upgraded path: it carried
                     // frames 1 and 2, so frame 0 went over the first path.
                     EXPECT_EQ(static_cast<const FakePath&>(*r.stream).frames_carried, 2u);
                     EXPECT_EQ(r.receiver->frames_opened,
                               (std::vector<std::string>{r.fid().substr(0, 8) + ":0", r.fid().substr(0, 8) + ":1",
                                                         r.fid().substr(0, 8) + ":2"}));
                     EXPECT_EQ(r.supervisor->current_data_class(), 0);
                     EXPECT_EQ(r.files->read_calls(), 3);  // the new lane took the frames read ahead
                   }});
  // The LAN watcher asks for its upgrade once per line it admits: a refused
  // open keeps the ask for a later boundary, within the flap guard's bound.
  struct RefusedUpgrade {
    const char* name;
    std::uint64_t blocks;
    bool opens_the_second_time;
    std::size_t opens;
    std::uint8_t ends_on;
  };
  for (const RefusedUpgrade& u :
       {RefusedUpgrade{"a refused upgrade is tried again at a later boundary", 4, true, 2, 0},
        RefusedUpgrade{"an upgrade that keeps refusing stops at the flap guard", 8, false, 2, 1}}) {
    cases.push_back({u.name, u.blocks, 2, true,
                     [u](SendRig& r) {
                       r.supervisor->set_data_class(1);
                       r.supervisor->add_rung(std::make_shared<send_test::FakeRung>(ports::RungClass::LanDirect,
                                                                                    r.receiver, r.script, false));
                       r.script->before_chunk = [&r, u, asked = false, swapped = false](std::uint64_t k) mutable {
                         if (k == 0 && !asked) {
                           asked = true;
                           r.supervisor->set_upgrade_target(0);
                         }
                         if (u.opens_the_second_time && r.script->opens == 1 && !swapped) {
                           swapped = true;
                           r.supervisor->add_rung(std::make_shared<send_test::FakeRung>(ports::RungClass::LanDirect,
                                                                                        r.receiver, r.script));
                         }
                       };
                     },
                     [&, u](SendRig& r, const FileOutcome& out) {
                       ok(r, out);
                       EXPECT_EQ(r.script->opens, u.opens);
                       EXPECT_EQ(r.supervisor->current_data_class(), u.ends_on);
                     }});
  }
  // The watcher's LAN rung joins a send already streaming on a worse class
  // before its first file starts: the file runs on what it was opened on,
  // and moves up.
  cases.push_back({"a LAN rung added before the first file is an upgrade to make", 3, 0, true,
                   [](SendRig& r) {
                     r.supervisor = std::make_shared<DataSupervisor>(
                         std::vector<std::shared_ptr<ports::DataRung>>{std::make_shared<send_test::FakeRung>(
                             ports::RungClass::PeerWifi, r.receiver, r.script)},
                         r.session.timeouts.flap_window, &r.guidance);
                     r.supervisor->add_rung(
                         std::make_shared<send_test::FakeRung>(ports::RungClass::LanDirect, r.receiver, r.script));
                     r.supervisor->set_upgrade_target(0);
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(r.script->opens, 1u);
                     EXPECT_EQ(r.supervisor->current_data_class(), 0);
                     // Asked before the first block: the upgraded path carried every frame.
                     EXPECT_EQ(static_cast<const FakePath&>(*r.stream).frames_carried, 3u);
                   }});
  // Read past without asking again: one question at the start, one poll.
  cases.push_back({"progress for another file is ignored", 2, 1, true,
                   [](SendRig& r) { r.receiver->progress_for_other_file_first = 2; },
                   [&](SendRig& r, const FileOutcome& out) {
                     ok(r, out);
                     EXPECT_EQ(std::count(r.line->sent_kinds.begin(), r.line->sent_kinds.end(), "progress-query"), 2);
                   }});
  cases.push_back({"early file-verified gives one final 100 % progress", 3, 1, true,
                   [](SendRig& r) {
                     r.receiver->verify_early = true;
                     r.script->before_chunk = [&r](std::uint64_t k) {
                       if (k == 3) r.receiver->committed[r.fid()] = 1;  // the receiver lags behind
                     };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ASSERT_TRUE(out.result) << out.result.error().text;
                     ASSERT_FALSE(r.listener->progress.empty());
                     EXPECT_EQ(r.listener->progress.back().committed_offset, r.meta.size);
                     EXPECT_EQ(r.listener->progress.back().committed_block_index, 3u);
                   }});
  cases.push_back({"could-not-write-download", 1, 1, true,
                   [](SendRig& r) { r.receiver->fail_reason = "could-not-write-download"; },
                   fails_with(ErrorKind::Transport, "peer could not save: could-not-write-download")});
  // The receiver's disk refused a block: it drops the stream (the sender
  // sees its write fail) and says it gave up on the file; every later stream
  // would meet the same full disk.
  cases.push_back({"a receiver that could not save the file ends it at the heal", 3, 1, true,
                   [](SendRig& r) {
                     for (int i = 0; i < 7; ++i) {
                       r.script->failures.push_back({Err::transport("write frame: Broken pipe"), 1});
                     }
                     r.script->before_chunk = [&r](std::uint64_t k) {
                       if (k == 0) r.receiver->gave_up = "could-not-write-download";
                     };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     fails_with(ErrorKind::Transport, "peer could not save: could-not-write-download")(r, out);
                     EXPECT_EQ(r.script->uploads, 1u);
                   }});
  cases.push_back({"sha256-mismatch", 1, 1, true, [](SendRig& r) { r.receiver->fail_reason = "sha256-mismatch"; },
                   fails_with(ErrorKind::TransferVerificationFailed, "sha256-mismatch")});
  cases.push_back({"a wire dying after the last frame leaves the delivery unconfirmed", 1, 1, true,
                   [](SendRig& r) { r.receiver->die_after_last_frame = true; },
                   [&](SendRig& r, const FileOutcome& out) {
                     ASSERT_FALSE(out.result);
                     EXPECT_EQ(out.result.error().kind, ErrorKind::Transport);
                     EXPECT_TRUE(out.result.error().text.starts_with("delivery unconfirmed: "))
                         << out.result.error().text;
                   }});
  // No wire comes back to a core that closes: the delivery is given up at
  // once, not after its bound, which would hold the close open.
  cases.push_back({"a closing core gives up an unconfirmed delivery at once", 1, 1, true,
                   [](SendRig& r) {
                     r.receiver->die_after_last_frame = true;
                     r.session.timeouts.unknown_delivery_wait = std::chrono::minutes(2);
                     r.session.core_closing = [] { return true; };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     ASSERT_FALSE(out.result);
                     EXPECT_TRUE(out.result.error().text.starts_with("delivery unconfirmed: "))
                         << out.result.error().text;
                     EXPECT_LT(r.wait_clock.mono_ms(), 60'000u) << "the send waited for a wire to come back";
                   }});
  // A stream that ends unconfirmed: the receiver's committed block says
  // whether it landed, and the send goes on from there.
  struct Unconfirmed {
    const char* name;
    std::deque<std::uint64_t> lost_from;
    std::size_t uploads;
    std::size_t opens;
  };
  for (const Unconfirmed& u : std::vector<Unconfirmed>{
           {"an unconfirmed stream that landed whole goes to its verdict", {99}, 1, 0},
           {"an unconfirmed stream that lost its tail goes on from the committed block on a new path", {2}, 2, 1},
           {"an unconfirmed stream of which nothing landed heals onto a new path", {0}, 2, 1},
           {"unconfirmed streams that each land a little go on to the end", {1, 1, 1}, 4, 3},
       }) {
    cases.push_back({u.name, 4, 1, true,
                     [u](SendRig& r) {
                       r.script->unconfirmed_from = u.lost_from;
                       // Each answer takes the session's clock a little
                       // further, so a send that only polls runs into its
                       // progress deadline.
                       r.receiver->after_answer = [&r](const std::string&) { r.wait_clock.advance(10); };
                     },
                     [&, u](SendRig& r, const FileOutcome& out) {
                       ok(r, out);
                       EXPECT_EQ(r.script->uploads, u.uploads);
                       EXPECT_EQ(r.script->opens, u.opens);
                       EXPECT_EQ(r.receiver->committed[r.fid()], 4u);
                     }});
  }
  cases.push_back({"a receiver that never answers a poll", 1, 1, true,
                   [](SendRig& r) {
                     r.script->before_chunk = [&r](std::uint64_t k) {
                       if (k == 1) r.receiver->answer_progress = false;
                     };
                   },
                   fails_with(ErrorKind::Transport, "control timeout waiting progress")});
  cases.push_back({"a peer cancel while polling", 1, 1, true,
                   [](SendRig& r) {
                     r.script->before_chunk = [&r](std::uint64_t k) {
                       if (k == 1) {
                         r.receiver->answer_progress = false;
                         r.line->push(wires::ControlMessage{wires::Cancel{r.session.session_id_text, std::nullopt}});
                       }
                     };
                   },
                   [&](SendRig& r, const FileOutcome& out) {
                     fails_with(ErrorKind::Transport, "send session cancelled", false)(r, out);
                     EXPECT_EQ(r.listener->count("cancelled peer"), 1u);
                   }});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.emplace();
    SendRig rig(c.blocks, c.rungs, c.can_stream);
    if (c.setup) c.setup(rig);
    const auto unconfirmed_before = obs::metrics_counter("sessions.delivery_unconfirmed")->load();
    FileOutcome out = rig.run();
    c.check(rig, out);
    if (std::string_view(c.name).starts_with("a wire dying")) {
      EXPECT_EQ(obs::metrics_counter("sessions.delivery_unconfirmed")->load(), unconfirmed_before + 1);
    }
  }
}

TEST(BlockStream, ProgressCarriesTheRateOfTheCommittedBytesOnTheSessionClock) {
  SendRig rig(4);
  // The receiver commits behind the last frame: 1, then 2, then all 4 blocks
  // of 16 bytes, each answer 400 ms after the one before.
  std::deque<std::uint64_t> commits{1, 2, 4};
  bool first_answer = true;
  rig.receiver->before_answer = [&](const std::string& fid) {
    if (rig.receiver->frames_opened.size() < 4 || commits.empty()) return;
    if (!first_answer) rig.clock.advance(400);
    first_answer = false;
    rig.receiver->committed[fid] = commits.front();
    commits.pop_front();
  };
  FileOutcome out = rig.run();
  ASSERT_TRUE(out.result) << out.result.error().text;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> offset_and_rate;
  for (const TransferProgress& p : rig.listener->progress) {
    offset_and_rate.emplace_back(p.committed_offset, p.bytes_per_sec);
  }
  // The rate runs from where the upload started (0, at the first answer's
  // time): the first sample has no span; then 32 bytes over 400 ms, 48 and 64
  // over 800 ms.
  EXPECT_EQ(offset_and_rate,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{16, 0}, {32, 80}, {48, 60}, {64, 80}}));
}

}  // namespace detail_send_session_test
}  // namespace qv::sessions
