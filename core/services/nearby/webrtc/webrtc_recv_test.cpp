/*
 * Tests the receiving end of a WebRTC transfer without a real channel, a network or waiting. A
 * shared rig owns the engine, the file table, a recording listener, a fake control line and a
 * stepped clock, and hands the same objects to the handlers and to the completion, so a test reads
 * the outcome straight from the rig. The tests follow a receive in order: prepare requests, the
 * completion that ends it, then the offer and answer around both. Control messages and flags are
 * queued before the coroutine under test runs, because nothing moves until the rig drives its
 * context.
 */
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/services/nearby/webrtc/webrtc_offer_answer.h"
#include "core/services/nearby/webrtc/webrtc_recv_completion.h"
#include "core/services/nearby/webrtc/webrtc_recv_handlers.h"
#include "core/services/nearby/webrtc/scripted_webrtc_answers_internal.h"
#include "core/services/sessions/receiver/receive_history.h"
#include "core/wires/control/link_messages.h"
#include "core/wires/control/session_setup_messages.h"
#include "testing/fake_control_transport.h"
#include "testing/lan_test_client.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::nearby {
namespace {

namespace asio = boost::asio;

// Keeps the events the tests assert on and drops progress, notes, blocking and guided steps.
// Nothing is cleared between calls, so a rig shared by several cases accumulates what they all
// reported.
struct Heard final : sessions::ReceiveListener {
  std::vector<sessions::IncomingSession> sessions;
  std::vector<std::string> completed;  // file ids
  std::vector<QvError> failures;
  std::vector<bool> cancelled;  // by_peer
  void on_incoming_session(sessions::IncomingSession s) override { sessions.push_back(std::move(s)); }
  void on_incoming_progress(sessions::TransferProgress) override {}
  void on_incoming_file_completed(std::string, std::string id, std::string) override { completed.push_back(id); }
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError e) override { failures.push_back(std::move(e)); }
  void on_transfer_cancelled(std::string, bool by_peer) override { cancelled.push_back(by_peer); }
};

// One session's receive side over an in-band engine, with files of three
// 4-byte blocks each.
struct WebrtcRecvRig {
  // Declared first, so it is destroyed last: the engine that works in the staging folder is gone
  // before this object is.
  qv::testing::TempDir dir;
  qv::testing::SteppedClock clock;
  asio::io_context ctx;
  crypto::ByteArray<32> key{};
  transfer::SessionIdBytes sid{};
  std::string content = "abcdefghij";
  std::vector<transfer::FileMeta> metas;
  std::shared_ptr<transfer::InbandEngine> engine;
  std::shared_ptr<WebrtcRecvFiles> files = std::make_shared<WebrtcRecvFiles>();
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::shared_ptr<qv::testing::FakeControlTransport> line = std::make_shared<qv::testing::FakeControlTransport>();
  // The same flag goes to the completion and is what register_receive returns in the offer tests,
  // so storing true here acts as the local user's cancel.
  std::shared_ptr<std::atomic<bool>> user_cancel = std::make_shared<std::atomic<bool>>(false);

