#include "core/transports/lan/control_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/runtime/timeout.h"
#include "core/wires/control/control_codec.h"
#include "testing/completes_on_cancel.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"

namespace qv::lan::detail_control_net_scripted_test {
namespace {

namespace asio = boost::asio;
using qv::testing::run_awaitable;
using wires::ControlMessage;

// A carrier in memory: each read hands over the next scripted chunk (end of
// stream after the last); writes are kept. With `on_cancel`, a read stays
// pending until a cancel reaches it and hands its chunk over all the same, as
// a read whose bytes came in the turn of the timer that bounds it.
class ScriptedStream final : public ports::RawStream {
 public:
  ScriptedStream(asio::any_io_executor ex, std::deque<std::string> reads, bool on_cancel)
      : ex_(std::move(ex)), reads_(std::move(reads)), on_cancel_(on_cancel) {}

  asio::awaitable<ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (reads_.empty()) co_return std::size_t{0};
    std::string chunk = std::move(reads_.front());
    reads_.pop_front();
    if (on_cancel_) chunk = co_await ::qv::testing::completes_on_cancel(std::move(chunk));
    const std::size_t n = std::min(chunk.size(), into.size());
    std::memcpy(into.data(), chunk.data(), n);
    co_return n;
  }
  asio::awaitable<ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    written_->append(reinterpret_cast<const char*>(from.data()), from.size());
    co_return from.size();
  }
  asio::awaitable<ports::IoStatus> shutdown_send() override { co_return ports::IoStatus{}; }
  asio::any_io_executor executor() const override { return ex_; }

  // What was written, still readable once the line owns the stream.
  std::shared_ptr<std::string> written() const { return written_; }

 private:
  asio::any_io_executor ex_;
  std::deque<std::string> reads_;
  bool on_cancel_;
  std::shared_ptr<std::string> written_ = std::make_shared<std::string>();
};

struct ScriptedLine {
  explicit ScriptedLine(std::deque<std::string> reads, bool on_cancel = false) {
    auto stream = std::make_unique<ScriptedStream>(ctx.get_executor(), std::move(reads), on_cancel);
    written = stream->written();
    line = wrap_control_stream(std::move(stream), std::nullopt, std::nullopt);
  }
  asio::io_context ctx;
  std::shared_ptr<std::string> written;
  std::unique_ptr<LanControlLine> line;
};

std::string line_of(const ControlMessage& m) { return *wires::encode_control_line(m) + "\n"; }

const ControlMessage kVerified = wires::FileVerified{.session_id = std::string(32, 'a'), .file_id = "f1"};

constexpr std::string_view kPsk = "group-passphrase-9c41";
ControlMessage wifi_creds() {
  return wires::PeerWifiCreds{.session_id = std::string(32, 'b'),
                              .ssid = "DIRECT-qv",
                              .psk = std::string(kPsk),
                              .host_ip = "192.168.49.1",
                              .host_port = 53318,
                              .band = "5",
                              .addressing = "host-dhcp"};
}

// The limit passes in the same turn as the read that completes the line: the
// line, already out of the reader's buffer, is the receive's result.
TEST(LanControlLine, ALineThatArrivesAsTheBoundPassesIsHandedBack) {
  ScriptedLine p({line_of(kVerified)}, /*on_cancel=*/true);
  auto got = run_awaitable(p.ctx, with_timeout(std::chrono::milliseconds(0), p.line->recv()));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << "timed out with the line already read";
  ASSERT_TRUE(**got) << (*got)->error().text;
  EXPECT_EQ(***got, kVerified);
}

bool holds_the_psk(std::string_view text) { return text.find(kPsk) != std::string_view::npos; }

TEST(LanControlLine, WifiCredentialsNeverGoUnsealed) {
  ScriptedLine p({});
  auto sent = run_awaitable(p.ctx, p.line->send(wifi_creds()));
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error(),
            QvError(ErrorKind::InvalidArgument, "control send: peer-wifi-creds refused on an unsealed control line"));
  EXPECT_EQ(*p.written, "");
}

// The refused line goes nowhere, its secret in no error or log; the line reads
// on after it.
TEST(LanControlLine, WifiCredentialsArrivingUnsealedAreRefused) {
  ::qv::testing::LogCapture logs;
  ScriptedLine p({line_of(wifi_creds()) + line_of(kVerified)});
  auto refused = run_awaitable(p.ctx, p.line->recv());
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(),
            QvError(ErrorKind::Protocol, "control recv: peer-wifi-creds refused on an unsealed control line"));
  auto next = run_awaitable(p.ctx, p.line->recv());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, kVerified);
  for (const auto& e : logs.events()) EXPECT_FALSE(holds_the_psk(e.message + e.fields)) << e.message;
}

