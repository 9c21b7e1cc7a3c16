// The receive's control loop on one end of a loopback TCP control line, a
// scripted sender on the other: pauses and blocked reasons, cancels, progress
// queries, candidates, lending the line to a formation or a mid-session
// answer, and how the sender's close or take-over ends it.
#include "core/services/sessions/receiver/receiver_control_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include "core/domain/crypto/hex.h"
#include "core/domain/error_code.h"
#include "core/services/nearby/path_probe.h"
#include "core/transports/lan/control_net.h"
#include "testing/manual_clock.h"

namespace qv::sessions {
namespace {

namespace asio = boost::asio;

// Coroutine bodies take what they use as parameters: a lambda's captures die
// with the lambda, before its coroutine runs.
asio::awaitable<void> accept_into(lan::ControlListener* l, std::shared_ptr<ports::ControlTransport>* out) {
  auto acc = co_await l->accept_control_stream();
  if (acc) *out = std::make_shared<lan::LanControlLine>(std::move(acc->stream), std::nullopt, acc->peer, acc->local);
}
asio::awaitable<void> dial_into(ports::SocketEndpoint a, std::unique_ptr<lan::LanControlLine>* out) {
  auto d = co_await lan::LanControlDialer().dial_control_transport(a);
  if (d) *out = std::move(*d);
}
asio::awaitable<void> send_line(lan::LanControlLine* line, wires::ControlMessage m, bool* done) {
  auto s = co_await line->send(std::move(m));
  EXPECT_TRUE(s);
  *done = true;
}
asio::awaitable<void> recv_line(lan::LanControlLine* line, std::optional<Result<wires::ControlMessage>>* got) {
  *got = co_await line->recv();
}
asio::awaitable<void> close_line(lan::LanControlLine* line, bool* done) {
  co_await line->close();
  *done = true;
}

class LoopListener final : public ReceiveListener {
 public:
  void on_incoming_session(IncomingSession) override {}
  void on_incoming_progress(TransferProgress) override {}
  void on_incoming_file_completed(std::string, std::string, std::string) override {}
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string reason, bool) override { add("blocked:" + reason); }
  void on_transfer_resumed(std::string, std::uint64_t offset) override { add("resumed:" + std::to_string(offset)); }
  void on_guided_step(std::string, GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError e) override {
    std::lock_guard lock(mu);
    failures.push_back(e);
  }
  void on_transfer_cancelled(std::string, bool by_peer) override { add(by_peer ? "cancelled:peer" : "cancelled:local"); }
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<QvError> failures;
};

// A receive's loop on one end of a loopback TCP control line, and a scripted
// sender on the other.
class ControlLoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = lan::bind_control_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener);
    auto addr = (*listener)->local_addr();
    ASSERT_TRUE(addr);
    listener_socket = std::move(*listener);
    asio::co_spawn(io, accept_into(listener_socket.get(), &receiver), asio::detached);
    asio::co_spawn(io, dial_into(*addr, &sender), asio::detached);
    ASSERT_TRUE(run_until([&] { return receiver && sender; }));
    transfer::SessionIdBytes sid;
    sid.fill(0x5a);
    listener_ = std::make_shared<LoopListener>();
    record = std::make_shared<ReceiveSessionRecord>("/nowhere", sid, listener_);
    file.fill(0x01);
    file_hex = crypto::hex_lower(file);
    record->set_file_size(file_hex, 100);
  }

  // A loop still running holds the receiving line; closing the sender ends it,
  // so no coroutine is left suspended on the line when the fixture goes.
  void TearDown() override {
    if (started && sender && !result) {
      close_sender();
      run_until([&] { return result.has_value(); });
    }
  }

  // Drives the io_context until `pred` holds (a 10 s guard against a hang,
  // not a timing bound).
  template <class P>
  bool run_until(P pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  // Lets the loop make a few passes (each ends within 50 ms).
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
  }

  void with_history() {
    history = std::make_shared<ReceiveHistory>(record->session_id_text, ReceiveHistoryPeer{std::string(64, 'd'), {}, {}},
                                               HistoryPathClass::LanDirect,
                                               [this](session::TransferHistoryRecord r) -> Status {
                                                 rows.push_back(std::move(r));
                                                 return {};
                                               },
                                               clock);
    transfer::FileMeta m;
    m.file_id = file;
    m.file_name = "a.bin";
    m.size = 100;
    history->update_files({m});
  }

  void start() {
    ReceiveLoopInputs in;
    in.control = receiver;
    in.record = record;
    in.history = history;
    in.committed = [this](const transfer::FileId& f) -> std::optional<transfer::CommittedOffsets> {
      if (f != file || !known) return std::nullopt;
      return transfer::CommittedOffsets{sealed, sealed, 1, 4096};
    };
    in.clock = &clock;
    in.lan_candidates = lan_candidates;
    in.hooks = hooks;
    in.webrtc_answerer = webrtc_answerer;
    in.peer_device_id = std::string(64, 'e');
    started = true;
    asio::co_spawn(io, receiver_control_loop(std::move(in)), [this](std::exception_ptr e, Status s) {
      if (e) std::rethrow_exception(e);
      result = std::move(s);
    });
  }

  void send(wires::ControlMessage m) {
    bool done = false;
    asio::co_spawn(io, send_line(sender.get(), std::move(m), &done), asio::detached);
    ASSERT_TRUE(run_until([&] { return done; }));
  }

  std::optional<wires::ControlMessage> next_from_receiver() {
    std::optional<Result<wires::ControlMessage>> got;
    asio::co_spawn(io, recv_line(sender.get(), &got), asio::detached);
    if (!run_until([&] { return got.has_value(); }) || !*got) return std::nullopt;
    return std::move(**got);
  }

  bool saw(const std::string& e) {
    return run_until([&] {
      auto s = listener_->seen();
      return std::find(s.begin(), s.end(), e) != s.end();
    });
  }

  // The receive ends as the sender's close with its file unfinished: one
  // lost-line failure, no file named after it (one whose sync outlasts the
  // receive stays for a resend) and, once the sink lets go, one failed row.
  void ended_as_the_senders_close() {
    ASSERT_TRUE(run_until([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    ASSERT_EQ(listener_->failures.size(), 1u);
    EXPECT_EQ(listener_->failures[0],
              QvError(ErrorKind::Transport, "connection lost: the control link closed before the transfer finished"));
    EXPECT_FALSE(record->unless_ended([] {}));
    history->release();  // what the sink's release does next
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].failure_reason, "sender-disconnected");
  }

  void close_sender() {
    bool done = false;
    asio::co_spawn(io, close_line(sender.get(), &done), asio::detached);
    ASSERT_TRUE(run_until([&] { return done; }));
  }

  asio::io_context io;
  testing::ManualClock clock;
  std::unique_ptr<lan::ControlListener> listener_socket;
  std::shared_ptr<ports::ControlTransport> receiver;
  std::unique_ptr<lan::LanControlLine> sender;
  std::shared_ptr<LoopListener> listener_;
  std::shared_ptr<ReceiveSessionRecord> record;
  std::shared_ptr<ReceiveHistory> history;
  std::vector<session::TransferHistoryRecord> rows;
  transfer::FileId file{};
  std::string file_hex;
  bool known = true;
  std::uint64_t sealed = 0;
  std::optional<Status> result;
  bool started = false;
  LanCandidates lan_candidates;
  ReceiveLoopHooks hooks;
  MidsessionWebrtcAnswer webrtc_answerer;
};