  // The order matters: the key, the session id and the staging folder must be in place before the
  // engine is built from them at the end.
  explicit WebrtcRecvRig(std::size_t n_files = 1) {
    key.fill(1);
    sid.fill(2);
    std::ofstream(dir / "src", std::ios::binary) << content;
    // Every meta describes the same ten bytes. With a block size of 4 they split into 4 + 4 + 2,
    // so the last of the three blocks is a short one.
    for (std::size_t i = 0; i < n_files; ++i) metas.push_back(*transfer::file_meta_of(dir / "src", 4));
    std::filesystem::create_directories(dir / "staging");
    std::filesystem::create_directories(dir / "downloads");
    engine = transfer::InbandEngine::in_band(dir / "staging", sid, crypto::SecretBytes::copy_of(key));
  }
  std::string sid_text() const { return crypto::hex_lower(sid); }
  // Takes any descriptors, so a test can offer malformed files or just one of the rig's; the
  // overload without arguments offers all of them.
  transfer::PrepareUploadBody body(std::vector<transfer::FileDesc> descs) const {
    crypto::ByteArray<32> eph{};
    return {sid_text(), crypto::base64url_encode(eph), std::move(descs)};
  }
  transfer::PrepareUploadBody body() const {
    std::vector<transfer::FileDesc> d;
    for (const auto& m : metas) d.push_back(transfer::file_meta_to_desc(m));
    return body(std::move(d));
  }
  // The handler gets the rig's current engine, file table and listener. A test that swaps `files`
  // has to do it before this call, or it will look at a table the handler never touches.
  WebrtcRecvSession session() {
    sessions::IncomingNearbySession r;
    r.session_id = sid_text();
    r.sender_device_id = "sender-device";
    r.sender_name = "Sender";
    return {r, engine, files, heard};
  }
  // Prepares every file and ingests all blocks of the first `done` ones.
  void accept_and_fill(std::size_t done) {
    // Goes to the engine and the file table directly instead of through a handler, so no incoming
    // session is announced. Any change to `metas` must come before this call, since both the
    // prepare and the registration read them here.
    auto tokens = engine->validate_prepare(body());
    // A fatal assertion returns from this helper only; the calling test carries on and fails later
    // on its own checks.
    ASSERT_TRUE(tokens) << tokens.error();
    register_webrtc_recv_files(*files, metas);
    for (std::size_t i = 0; i < done; ++i) {
      const auto id = crypto::hex_lower(metas[i].file_id);
      // Seals blocks 0 to 2, the whole file, which is then ingested from offset 0. Files at index
      // `done` and beyond have been prepared but hold no block.
      auto frames = qv::testing::seal_frames(key, sid, metas[i], content, 0, 3);
      ASSERT_TRUE(engine->ingest_sealed_frames(metas[i].file_id, tokens->at(id), 0, frames));
    }
  }
  // The receive's history, its rows dropped.
  std::shared_ptr<sessions::ReceiveHistory> with_history() {
    // Has to be attached before complete() runs. The sink reports success for each row, so
    // written() can become true with no storage behind it.
    files->history = std::make_shared<sessions::ReceiveHistory>(
        sid_text(), sessions::ReceiveHistoryPeer{"sender-device", {}, {}}, sessions::HistoryPathClass{},
        [](session::TransferHistoryRecord) -> Status { return {}; }, clock);
    return files->history;
  }
  template <class T>
  std::optional<T> run(asio::awaitable<T> a) {
    // Steps the clock while the coroutine waits, so a two-minute deadline passes without real
    // time. An empty optional means the coroutine never ended, which is different from ending with
    // an error.
    return qv::testing::run_awaitable_stepping(ctx, clock, std::move(a));
  }
  // Runs the completion on the rig's own objects and turns a hang into an Internal error, so
  // callers deal with a single result layer.
  Result<bool> complete() {
    WebrtcCompletionInputs in;
    in.control = line;
    in.engine = engine;
    in.files = files;
    in.listener = heard;
    in.download_dir = dir / "downloads";
    in.session = sid;
    // A copy, because the rig still needs its key for sealing frames and for further sessions.
    in.transfer_key = crypto::SecretBytes::copy_of(key);
    in.user_cancel = user_cancel;
    in.clock = &clock;
    auto r = run(complete_webrtc_receive(std::move(in)));
    if (!r) return std::unexpected(QvError(ErrorKind::Internal, "the completion did not end"));
    return *r;
  }
};

// An answer that says yes or no, counting the questions.
WebrtcConsentAsk answer_with(bool yes, std::shared_ptr<int> asked) {
  // The coroutine body reads `yes` and `asked` through the closure, so the closure that was called
  // has to stay alive until the answer is given.
  return [yes, asked](std::vector<transfer::FileMeta>) -> asio::awaitable<Result<bool>> {
    ++*asked;
    co_return yes;
  };
}

