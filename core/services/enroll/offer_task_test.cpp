/*
 * Drives run_offer_task over scripted connections and checks what the peers were sent and what the
 * listener heard. OfferFixture moves a live offer session into the cell and keeps a hello line
 * that fits it; a test queues connections with connect(), submits approval words where it needs
 * them, then calls run(). That order matters: ScriptedAcceptor raises the shared stop flag once
 * its queue is empty, so a connection has to be queued before run(). The hello bound is measured
 * on the stepped wait_clock, so no test waits for it in real time.
 */
#include "core/services/enroll/offer_task.h"

#include <deque>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/services/enroll/enroll_test_support_internal.h"
#include "core/services/enroll/joiner_exchange.h"
#include "testing/chunk_raw_stream.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::enroll {
namespace detail_offer_task_test {

namespace asio = boost::asio;
using ::qv::testing::ChunkRawStream;

// Hands out the scripted connections, then reports none (after raising the
// stop flag, so the task ends).
class ScriptedAcceptor final : public OfferAcceptor {
 public:
  explicit ScriptedAcceptor(std::atomic<bool>& stop) : stop_(stop) {}
  // Ignores the time limit and answers at once. An empty optional is a success value that means
  // "no connection came", not an error.
  asio::awaitable<Result<std::optional<std::unique_ptr<ports::RawStream>>>> accept_within(
      std::chrono::milliseconds) override {
    if (connections.empty()) {
      stop_ = true;
      co_return std::optional<std::unique_ptr<ports::RawStream>>{};
    }
    // The pointer is moved out first because pop_front destroys the element it was in.
    auto next = std::move(connections.front());
    connections.pop_front();
    co_return std::optional<std::unique_ptr<ports::RawStream>>{std::move(next)};
  }
  std::deque<std::unique_ptr<ports::RawStream>> connections;

 private:
  std::atomic<bool>& stop_;
};

// A connection that opens and never sends a byte; its reads end only when
// cancelled.
class SilentStream final : public ports::RawStream {
 public:
  explicit SilentStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override {
    // This timer runs on the real steady clock, not on the fixture's wait_clock, so stepping the
    // test clock cannot complete the read.
    asio::steady_timer never(ex_, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
    co_return std::size_t{0};
  }
  asio::awaitable<ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    co_return from.size();
  }
  asio::awaitable<ports::IoStatus> shutdown_send() override { co_return ports::IoStatus{}; }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

struct OfferFixture {
  // Declared first and so destroyed last: streams still queued in the acceptor hold this context's
  // executor.
  asio::io_context io;
  ::qv::testing::SteppedClock wait_clock;
  testing::InviterAccount account;
  OfferSessionCell cell{"offer cell lock"};
  ApprovalCell approval;
  std::atomic<bool> stop{false};
  // Binds a reference to `stop`, which therefore has to be declared above it.
  ScriptedAcceptor acceptor{stop};
  testing::RecordingEnrollListener heard;
  // Kept apart from the session, which the constructor moves into the cell; a test needs the id
  // later to forge another offer's hello.
  crypto::ByteArray<16> enroll_id{};
  std::string hello_line;