TEST_F(ControlLoopFixture, PauseResumeAndBlockedReasons) {
  start();
  const auto sid = record->session_id_text;
  send(wires::Pause{sid});
  ASSERT_TRUE(saw("blocked:peer-paused"));
  send(wires::Pause{sid});
  ASSERT_TRUE(run_until([&] { return listener_->seen().size() == 2; }));
  send(wires::Resume{sid});
  ASSERT_TRUE(saw("resumed:0"));
  send(wires::Paused{sid, "warp-drive-off"});
  ASSERT_TRUE(saw("blocked:unrecognised"));
  send(wires::Resumed{sid});
  ASSERT_TRUE(run_until([&] { return listener_->seen().size() == 5; }));
  send(wires::Paused{sid, ""});
  ASSERT_TRUE(run_until([&] { return listener_->seen().size() == 6; }));
  EXPECT_EQ(listener_->seen(), (std::vector<std::string>{"blocked:peer-paused", "blocked:peer-paused", "resumed:0",
                                                         "blocked:unrecognised", "resumed:0", "blocked:peer-paused"}));
  EXPECT_FALSE(result);
}

TEST_F(ControlLoopFixture, ACancelForAnotherSessionIsIgnoredAndTheOwnOneEnds) {
  start();
  send(wires::Cancel{std::string(32, 'f'), std::nullopt});
  send(wires::ProgressQuery{record->session_id_text, file_hex});
  auto progress = next_from_receiver();
  ASSERT_TRUE(progress);
  EXPECT_FALSE(result);
  send(wires::Cancel{record->session_id_text, std::nullopt});
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_EQ(listener_->seen(), std::vector<std::string>{"cancelled:peer"});
}