// Both handlers must refuse the same requests with the same text, and the user must not be asked
// about a request that is refused on its form or its size.
TEST(WebrtcRecvPrepare, RefusesWhatBreaksALimitOrAFieldInTheirOrder) {
  WebrtcRecvRig rig;
  const auto good = transfer::file_meta_to_desc(rig.metas[0]);
  auto bad_id = good;
  bad_id.file_id = "zz";
  struct Case {
    const char* name;
    std::vector<transfer::FileDesc> files;
    // Empty means no limit was consented to; otherwise it is compared with the total size of the
    // offer.
    std::optional<std::uint64_t> ceiling;
    std::string refusal;
  };
  auto with = [&](auto edit) {
    // Edits a copy, so each case departs from a valid descriptor only in the way its lambda says.
    auto d = good;
    edit(d);
    return std::vector<transfer::FileDesc>{d};
  };
  // Some cases break two rules to fix the order of the checks: 4,097 files with bad ids are
  // refused for their number, while 4,096 of them get past the count and fail on the id. In the
  // overflow case the sizes 2^64 - 1 and 10 add up to 9 when they wrap, which is below the ceiling
  // of 2^64 - 2, so a plain sum would let the offer through.
  std::vector<Case> cases = {
      {"4,097 bad files", std::vector<transfer::FileDesc>(4'097, bad_id), {}, "prepare: too many offered files"},
      {"4,096 bad files pass the count", std::vector<transfer::FileDesc>(4'096, bad_id), {}, "prepare: bad file_id"},
      {"256-byte name", with([](auto& d) { d.file_name.assign(256, 'n'); }), {}, "prepare: file name too long"},
      {"long name before many hashes", with([](auto& d) {
         // The name and the hash count are both over their limits here, and the expected text is
         // the name's, so the name is checked first.
         d.file_name.assign(256, 'n');
         d.block_hashes.resize(1'048'577);
       }), {}, "prepare: file name too long"},
      {"1,048,577 hashes", with([](auto& d) { d.block_hashes.resize(1'048'577); }), {}, "prepare: too many block hashes"},
      {"31-digit id", with([](auto& d) { d.file_id.pop_back(); }), {}, "prepare: bad file_id"},
      {"34-digit id", with([](auto& d) { d.file_id += "00"; }), {}, "prepare: bad file_id"},
      {"bad sha256", with([](auto& d) { d.sha256 = "12"; }), {}, "prepare: bad sha256"},
      {"bad root", with([](auto& d) { d.merkle_root.pop_back(); }), {}, "prepare: bad merkle_root"},
      {"bad block hash", with([](auto& d) { d.block_hashes[1] = "x"; }), {}, "prepare: bad block hash"},
      {"over the ceiling", {good}, 9, std::string(kLargerThanConsented)},
      {"sizes that overflow", {with([](auto& d) { d.size = ~0ULL; })[0], good}, ~0ULL - 1,
       std::string(kLargerThanConsented)},
  };
  for (const bool gated : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (gated ? " (gated)" : " (auto)"));
      // A fresh table for each case, since `rejected` would otherwise stay set from an earlier
      // one.
      rig.files = std::make_shared<WebrtcRecvFiles>();
      rig.files->consent_ceiling = c.ceiling;
      auto asked = std::make_shared<int>(0);
      std::optional<WebrtcPrepareOutcome> out;
      if (gated) {
        ConsentGatedRecvHandler h(rig.session(), answer_with(true, asked), crypto::SecretBytes::copy_of(rig.key));
        out = rig.run(h.prepare(rig.body(c.files)));
      } else {
        AutoAcceptRecvHandler h(rig.session(), [] { return Status{}; }, [](QvError) {});
        out = rig.run(h.prepare(rig.body(c.files)));
      }
      // The outer optional says that prepare ended, the inner result that it refused.
      ASSERT_TRUE(out && !*out);
      EXPECT_EQ(out->error(), c.refusal);
      EXPECT_EQ(*asked, 0);
      // Only going over the ceiling marks the whole receive as rejected. A malformed request is
      // refused but leaves the flag clear.
      EXPECT_EQ(rig.files->rejected.load(), c.ceiling.has_value());
    }
  }
  EXPECT_TRUE(rig.heard->sessions.empty());
}

// Three prepares of the same file arrive: one that raises the question, one while it is open and
// one after it was answered. All must get the same outcome from a single question.
TEST(WebrtcRecvPrepare, AGatedSessionAsksOnceHoweverManyPreparesCome) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "accepted" : "declined");
    WebrtcRecvRig rig;
    auto asked = std::make_shared<int>(0);
    // The user takes a while: the second prepare waits for the answer.
    WebrtcConsentAsk slow = [&, yes](std::vector<transfer::FileMeta>) -> asio::awaitable<Result<bool>> {
      ++*asked;
      // Five seconds on the stepped clock keep the question open long enough for the second
      // prepare to arrive in the meantime.
      co_await rig.clock.sleep_until(rig.clock.mono_ms() + 5'000);
      co_return yes;
    };
    ConsentGatedRecvHandler h(rig.session(), slow, crypto::SecretBytes::copy_of(rig.key));
    std::optional<WebrtcPrepareOutcome> first;
    // Only queued here. It starts when the next line drives the context, so the first and second
    // prepares are in progress together.
    asio::co_spawn(rig.ctx, h.prepare(rig.body()), [&](std::exception_ptr, WebrtcPrepareOutcome o) { first = o; });
    auto second = rig.run(h.prepare(rig.body()));
    auto third = rig.run(h.prepare(rig.body()));
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*asked, 1);
    for (const auto* o : {&*first, &*second, &*third}) {
      if (yes) {
        ASSERT_TRUE(*o) << o->error();
        EXPECT_EQ(o->value().size(), 1u);
      } else {
        ASSERT_FALSE(*o);
        EXPECT_EQ(o->error(), kReceiverDeclined);
      }
    }
    // A declined session is neither announced nor given file entries, and an accepted one is
    // announced once. The file offered three times still has one entry.
    EXPECT_EQ(rig.heard->sessions.size(), yes ? 1u : 0u);
    EXPECT_EQ(rig.files->rejected.load(), !yes);
    EXPECT_EQ(snapshot_webrtc_recv_files(*rig.files).size(), yes ? 1u : 0u);
  }
}