  OfferFixture() {
    auto s = account.offer();
    enroll_id = s.enroll_id;
    AddDeviceUrl url{ports::SocketAddr{"127.0.0.1", 53319}, s.enroll_id, s.eph_pub, s.device_pub};
    const auto joiner = fresh_enroll_identity();
    const auto st = *new_joiner_state(url, joiner, "desktop", "desktop");
    // The line is stored without its newline; the tests add "\n" when they send it.
    hello_line = *encode_enroll_line(EnrollHello{crypto::hex_lower(st.enroll_id), crypto::hex_lower(st.eph_pub),
                                                 crypto::hex_lower(joiner.device_pub), crypto::hex_lower(joiner.x25519_pub),
                                                 st.name, st.device_type, crypto::hex_lower(st.code_commit)});
    // Must come last: the URL and enroll_id above are copied from `s`, which is moved from here.
    cell.with([&](auto& c) { c = std::move(s); });
  }
  // A connection that sends `text` and then nothing more.
  std::shared_ptr<std::string> connect(std::string text) {
    auto c = std::make_unique<ChunkRawStream>(io.get_executor(), std::deque<std::string>{std::move(text)});
    // Taken before the stream is moved into the queue. The shared string outlives the stream, so a
    // test can read what was sent after the task has dropped the connection.
    auto written = c->written;
    acceptor.connections.push_back(std::move(c));
    return written;
  }
  void run() {
    ::qv::testing::run_awaitable_stepping(io, wait_clock, [this]() -> asio::awaitable<bool> {
      // `t` lives in this coroutine's frame until the task has been awaited. The closure holding
      // `this` is a temporary of the whole call, so it lasts until run_awaitable_stepping returns.
      const OfferTask t{acceptor, cell, approval, stop, heard, {}, system_clock(), wait_clock};
      auto task = run_offer_task(t);
      co_await std::move(task);
      co_return true;
    }());
  }
};

TEST(OfferTask, ConnectionsThatDoNotOpenWithThisOffersHelloLeaveTheOfferLive) {
  OfferFixture f;
  // The id is swapped for another of the same length (16 bytes, 32 hex digits), so the line
  // differs from the good hello in nothing but the offer it names.
  const std::string other_offer = [&] {
    std::string line = f.hello_line;
    const std::string id = crypto::hex_lower(f.enroll_id);
    line.replace(line.find(id), id.size(), std::string(32, '0'));
    return line;
  }();
  const auto garbage = f.connect("GET / HTTP/1.1\r\n");
  f.connect(other_offer + "\n");
  f.connect(R"({"type":"enroll-abort","enrollId":"","reason":"error"})" "\n");
  f.connect("");  // reset at once
  const auto joiner = f.connect(f.hello_line + "\n");
  // Words that do not match end the exchange as soon as it reaches them.
  f.approval.submit(std::vector<std::string>(6, "abandon"));
  f.run();
  // The joiner's hello got its words; the strays got nothing.
  EXPECT_TRUE(garbage->empty());
  EXPECT_NE(joiner->find("\"type\":\"enroll-sas\""), std::string::npos) << *joiner;
  EXPECT_EQ(f.heard.sas.size(), 1u);
  EXPECT_EQ(f.heard.aborted, std::vector<std::string>{"sas-mismatch"});
  // Wrong words are reported as an abort, and the strays before them are not reported as a failure
  // either.
  EXPECT_TRUE(f.heard.failed.empty());
}

TEST(OfferTask, TheNinthStrayConnectionEndsTheOffer) {
  OfferFixture f;
  // Queues exactly as many strays as the limit; the good hello behind them must not be served,
  // since the last stray has already ended the offer.
  for (int i = 0; i < kOfferStrayConnectionLimit; ++i) f.connect("hello?\n");
  const auto late = f.connect(f.hello_line + "\n");
  f.run();
  ASSERT_EQ(f.heard.failed.size(), 1u);
  EXPECT_EQ(f.heard.failed[0].kind, ErrorKind::Protocol);
  EXPECT_TRUE(late->empty());
  EXPECT_TRUE(f.heard.sas.empty());
  // The session is back in its cell, for nobody else to use.
  EXPECT_TRUE(f.cell.with([](auto& c) { return c.has_value(); }));
}

TEST(OfferTask, AConnectionThatSendsNothingIsDroppedAtTheHelloBoundAndTheOfferServesTheNext) {
  OfferFixture f;
  f.acceptor.connections.push_back(std::make_unique<SilentStream>(f.io.get_executor()));
  const auto start = f.wait_clock.mono_ms();
  const auto joiner = f.connect(f.hello_line + "\n");
  f.approval.submit(std::vector<std::string>(6, "abandon"));  // ends the exchange once it reaches them
  f.run();
  // Exactly the 10 s hello bound passes on the stepped clock: the silent connection uses all of it
  // and the joiner's exchange adds nothing.
  EXPECT_EQ(f.wait_clock.mono_ms() - start, 10'000u);
  // The second connection's hello was answered: the offer outlived the first.
  EXPECT_EQ(f.heard.sas.size(), 1u);
  EXPECT_NE(joiner->find("enroll-sas"), std::string::npos);
}

TEST(OfferTask, AConnectionAfterAnInviteTookTheSessionEndsTheTask) {
  OfferFixture f;
  // Empties the cell before the run, which is how the task finds things when the session was taken
  // elsewhere.
  f.cell.with([](auto& c) { c.reset(); });
  const auto conn = f.connect(f.hello_line + "\n");
  f.run();
  EXPECT_TRUE(conn->empty());
  // The task ends quietly: no words, no abort and no failure reach the listener.
  EXPECT_EQ(f.heard.calls(), 0u);
}

}  // namespace detail_offer_task_test
}  // namespace qv::enroll