// A carrier whose first write waits until the test opens the gate (a timer
// that never expires, cancelled), so sends pile up behind it; each write is
// kept apart. With `fail`, every write after the gate fails.
class GatedStream final : public ports::RawStream {
 public:
  GatedStream(asio::any_io_executor ex, bool fail) : ex_(ex), gate_(ex, asio::steady_timer::time_point::max()), fail_(fail) {}
  asio::awaitable<ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    if (writes_->empty() && !opened_) {
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      opened_ = true;
    }
    if (fail_ && opened_ && !writes_->empty()) co_return ports::io_fail(ports::IoErrorKind::Other, "broken pipe");
    writes_->emplace_back(reinterpret_cast<const char*>(from.data()), from.size());
    co_return from.size();
  }
  asio::awaitable<ports::IoStatus> shutdown_send() override { co_return ports::IoStatus{}; }
  asio::any_io_executor executor() const override { return ex_; }
  void open() { gate_.cancel(); }
  std::shared_ptr<std::vector<std::string>> writes() const { return writes_; }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer gate_;
  bool fail_;
  bool opened_ = false;
  std::shared_ptr<std::vector<std::string>> writes_ = std::make_shared<std::vector<std::string>>();
};

ControlMessage verified(const char* file) {
  return wires::FileVerified{.session_id = std::string(32, 'a'), .file_id = file};
}

// Sends that meet a write in progress go out together in the next write, each
// line whole and in the order sent; one given up while it waited writes
// nothing; when that shared write fails, every send it carried fails.
TEST(LanControlLine, SendsQueuedBehindAWriteGoOutTogetherInOrder) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the shared write fails" : "the shared write succeeds");
    asio::io_context ctx;
    auto owned = std::make_unique<GatedStream>(ctx.get_executor(), fail);
    GatedStream* stream = owned.get();
    auto writes = stream->writes();
    auto line = wrap_control_stream(std::move(owned), std::nullopt, std::nullopt);
    std::optional<Status> first, second, third;
    std::optional<Timed<Status>> given_up;
    ::qv::testing::spawn_awaitable(ctx, line->send(verified("1")), first);
    ::qv::testing::spawn_awaitable(ctx, line->send(verified("2")), second);
    ::qv::testing::spawn_awaitable(ctx, with_timeout(std::chrono::milliseconds(0), line->send(verified("x"))), given_up);
    ::qv::testing::spawn_awaitable(ctx, line->send(verified("3")), third);
    ctx.run_for(std::chrono::milliseconds(0));
    for (int i = 0; i < 20 && !given_up; ++i) ctx.poll();
    ASSERT_TRUE(given_up);
    EXPECT_FALSE(*given_up) << "the send waiting behind the write timed out";
    EXPECT_FALSE(first || second || third);
    stream->open();
    ctx.restart();
    ctx.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(*first);
    if (fail) {
      ASSERT_EQ(*writes, (std::vector<std::string>{line_of(verified("1"))}));
      EXPECT_EQ(second->error(), QvError(ErrorKind::Transport, "control send: broken pipe"));
      EXPECT_EQ(third->error(), QvError(ErrorKind::Transport, "control send: broken pipe"));
    } else {
      EXPECT_EQ(*writes, (std::vector<std::string>{line_of(verified("1")), line_of(verified("2")) + line_of(verified("3"))}));
      EXPECT_TRUE(*second);
      EXPECT_TRUE(*third);
    }
  }
}


// A carrier whose first write fails; every write after it stays pending for
// good, as one on a socket the peer reset could.
class FailThenStallStream final : public ports::RawStream {
 public:
  explicit FailThenStallStream(asio::any_io_executor ex) : ex_(ex), stall_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    if (++*writes_ == 1) co_return ports::io_fail(ports::IoErrorKind::Other, "connection reset by peer");
    boost::system::error_code ec;
    co_await stall_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return from.size();
  }
  asio::awaitable<ports::IoStatus> shutdown_send() override { co_return ports::IoStatus{}; }
  asio::any_io_executor executor() const override { return ex_; }
  std::shared_ptr<int> writes() const { return writes_; }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer stall_;
  std::shared_ptr<int> writes_ = std::make_shared<int>(0);
};

// A write that failed may have left part of a line on the stream: every send
// after it fails as it did, and none touches the stream again.
TEST(LanControlLine, ASendAfterAFailedWriteFailsTheSameWayWithoutWriting) {
  asio::io_context ctx;
  auto owned = std::make_unique<FailThenStallStream>(ctx.get_executor());
  auto writes = owned->writes();
  auto line = wrap_control_stream(std::move(owned), std::nullopt, std::nullopt);
  const QvError reset(ErrorKind::Transport, "control send: connection reset by peer");
  for (const char* file : {"1", "2", "3"}) {
    SCOPED_TRACE(file);
    std::optional<Status> sent;
    ::qv::testing::spawn_awaitable(ctx, line->send(verified(file)), sent);
    ctx.restart();
    for (int i = 0; i < 20 && !sent; ++i) ctx.poll();
    ASSERT_TRUE(sent) << "the send after a failed write hung";
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error(), reset);
  }
  EXPECT_EQ(*writes, 1);
}

}  // namespace
}  // namespace qv::lan::detail_control_net_scripted_test