// The two files are offered in separate prepares, so the second shows what is not repeated: the
// folder probe and the announcement. Its file must still be added to the table.
TEST(WebrtcRecvPrepare, AutoAcceptProbesTheFolderAndAnnouncesOnlyAtTheFirstPrepare) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "unwritable");
    WebrtcRecvRig rig(2);
    int probes = 0;
    std::vector<QvError> refused;
    AutoAcceptRecvHandler h(
        rig.session(),
        [&]() -> Status {
          ++probes;
          if (writable) return {};
          return std::unexpected(QvError(ErrorKind::Io, "Permission denied"));
        },
        [&](QvError e) { refused.push_back(std::move(e)); });
    auto first = rig.run(h.prepare(rig.body({transfer::file_meta_to_desc(rig.metas[0])})));
    ASSERT_TRUE(first);
    if (!writable) {
      ASSERT_FALSE(*first);
      // The sender gets only the general refusal text, while the folder's own error goes to the
      // local callback.
      EXPECT_EQ(first->error(), kEngineRefusal);
      // The comparison above uses the constant itself and would follow any edit to it; the length
      // makes a changed wording show up.
      EXPECT_EQ(kEngineRefusal.size(), 25u);
      EXPECT_TRUE(rig.files->rejected.load());
      EXPECT_EQ(refused.size(), 1u);
      EXPECT_TRUE(rig.heard->sessions.empty());
      continue;
    }
    ASSERT_TRUE(*first) << first->error();
    auto second = rig.run(h.prepare(rig.body({transfer::file_meta_to_desc(rig.metas[1])})));
    ASSERT_TRUE(second && *second) << second->error();
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(rig.heard->sessions.size(), 1u);
    EXPECT_EQ(snapshot_webrtc_recv_files(*rig.files).size(), 2u);
  }
}

