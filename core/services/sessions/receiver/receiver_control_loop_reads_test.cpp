// How the receive's control loop reads its carrier, on scripted lines: a
// line that arrives after many passes is still answered, a held loop reads
// one line ahead at most, and a loop ended by an exception lets go of it.
#include "core/services/sessions/receiver/receiver_control_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/domain/crypto/hex.h"
#include "testing/manual_clock.h"
#include "testing/null_receive_listener.h"

namespace qv::sessions {
namespace {

namespace asio = boost::asio;

// What the scripted carriers below have in common: a direct LAN line that
// counts its receives.
class ScriptedLanLine : public ports::ControlTransport {
 public:
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return true; }
  bool is_direct() const override { return true; }
  std::size_t receives() const { return receives_.load(); }

 protected:
  std::atomic<std::size_t> receives_{0};
};

// A carrier whose receive loses what it holds when cancelled: its first
// receive brings a line only after many passes have ended (unless cancelled
// first, and then the line is gone). Later receives wait for their cancel and
// bring nothing.
class LineLostOnCancel final : public ScriptedLanLine {
 public:
  LineLostOnCancel(wires::ControlMessage held, std::chrono::milliseconds after) : held_(std::move(held)), after_(after) {}

  asio::awaitable<Status> send(wires::ControlMessage msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(msg));
    co_return Status{};
  }
  asio::awaitable<Result<wires::ControlMessage>> recv() override {
    const bool first = receives_.fetch_add(1) == 0;
    asio::steady_timer arrives(co_await asio::this_coro::executor,
                               first ? asio::steady_timer::clock_type::now() + after_ : asio::steady_timer::time_point::max());
    auto [ec] = co_await arrives.async_wait(asio::as_tuple(asio::use_awaitable));
    if (first && !ec) co_return held_;
    co_return fail(ErrorKind::Cancelled);
  }
  std::vector<wires::ControlMessage> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const wires::ControlMessage held_;
  const std::chrono::milliseconds after_;
  mutable std::mutex mu_;
  std::vector<wires::ControlMessage> sent_;
};

