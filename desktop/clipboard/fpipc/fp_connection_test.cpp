#include "desktop/clipboard/fpipc/fp_connection.h"
#include "desktop/clipboard/fpipc/fp_server_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "testing/eventually.h"
#include "testing/fp_protocol_golden.h"
#include "testing/manual_clock.h"
#include "testing/patterned_bytes.h"
#include "testing/scripted_clip_source.h"

namespace qv::desktop::fpipc {
namespace {

namespace golden = testing::fp_golden;

std::string fetch(const std::string& id, std::uint64_t offset, std::uint64_t length) {
  return golden::bytes({3, 2}) + golden::le32(static_cast<std::uint32_t>(id.size())) + id + golden::le64(offset) + golden::le64(length);
}

// One served connection over a socketpair: the test's end writes the request
// and reads the reply.
class Conn {
 public:
  explicit Conn(const FpConnectionContext& ctx) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    fd_ = sv[0];
    server_ = std::thread([fd = sv[1], &ctx] { serve_fp_connection(fd, ctx); });
  }
  ~Conn() {
    close();
    if (server_.joinable()) server_.join();
  }
  void send(const std::string& bytes) { ASSERT_EQ(offer(bytes), static_cast<ssize_t>(bytes.size())); }
  // Writes without asking that all of it be taken: a refusal may come, and
  // the server's end close, before it has read the request (as the real
  // client does, a closed end is an error, never SIGPIPE).
  ssize_t offer(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Exactly n bytes, or fewer at the end of the stream.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r <= 0) return out;
      out.append(buf, static_cast<std::size_t>(r));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void join() { server_.join(); }

 private:
  int fd_ = -1;
  std::thread server_;
};

// The frames of a FETCH body after its 03 00: data lengths, and how it ended.
struct Body {
  std::vector<std::size_t> frames;
  std::string data;
  std::string end;  // "end", "error: <text>" or "cut"
};
Body parse_body(const std::string& reply) {
  Body b;
  std::size_t p = 2;
  while (p < reply.size()) {
    const unsigned char tag = static_cast<unsigned char>(reply[p++]);
    if (tag == 1) {
      b.end = "end";
      return b;
    }
    std::uint32_t n = 0;
    std::memcpy(&n, reply.data() + p, 4);
    p += 4;
    if (tag == 2) {
      b.end = "error: " + reply.substr(p, n);
      return b;
    }
    b.frames.push_back(n);
    b.data += reply.substr(p, n);
    p += n;
  }
  b.end = "cut";
  return b;
}

class FpConnectionTest : public ::testing::Test {
 protected:
  FpConnectionTest() {
    ctx.source = source;
    ctx.clock = &clock;
    ctx.latch = std::make_shared<FpStartLatch>(ctx.timings, clock);
    ctx.progress = [this](const FpFetchProgress& p) {
      std::lock_guard lk(mu);
      reports.push_back(p);
    };
  }
  std::vector<FpFetchProgress::Phase> phases() {
    std::lock_guard lk(mu);
    std::vector<FpFetchProgress::Phase> out;
    for (const auto& r : reports) out.push_back(r.phase);
    return out;
  }
  FpFetchProgress last_report() {
    std::lock_guard lk(mu);
    return reports.back();
  }
  std::string request(const std::string& bytes) {
    Conn c(ctx);
    (void)c.offer(bytes);
    return c.read_all();
  }