// One verified file is enough for success once every file has its verdict. If all fail, the digest
// error is the result, and a line lost while a file is unfinished is an error even though another
// file was verified.
TEST(WebrtcRecvCompletion, EndsAsTheFilesAndTheLineSay) {
  struct Case {
    const char* name;
    std::size_t files;
    std::size_t filled;
    bool wrong_digest_last;  // the last file's whole-file digest does not match
    bool close_line;
    Result<bool> result;
    // These can differ from the result: in the first case the receive succeeds, yet the listener
    // still hears of the one bad file.
    std::vector<std::string> told;  // the listener's failure texts
    std::size_t verified;
  };
  const QvError lost(ErrorKind::Transport, "webrtc receive: control line lost with 1/2 file(s) received");
  // The in-band engine's finalize names its error in the error's debug form.
  const std::string mismatch = R"(VerificationFailed("sha256-mismatch"))";
  const QvError digest(ErrorKind::TransferVerificationFailed, mismatch);
  const std::vector<Case> cases = {
      {"two files, the second's digest fails", 2, 2, true, false, true, {mismatch}, 1},
      {"every file fails", 1, 1, true, false, std::unexpected(digest), {mismatch}, 0},
      {"line lost with a file unfinished", 2, 1, false, true, std::unexpected(lost), {lost.text}, 1},
      {"line lost after every file", 1, 1, false, true, true, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebrtcRecvRig rig(c.files);
    // Flips one bit of the whole-file digest only. The block hashes still match, so ingest takes
    // every block and the mismatch appears when the file is finalized.
    if (c.wrong_digest_last) rig.metas.back().sha256[0] ^= 1;
    rig.accept_and_fill(c.filled);
    // Queued before the completion starts, so the loss is met while the filled files may still be
    // waiting for their verdict.
    if (c.close_line) rig.line->push(std::unexpected(QvError(ErrorKind::Transport, "control line closed")));
    auto r = rig.complete();
    EXPECT_EQ(r, c.result) << (r ? "success" : r.error().text);
    std::vector<std::string> told;
    for (const auto& f : rig.heard->failures) told.push_back(f.text);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(rig.heard->completed.size(), c.verified);
    std::size_t verdicts = 0;
    for (const auto& m : rig.line->sent()) {
      if (auto* v = std::get_if<wires::FileVerified>(&m)) {
        EXPECT_EQ(v->session_id, rig.sid_text());
        ++verdicts;
      }
      if (auto* f = std::get_if<wires::FileFailed>(&m)) {
        EXPECT_EQ(f->reason, mismatch);
        ++verdicts;
      }
    }
    // One verdict for each filled file, verified or failed, even when the line is lost; an
    // unfinished file gets none. The first case counts 1 + 1 = 2.
    EXPECT_EQ(verdicts, c.filled);
  }
}

// One of three files is complete and nothing more arrives. The returned error is general, while
// the listener's text carries the count, 1/3.
TEST(WebrtcRecvCompletion, ADeadlineWithoutProgressNamesTheFilesReceived) {
  WebrtcRecvRig rig(3);
  auto history = rig.with_history();
  rig.accept_and_fill(1);
  const std::uint64_t start = rig.clock.mono_ms();
  auto r = rig.complete();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QvError(ErrorKind::Transport, "webrtc receive: deadline expired before all files completed"));
  ASSERT_EQ(rig.heard->failures.size(), 1u);
  EXPECT_EQ(rig.heard->failures[0].text, "webrtc receive: deadline expired with 1/3 file(s) received");
  // Bounds the simulated wait: the receive must not give up before 120 seconds without progress,
  // nor run a full second beyond that.
  EXPECT_GE(rig.clock.mono_ms() - start, 120'000u);
  EXPECT_LT(rig.clock.mono_ms() - start, 121'000u);
  // A failed receive has its history row written as well.
  EXPECT_TRUE(history->written());
}

TEST(WebrtcRecvCompletion, ServesTheSendersLinesUntilItsOwnCancel) {
  WebrtcRecvRig rig;
  // Prepared but with no block, so the receive stays open and has to work through the queued
  // messages.
  rig.accept_and_fill(0);
  // A cancel that names another session must be passed over; if it ended the receive, the two
  // replies checked below would be missing.
  rig.line->push(wires::ControlMessage(wires::Cancel{std::string(32, 'f'), std::nullopt}));
  rig.line->push(wires::ControlMessage(wires::ProbeProof{rig.sid_text(), std::string(32, '0'), std::string(64, '0')}));
  // An id that cannot be decoded still gets a reply, with a committed offset of 0, instead of
  // ending the receive.
  rig.line->push(wires::ControlMessage(wires::ProgressQuery{rig.sid_text(), "not hex"}));
  rig.line->push(wires::ControlMessage(wires::Cancel{rig.sid_text(), std::string("user")}));
  auto r = rig.complete();
  ASSERT_TRUE(r);
  // A cancel counts as a regular end, so the result is true and not an error.
  EXPECT_TRUE(*r);
  EXPECT_EQ(rig.heard->cancelled, std::vector<bool>{true});
  const auto sent = rig.line->sent();
  // Two replies for four messages: neither cancel is answered.
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<wires::ProbeAck>(sent[0]));
  EXPECT_FALSE(std::get<wires::ProbeAck>(sent[0]).ok);
  ASSERT_TRUE(std::holds_alternative<wires::Progress>(sent[1]));
  EXPECT_EQ(std::get<wires::Progress>(sent[1]).committed_sealed_offset, 0u);
}

// A sender whose send failed on its own side ends the receive as failed:
// one failure heard, no cancel, the failure kept for the history's row.
TEST(WebrtcRecvCompletion, ASendThatFailedOnItsSenderEndsTheReceiveAsFailed) {
  WebrtcRecvRig rig(2);
  auto history = rig.with_history();
  rig.accept_and_fill(1);
  // The reason text decides the outcome: "user" in the test above is a cancel, this one is a
  // failure.
  rig.line->push(wires::ControlMessage(wires::Cancel{rig.sid_text(), std::string("sender-failed")}));
  auto r = rig.complete();
  const QvError failed(ErrorKind::Transport, "the sender could not finish the transfer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failed);
  EXPECT_EQ(rig.heard->failures, std::vector<QvError>{failed});
  EXPECT_TRUE(rig.heard->cancelled.empty());
  EXPECT_EQ(history->failure(), failed);
  EXPECT_TRUE(history->written());
  // The row stores the short reason code, not the sentence the listener is given.
  EXPECT_EQ(history->build_row().failure_reason, "sender-failed");
}

TEST(WebrtcRecvCompletion, ALocalCancelOrARefusalEndsTheReceive) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "rejected");
    // No file is prepared here, so the flag alone must end the completion.
    WebrtcRecvRig rig;
    (cancel ? *rig.user_cancel : rig.files->rejected).store(true);
    auto r = rig.complete();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    const auto sent = rig.line->sent();
    // A local cancel is told to the sender and heard with by_peer false. A refusal sends nothing
    // from here.
    ASSERT_EQ(sent.size(), cancel ? 1u : 0u);
    if (cancel) {
      EXPECT_EQ(std::get<wires::Cancel>(sent[0]).reason, "user");
      EXPECT_EQ(rig.heard->cancelled, std::vector<bool>{false});
    }
  }
}