// Passes end every millisecond while a "progress-query" is on its way: the
// query is still answered, where a pass that gave up its receive would lose
// it and leave the sender to wait out its whole bound.
TEST(ReceiverControlLoopPassEnd, ALineArrivingAfterManyPassesIsStillAnswered) {
  asio::io_context io;
  testing::ManualClock clock;
  transfer::SessionIdBytes sid;
  sid.fill(0x3c);
  auto record = std::make_shared<ReceiveSessionRecord>("/nowhere", sid, std::make_shared<qv::testing::NullReceiveListener>());
  transfer::FileId file;
  file.fill(0x02);
  const std::string file_hex = crypto::hex_lower(file);
  auto control = std::make_shared<LineLostOnCancel>(wires::ProgressQuery{record->session_id_text, file_hex},
                                                    std::chrono::milliseconds(30));
  ReceiveLoopInputs in;
  in.control = control;
  in.record = record;
  in.committed = [file](const transfer::FileId& f) -> std::optional<transfer::CommittedOffsets> {
    if (f != file) return std::nullopt;
    return transfer::CommittedOffsets{8192, 8256, 2, 4096};
  };
  in.clock = &clock;
  in.bounds.receive_pass = std::chrono::milliseconds(1);
  std::optional<Status> result;
  asio::co_spawn(io, receiver_control_loop(std::move(in)), [&](std::exception_ptr e, Status s) {
    if (e) std::rethrow_exception(e);
    result = std::move(s);
  });
  // The line comes after some 30 passes; its answer follows (a 10 s guard
  // against a hang, not a timing bound).
  for (int i = 0; i < 1000 && control->sent().empty(); ++i) io.run_for(std::chrono::milliseconds(10));
  const auto sent = control->sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* answer = std::get_if<wires::Progress>(&sent[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->file_id, file_hex);
  EXPECT_EQ(answer->committed_block_index, 2u);
  EXPECT_EQ(answer->committed_offset, 8192u);

  record->cancel_requested.store(true);  // ends the loop at its next pass
  for (int i = 0; i < 1000 && !result; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

// A peer that has written many lines at once: every receive brings the next
// one at once.
class LinesReady final : public ScriptedLanLine {
 public:
  explicit LinesReady(std::vector<wires::ControlMessage> lines) : lines_(std::move(lines)) {}
  asio::awaitable<Status> send(wires::ControlMessage) override { co_return Status{}; }
  asio::awaitable<Result<wires::ControlMessage>> recv() override {
    const std::size_t i = receives_.fetch_add(1);
    if (i < lines_.size()) co_return lines_[i];
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return fail(ErrorKind::Cancelled);
  }

 private:
  const std::vector<wires::ControlMessage> lines_;
};

// While the loop is held in a listener call, it reads one line ahead at most:
// a flood of lines stays in the peer's socket instead of piling up here.
TEST(ReceiverControlLoopReadAhead, AHeldLoopReadsOneLineAheadAtMost) {
  asio::io_context io;
  testing::ManualClock clock;
  transfer::SessionIdBytes sid;
  sid.fill(0x3d);
  auto record = std::make_shared<ReceiveSessionRecord>("/nowhere", sid, std::make_shared<qv::testing::NullReceiveListener>());
  std::vector<wires::ControlMessage> lines{wires::Pause{record->session_id_text}};
  for (int i = 0; i < 50; ++i) lines.push_back(wires::ProgressQuery{record->session_id_text, std::string(32, 'a')});
  auto control = std::make_shared<LinesReady>(std::move(lines));
  bool release = false;
  int calls = 0;
  ReceiveLoopInputs in;
  in.control = control;
  in.record = record;
  in.clock = &clock;
  in.hooks.client_call = [&](std::move_only_function<void()> call) -> asio::awaitable<void> {
    ++calls;
    while (!release) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    call();
  };
  std::optional<Status> result;
  asio::co_spawn(io, receiver_control_loop(std::move(in)), [&](std::exception_ptr e, Status s) {
    if (e) std::rethrow_exception(e);
    result = std::move(s);
  });
  for (int i = 0; i < 1000 && calls == 0; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(calls, 1);  // held in the pause's listener call
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_LE(control->receives(), 3u);  // the pause, one line waiting, one receive pending

  release = true;
  record->cancel_requested.store(true);  // ends the loop at its next pass
  for (int i = 0; i < 1000 && !result; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(result);
}

// A loop that ends by an exception (here a listener hook that throws) stops
// reading: the line is let go, not left with a receive nobody will take.
TEST(ReceiverControlLoopReadAhead, ALoopEndedByAnExceptionLetsGoOfTheLine) {
  asio::io_context io;
  testing::ManualClock clock;
  transfer::SessionIdBytes sid;
  sid.fill(0x3e);
  auto record = std::make_shared<ReceiveSessionRecord>("/nowhere", sid, std::make_shared<qv::testing::NullReceiveListener>());
  auto control = std::make_shared<LinesReady>(std::vector<wires::ControlMessage>{wires::Pause{record->session_id_text}});
  ReceiveLoopInputs in;
  in.control = control;
  in.record = record;
  in.clock = &clock;
  in.hooks.client_call = [](std::move_only_function<void()>) -> asio::awaitable<void> {
    throw std::runtime_error("the listener went away");
    co_return;
  };
  bool threw = false;
  asio::co_spawn(io, receiver_control_loop(std::move(in)), [&](std::exception_ptr e, Status) { threw = e != nullptr; });
  for (int i = 0; i < 1000 && !threw; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(threw);
  for (int i = 0; i < 100 && control.use_count() > 1; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(control.use_count(), 1);
}

}  // namespace
}  // namespace qv::sessions