  std::shared_ptr<testing::ScriptedClipSource> source = std::make_shared<testing::ScriptedClipSource>();
  testing::ManualClock clock;
  FpConnectionContext ctx;
  std::mutex mu;
  std::vector<FpFetchProgress> reports;
};

using Phase = FpFetchProgress::Phase;

TEST_F(FpConnectionTest, AWholeFileArrivesInFramesOfAtMost256KiB) {
  const std::string file = testing::patterned_bytes(600'000);
  source->add_file("g-0", "", "big.bin", file);
  const std::string reply = request(fetch("g-0", 0, 0));
  ASSERT_EQ(reply.substr(0, 2), std::string(kFpOkHeader));
  const Body b = parse_body(reply);
  EXPECT_EQ(b.frames, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
  EXPECT_EQ(b.end, "end");
  EXPECT_EQ(b.data, file);
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::Started, Phase::Done}));
  EXPECT_EQ(last_report().bytes, 600'000u);
  EXPECT_EQ(source->starts(), 1);
}

TEST_F(FpConnectionTest, RangesAndTheEndOfTheFile) {
  const std::string file = testing::patterned_bytes(600'000);
  source->add_file("g-0", "", "big.bin", file);
  struct Case {
    std::uint64_t offset, length;
    std::vector<std::size_t> frames;
    std::string data;
    Phase last;
  };
  const Case cases[] = {
      {100, 50, {50}, file.substr(100, 50), Phase::Progress},
      {599'990, 0, {10}, file.substr(599'990), Phase::Done},
      {600'000, 0, {}, "", Phase::Done},
      {700'000, 10, {}, "", Phase::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const std::string reply = request(fetch("g-0", c.offset, c.length));
    const Body b = parse_body(reply);
    EXPECT_EQ(b.frames, c.frames);
    EXPECT_EQ(b.data, c.data);
    EXPECT_EQ(b.end, "end");
    EXPECT_EQ(last_report().phase, c.last);
  }
  EXPECT_EQ(request(fetch("g-0", 700'000, 0)), golden::bytes({3, 0, 1})) << "past the end: 03 00 01";
  // Only a FETCH from offset 0 reports started.
  EXPECT_EQ(phases().front(), Phase::Progress);
}

TEST_F(FpConnectionTest, RefusalsBeforeAnyFrame) {
  source->add_folder("g-0", "", "dir");
  source->add_file("g-1", "g-0", "a", "x");
  EXPECT_EQ(request(golden::bytes({2, 1})), golden::kErrorVersion2);
  EXPECT_EQ(request(fetch("g-9", 0, 0)), fp_error_reply("that clipboard item is gone (g-9)"));
  ctx.check_caller = [](int) -> FpResult<void> { return std::unexpected(std::string("caller pid 7: uid 5 is not this user")); };
  EXPECT_EQ(request(golden::kListRequest), fp_error_reply("caller pid 7: uid 5 is not this user"));
}

TEST_F(FpConnectionTest, AClientThatLeavesMidFetchGetsNoErrorFrame) {
  source->add_file("g-0", "", "big.bin", testing::patterned_bytes(600'000));
  source->stall_at(262'144);
  {
    Conn c(ctx);
    c.send(fetch("g-0", 0, 0));
    EXPECT_EQ(c.read(2 + 5 + 262'144).size(), 2u + 5 + 262'144);
    c.close();
    source->release_stall();
  }
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::Started})) << "neither failed nor done";
}

TEST_F(FpConnectionTest, TwoFetchesMakeOneStart) {
  source->add_file("g-0", "", "f", "hello");
  source->hold_starts();
  Conn a(ctx);
  a.send(fetch("g-0", 0, 0));
  while (source->starts() < 1) std::this_thread::yield();
  // The second FETCH comes while the first one's start still runs.
  Conn b(ctx);
  b.send(fetch("g-0", 0, 0));
  ASSERT_TRUE(testing::eventually([&] { return ctx.latch->waiting() == 1; })) << "the second FETCH never waited";
  source->release_starts();
  EXPECT_EQ(parse_body(a.read_all()).data, "hello");
  EXPECT_EQ(parse_body(b.read_all()).data, "hello");
  EXPECT_EQ(source->starts(), 1);
}

TEST_F(FpConnectionTest, AFailedStartStandsFor12Seconds) {
  source->add_file("g-0", "", "f", "hello");
  source->fail_starts("could not start the transfer of f (offline)");
  const std::string refused = fp_error_reply("could not start the transfer of f (offline)");
  EXPECT_EQ(request(fetch("g-0", 0, 0)), refused);
  clock.advance(11'999);
  EXPECT_EQ(request(fetch("g-0", 0, 0)), refused);
  EXPECT_EQ(source->starts(), 1) << "the failure was handed on without a new start";
  clock.advance(1);
  source->fail_starts("");
  EXPECT_EQ(parse_body(request(fetch("g-0", 0, 0))).data, "hello");
  EXPECT_EQ(source->starts(), 2);
}

TEST_F(FpConnectionTest, AWaitForAnotherStartEndsAfter35Seconds) {
  source->add_file("g-0", "", "f", "hello");
  source->hold_starts();
  Conn first(ctx);
  first.send(fetch("g-0", 0, 0));
  while (source->starts() < 1) std::this_thread::yield();
  Conn second(ctx);
  second.send(fetch("g-0", 0, 0));
  ASSERT_TRUE(testing::eventually([&] { return ctx.latch->waiting() == 1; })) << "the second FETCH never waited";
  clock.advance(35'000);
  ctx.latch->wake();
  EXPECT_EQ(second.read_all(), fp_error_reply("that transfer did not start within 35 s"));
  source->release_starts();
  EXPECT_EQ(parse_body(first.read_all()).data, "hello");
}

TEST_F(FpConnectionTest, AStalledStreamSendsKeepAlives) {
  source->add_file("g-0", "", "f", testing::patterned_bytes(100));
  source->set_read_limit(10);
  source->stall_at(10);
  Conn c(ctx);
  c.send(fetch("g-0", 0, 0));
  EXPECT_EQ(c.read(2 + 5 + 10).size(), 17u);
  clock.advance(20'000);
  EXPECT_EQ(c.read(5), fp_data_frame_head(0)) << "an empty data frame after 20 s without bytes";
  source->release_stall();
  const Body rest = parse_body(std::string(kFpOkHeader) + c.read_all());
  EXPECT_EQ(rest.end, "end");
  EXPECT_EQ(rest.data, testing::patterned_bytes(100).substr(10));
}

}  // namespace
}  // namespace qv::desktop::fpipc