using testing_support::ScriptedWebrtcAnswers;

// Registering, closing and unregistering hang on the answer's success: each happens once after an
// answered offer and not at all after a failed one, whose error is returned as it is.
TEST(WebrtcOfferAnswer, RegistersSupervisesAndClosesOnlyAnAnsweredOffer) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "failed");
    WebrtcRecvRig rig;
    auto transports = std::make_shared<ScriptedWebrtcAnswers>();
    const QvError failed(ErrorKind::Transport,
                         "no data path (webrtc): transport error: webrtc: negotiation did not complete before timeout");
    if (!answered) transports->refuse = failed;
    int registered = 0;
    std::vector<bool> unregistered;
    rig.files->rejected.store(true);  // the completion ends at its first pass
    rig.line->push(wires::ControlMessage(wires::WebrtcOffer{rig.sid_text(), "v=0"}));
    WebrtcAnswerInputs in;
    in.transports = transports;
    in.control = rig.line;
    in.handler = std::make_shared<AutoAcceptRecvHandler>(rig.session(), [] { return Status{}; }, [](QvError) {});
    // The returned flag is how a local cancel reaches the running receive, so it must be the one
    // the rest of the program would set.
    in.register_receive = [&] {
      ++registered;
      return rig.user_cancel;
    };
    in.unregister_receive = [&](bool cancelled) { unregistered.push_back(cancelled); };
    in.completion.session = rig.sid;
    in.completion.transfer_key = crypto::SecretBytes::copy_of(rig.key);
    in.completion.clock = &rig.clock;
    auto r = rig.run(answer_webrtc_offer(std::move(in)));
    ASSERT_TRUE(r);
    EXPECT_EQ(transports->answers, 1);
    if (answered) {
      EXPECT_EQ(*r, Result<bool>(true));
    } else {
      EXPECT_EQ(*r, Result<bool>(std::unexpected(failed)));
    }
    EXPECT_EQ(registered, answered ? 1 : 0);
    EXPECT_EQ(transports->closes, answered ? 1 : 0);
    // False although the receive was rejected: the argument reports a cancel, not a refusal.
    EXPECT_EQ(unregistered, answered ? std::vector<bool>{false} : std::vector<bool>{});
  }
}