// A sender whose send failed on its own side says so in its cancel: the
// receive ends as failed, with one failure and a failed row, not as a cancel.
TEST_F(ControlLoopFixture, ACancelOfASendThatFailedOnItsSenderEndsTheReceiveAsFailed) {
  with_history();
  start();
  send(wires::Cancel{record->session_id_text, std::string("sender-failed")});
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  const QvError failed(ErrorKind::Transport, "the sender could not finish the transfer");
  EXPECT_EQ(result->error(), failed);
  EXPECT_EQ(listener_->failures, std::vector<QvError>{failed});
  EXPECT_TRUE(listener_->seen().empty());  // no cancel reported
  EXPECT_FALSE(record->unless_ended([] {}));  // nothing named after the failure
  EXPECT_EQ(history->failure(), failed);
  // The row is written as the receive ends, naming why its file stopped.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status.kind, session::TransferStatus::Kind::Failed);
  EXPECT_EQ(rows[0].failure_reason, "sender-failed");
  EXPECT_EQ(rows[0].failure_code, qv_error_code(failed));
}

TEST_F(ControlLoopFixture, BlockedWithoutProgressGivesUpAtTheBound) {
  with_history();
  start();
  send(wires::Paused{record->session_id_text, "peer-away"});
  ASSERT_TRUE(saw("blocked:peer-away"));
  clock.advance(119'999);
  settle();  // a few passes just below the bound
  EXPECT_FALSE(result);
  sealed = 4096;  // progress restarts the watch
  clock.advance(1);
  settle();
  EXPECT_FALSE(result);
  clock.advance(120'000);
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  const QvError want(ErrorKind::Transport, "the transfer waited too long for a connection: peer-away");
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), want);
  ASSERT_EQ(listener_->failures.size(), 1u);
  EXPECT_EQ(listener_->failures[0], want);
}

TEST_F(ControlLoopFixture, TheSendersCandidatesAreAnsweredWithThisReceiversOwn) {
  const std::vector<wires::Candidate> ours{{"lan-host", "192.168.7.3:53318"}};
  lan_candidates = [&] { return ours; };
  start();
  const auto sid = record->session_id_text;
  send(wires::Candidates{std::string(32, 'f'), {{"lan-host", "10.0.0.1:53318"}}, std::nullopt});  // another session's
  send(wires::Candidates{sid, {{"lan-host", "10.0.0.1:53318"}}, "t-1"});
  auto answer = next_from_receiver();
  ASSERT_TRUE(answer);
  const auto* c = std::get_if<wires::Candidates>(&*answer);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_id, sid);
  // First the address the sender reached this line on, then the receiver's own.
  ASSERT_TRUE(receiver->local_addr());
  const std::vector<wires::Candidate> expected{{"lan-host", receiver->local_addr()->to_string()}, ours[0]};
  EXPECT_EQ(c->candidates, expected);
  EXPECT_FALSE(result);  // the receive goes on
}