// The sender's new offer for a running receive (its channel failed): the
// old channel is closed, the offer answered with the session's own handler,
// and the receive goes on whatever the new answer does; a cancel of either
// side during the answer ends it.
TEST(WebrtcOfferAnswer, ANewOfferOfTheRunningSessionIsAnsweredWithItsOwnHandler) {
  struct Case {
    const char* name;
    // The number of the answer from which the script refuses, 0 for none: 2 lets the first offer
    // through and fails the new one.
    int refuse_from = 0;
    // The number of the answer from which the script goes on reading the line while it answers, 0
    // for none. With 2, a cancel that follows the new offer is read by the answer and not by the
    // completion.
    int read_on_from = 0;
    bool user_cancels_second = false;
    bool other_session = false;
    int answers;
    // Closes already made when each answer begins. {0, 1} means the old channel was closed before
    // the new offer was answered.
    std::vector<int> closes_at_answer;
    // The total at the end. A new channel that opened adds its own close, giving 2; a second
    // answer that failed or was cancelled leaves 1, the old channel's.
    int closes;
    std::vector<bool> cancelled;  // by_peer, as the listener heard it
    bool cancel_sent;             // our "cancel" went to the sender
  };
  const std::vector<Case> cases = {
      {"the new offer opens a channel", 0, 0, false, false, 2, {0, 1}, 2, {true}, false},
      {"an offer of another session is not ours", 0, 0, false, true, 1, {0}, 1, {true}, false},
      {"a failed answer leaves the receive running", 2, 0, false, false, 2, {0, 1}, 1, {true}, false},
      {"the sender cancels during the answer", 0, 2, false, false, 2, {0, 1}, 1, {true}, false},
      {"the user cancels during the answer", 0, 2, true, false, 2, {0, 1}, 1, {false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebrtcRecvRig rig;
    // With no block received the receive is still running when the second offer is read.
    rig.accept_and_fill(0);
    auto transports = std::make_shared<ScriptedWebrtcAnswers>();
    transports->refuse_from = c.refuse_from;
    transports->read_on_from = c.read_on_from;
    if (c.user_cancels_second) {
      // Sets the flag in the middle of the second answer. That case queues no cancel from the
      // sender, so the flag is what must end the receive.
      transports->on_answer = [&](int n) {
        if (n == 2) rig.user_cancel->store(true);
      };
    }
    const wires::WebrtcOffer first{rig.sid_text(), "v=0 first"};
    const wires::WebrtcOffer again{c.other_session ? std::string(32, 'f') : rig.sid_text(), "v=0 again"};
    rig.line->push(wires::ControlMessage(first));
    rig.line->push(wires::ControlMessage(again));
    // Read by the completion, or by the answer that reads on.
    if (!c.user_cancels_second) rig.line->push(wires::ControlMessage(wires::Cancel{rig.sid_text(), std::nullopt}));
    WebrtcAnswerInputs in;
    in.transports = transports;
    in.control = rig.line;
    in.handler = std::make_shared<AutoAcceptRecvHandler>(rig.session(), [] { return Status{}; }, [](QvError) {});
    in.register_receive = [&] { return rig.user_cancel; };
    in.completion.session = rig.sid;
    in.completion.transfer_key = crypto::SecretBytes::copy_of(rig.key);
    in.completion.clock = &rig.clock;
    // Kept before `in` is moved from, to compare with the handler each answer was given.
    const auto handler = in.handler;
    auto r = rig.run(answer_webrtc_offer(std::move(in)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Result<bool>(true)) << (*r ? "" : r->error().text);
    EXPECT_EQ(transports->answers, c.answers);
    EXPECT_EQ(transports->closes_at_answer, c.closes_at_answer);
    EXPECT_EQ(transports->closes, c.closes);
    for (const auto& h : transports->handlers) EXPECT_EQ(h, handler);
    // Fatal, because the lines below index into this list.
    ASSERT_EQ(transports->first_read.size(), static_cast<std::size_t>(c.answers));
    EXPECT_EQ(transports->first_read[0], Result<wires::ControlMessage>(first));
    // The completion has already taken this offer off the line, so it must be handed back as the
    // first message the new answer reads.
    if (c.answers > 1) EXPECT_EQ(transports->first_read[1], Result<wires::ControlMessage>(again));
    EXPECT_EQ(rig.heard->cancelled, c.cancelled);
    bool cancel_sent = false;
    for (const auto& m : rig.line->sent()) cancel_sent |= std::holds_alternative<wires::Cancel>(m);
    EXPECT_EQ(cancel_sent, c.cancel_sent);
  }
}

// The three texts have 31 digits, 33 digits, and 32 characters ending in one that is not hex. The
// second argument becomes the tail of the error text.
TEST(WebrtcOfferAnswer, ASessionIdOtherThan32HexDigitsIsRefused) {
  const std::string good(32, 'a');
  for (const std::string& text : {good.substr(1), good + "a", good.substr(1) + "g"}) {
    auto sid = webrtc_recv_session_id(text, "for same-account webrtc recv");
    ASSERT_FALSE(sid) << text;
    EXPECT_EQ(sid.error(), QvError(ErrorKind::Protocol, "bad session id for same-account webrtc recv"));
  }
  EXPECT_TRUE(webrtc_recv_session_id(good, "for webrtc recv"));
}

// A block does not fit one channel message: the sender streams it, and each
// whole frame comes back through ingest. Where a stream begins is checked.
TEST(WebrtcRecvPrepare, AnInBandEngineTakesStreamsAtACommittedBoundaryWithTheFilesToken) {
  WebrtcRecvRig rig;
  AutoAcceptRecvHandler h(rig.session(), [] { return Status{}; }, [](QvError) {});
  EXPECT_TRUE(h.offers_upload_stream());
  // Must come first: the prepare issues the token that the stream is checked against.
  auto tokens = rig.run(h.prepare(rig.body()));
  ASSERT_TRUE(tokens && *tokens);
  const auto file = rig.metas[0].file_id;
  const std::string token = (*tokens)->at(crypto::hex_lower(file));
  // An id that was not offered. Its case carries a valid token, so the refusal comes from the file
  // and not from the token.
  ports::FileId other{};
  other.fill(9);
  const struct {
    const char* what;
    ports::FileId file;
    std::string token;
    std::uint64_t offset;
    transports::RecvOutcome<std::uint32_t> want;
  } cases[] = {
      {"the start", file, token, 0, 4},
      {"another file's token", file, "0", 0, std::unexpected(std::string("bad-token"))},
      {"mid-frame", file, token, 1, std::unexpected(std::string("non-boundary-offset 1"))},
      {"an unknown file", other, token, 0, std::unexpected("unknown file " + crypto::hex_lower(other))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing has been ingested, so 0 is the only committed boundary and offset 1 falls inside the
    // first frame.
    auto begun = rig.run(h.begin_stream(c.file, c.token, c.offset));
    ASSERT_TRUE(begun);
    EXPECT_EQ(*begun, c.want);
  }
  // Nor is a frame taken under another token.
  const std::uint8_t frame[4] = {0, 0, 0, 0};
  // The four bytes are no sealed frame, yet the error is about the token, so the token is checked
  // before the frame's content is judged.
  auto ingested = rig.run(h.ingest(file, "0", 0, frame));
  ASSERT_TRUE(ingested);
  EXPECT_EQ(*ingested, transports::RecvOutcome<void>(std::unexpected(std::string("bad-token"))));
}

}  // namespace
}  // namespace qv::nearby