// A formation that takes the session's next line from its lent anchor and
// answers on it, as the direct Wi-Fi link service does.
asio::awaitable<void> borrow_one_line(PeerWifiOffer offer, std::vector<std::string>* seen) {
  seen->push_back(offer.session_id + " " + offer.peer_device_id.substr(0, 4) + (offer.peer_adv.can_join_ap ? " join" : ""));
  auto line = co_await offer.anchor->recv();
  seen->push_back(line && std::holds_alternative<wires::Candidates>(*line) ? "candidates" : "other");
  wires::ControlMessage answer = wires::Cancel{offer.session_id, std::string("formed")};
  (void)co_await offer.anchor->send(std::move(answer));
}

TEST_F(ControlLoopFixture, OfferedCapsLendTheLineToTheFormationUntilItEnds) {
  std::vector<std::string> seen;
  hooks.peer_wifi_link = [&seen](PeerWifiOffer offer) { return borrow_one_line(std::move(offer), &seen); };
  start();
  const auto sid = record->session_id_text;
  wires::PeerWifiCapsAdv adv;
  adv.can_join_ap = true;
  send(wires::PeerWifiCaps{adv});
  // The formation, not the loop, takes this line: no candidates come back.
  send(wires::Candidates{sid, {{"lan-host", "10.78.0.2:53318"}}, std::nullopt});
  auto reply = next_from_receiver();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<wires::Cancel>(*reply));
  EXPECT_EQ(seen, (std::vector<std::string>{sid + " eeee join", "candidates"}));
  // Once it ended the loop answers the session's lines again.
  send(wires::Candidates{sid, {{"lan-host", "10.0.0.1:53318"}}, std::nullopt});
  auto answer = next_from_receiver();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<wires::Candidates>(*answer));
  EXPECT_FALSE(result);
}

// An answer that reads one line of the lent line, as a negotiation's tap
// does, and gives back a "cancel" of the session it read.
asio::awaitable<std::optional<ports::TapCancel>> read_one_for_the_answer(
    std::shared_ptr<ports::ControlTransport> line, std::vector<std::string>* seen) {
  auto got = co_await line->recv();
  if (!got) co_return std::nullopt;
  seen->push_back(std::string(wires::control_kind_tag(wires::control_message_kind(*got))));
  if (const auto* c = std::get_if<wires::Cancel>(&*got)) co_return ports::TapCancel{c->session_id, c->reason};
  co_return std::nullopt;
}

// A "webrtc-offer" of the session mid-receive (the sender moving it onto a
// data channel) goes to the answerer, which reads the line through the
// loop's reader until it ends; another session's is ignored; a cancel the
// answer caught ends the receive as the sender's cancel.
TEST_F(ControlLoopFixture, AMidSessionOfferGoesToTheAnswerAndACancelItCaughtEndsTheReceive) {
  std::vector<std::string> offers, seen;
  std::vector<bool> flags;
  webrtc_answerer = [&](wires::WebrtcOffer offer, std::shared_ptr<ports::ControlTransport> line,
                        std::shared_ptr<std::atomic<bool>> user_cancel) {
    offers.push_back(offer.sdp);
    flags.push_back(user_cancel.get() == &record->cancel_requested);
    return read_one_for_the_answer(std::move(line), &seen);
  };
  start();
  const auto sid = record->session_id_text;
  send(wires::WebrtcOffer{std::string(32, 'f'), "v=0 other"});
  send(wires::WebrtcOffer{sid, "v=0 first"});
  // Read by the answer, not answered by the loop.
  send(wires::ProgressQuery{sid, file_hex});
  send(wires::ProgressQuery{sid, file_hex});
  auto progress = next_from_receiver();
  ASSERT_TRUE(progress);
  EXPECT_TRUE(std::holds_alternative<wires::Progress>(*progress));
  EXPECT_FALSE(result);
  send(wires::WebrtcOffer{sid, "v=0 second"});
  send(wires::Cancel{sid, std::nullopt});
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_EQ(offers, (std::vector<std::string>{"v=0 first", "v=0 second"}));
  EXPECT_EQ(flags, (std::vector<bool>{true, true}));
  EXPECT_EQ(seen, (std::vector<std::string>{"progress-query", "cancel"}));
  EXPECT_EQ(listener_->seen(), std::vector<std::string>{"cancelled:peer"});
}

TEST_F(ControlLoopFixture, ALineThatClosesDuringTheFormationEndsTheReceiveToo) {
  std::vector<std::string> seen;
  hooks.peer_wifi_link = [&seen](PeerWifiOffer offer) { return borrow_one_line(std::move(offer), &seen); };
  start();
  wires::PeerWifiCapsAdv adv;
  adv.can_host_ap = true;
  send(wires::PeerWifiCaps{adv});
  close_sender();
  ASSERT_TRUE(run_until([&] { return result.has_value(); })) << "the loop never saw its line close";
  EXPECT_EQ(seen.back(), "other");
}

TEST_F(ControlLoopFixture, ProgressQueries) {
  start();
  known = false;
  send(wires::ProgressQuery{record->session_id_text, std::string(32, '7')});
  auto zeros = next_from_receiver();
  ASSERT_TRUE(zeros);
  ASSERT_TRUE(std::holds_alternative<wires::Progress>(*zeros));
  EXPECT_EQ(std::get<wires::Progress>(*zeros).committed_sealed_offset, 0u);
  send(wires::ProgressQuery{record->session_id_text, "not-hex"});
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), QvError(ErrorKind::Protocol, "bad file id in progress-query"));
}

TEST_F(ControlLoopFixture, ClosingAfterTheLastVerdictEndsWell) {
  with_history();
  start();
  history->record_received_file(file_hex, std::nullopt);
  record->put_completed(file_hex, "/dl/a.bin");
  auto verified = next_from_receiver();
  ASSERT_TRUE(verified);
  ASSERT_TRUE(std::holds_alternative<wires::FileVerified>(*verified));
  EXPECT_EQ(std::get<wires::FileVerified>(*verified).file_id, file_hex);
  close_sender();
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_TRUE(listener_->failures.empty());
  EXPECT_TRUE(record->unless_ended([] {}));
}

TEST_F(ControlLoopFixture, ClosingMidFileReportsTheLostLine) {
  with_history();
  start();
  close_sender();
  ended_as_the_senders_close();
}

// A sender cut off its carrier never closes its LAN line here, and its
// re-send in a new session takes the partial file over: the old receive
// must end then, as the sender's close, paused or not. A file that never
// had a committed block is only not begun yet.
struct TakeOverCase {
  const char* what;
  bool committed_before;
  bool paused;
  bool ends;
  friend void PrintTo(const TakeOverCase& c, std::ostream* os) { *os << c.what; }
};

class ControlLoopTakeOver : public ControlLoopFixture, public ::testing::WithParamInterface<TakeOverCase> {};

TEST_P(ControlLoopTakeOver, AFileTakenOverByTheSendersReSendEndsTheReceiveAsItsClose) {
  const auto& c = GetParam();
  with_history();
  known = c.committed_before;
  sealed = c.committed_before ? 4096 : 0;
  start();
  settle();
  if (c.paused) {
    send(wires::Pause{record->session_id_text});
    ASSERT_TRUE(saw("blocked:peer-paused"));
  }
  EXPECT_FALSE(result);
  known = false;  // the data server's session lost the file to the re-send
  clock.advance(1'000);  // looked at once a second
  if (!c.ends) {
    settle();
    EXPECT_FALSE(result);
    return;
  }
  ended_as_the_senders_close();
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlLoopTakeOver,
                         ::testing::Values(TakeOverCase{"MidFile", true, false, true},
                                           TakeOverCase{"WhilePaused", true, true, true},
                                           TakeOverCase{"NotBegunYet", false, false, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qv::sessions
