#include "core/services/enroll/enroll_stream.h"

#include <cstring>
#include <deque>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/chunk_raw_stream.h"
#include "testing/run_awaitable.h"

namespace qv::enroll {
namespace detail_enroll_stream_test {

namespace asio = boost::asio;

using EnrollChunkStream = ::qv::testing::ChunkRawStream;

const std::string kId(32, 'a');

// A valid abort line padded (inside its reason) to exactly `size` bytes.
std::string abort_line_of(std::size_t size) {
  const std::string head = R"({"type":"enroll-abort","enrollId":")" + kId + R"(","reason":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'r') + tail;
}

TEST(EnrollStream, ReadsLinesByTheirBounds) {
  const std::string line = abort_line_of(100);
  struct Case {
    const char* what;
    std::deque<std::string> chunks;
    std::optional<QvError> error;
  };
  const Case cases[] = {
      {"lf", {line + "\n"}, std::nullopt},
      {"crlf reads as lf", {line + "\r\n"}, std::nullopt},
      {"split over reads", {line.substr(0, 10), line.substr(10) + "\n"}, std::nullopt},
      {"262144 bytes pass", {abort_line_of(kEnrollLineLimit) + "\n"}, std::nullopt},
      {"262145 bytes fail", {abort_line_of(kEnrollLineLimit + 1) + "\n"}, QvError(ErrorKind::Protocol, "enroll line too long")},
      {"half a line then close", {line.substr(0, 20)}, QvError(ErrorKind::Transport, "enroll stream closed by peer")},
      {"nothing then close", {}, QvError(ErrorKind::Transport, "enroll stream closed by peer")},
      {"read error", {line.substr(0, 5), ""}, QvError(ErrorKind::Transport, "enroll recv: connection reset")},
      {"not utf-8", {"\xc3(\n"}, QvError(ErrorKind::Protocol, "enroll line not utf-8: invalid utf-8 sequence")},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    EnrollStream s(std::make_unique<EnrollChunkStream>(io.get_executor(), c.chunks));
    auto got = ::qv::testing::run_awaitable(io, read_enroll_line(s));
    ASSERT_TRUE(got.has_value()) << c.what;
    if (!c.error) {
      ASSERT_TRUE(got->has_value()) << c.what << ": " << got->error().text;
      EXPECT_EQ(std::get<EnrollAbort>(**got).enroll_id, kId) << c.what;
    } else {
      ASSERT_FALSE(got->has_value()) << c.what;
      EXPECT_EQ(got->error(), *c.error) << c.what;
    }
  }
}

TEST(EnrollStream, AnEmptyLineFailsInTheDecoderAndTheNextLineStillReads) {
  asio::io_context io;
  EnrollStream s(std::make_unique<EnrollChunkStream>(io.get_executor(), std::deque<std::string>{"\n" + abort_line_of(90) + "\n"}));
  auto first = ::qv::testing::run_awaitable(io, read_enroll_line(s));
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(first->error().text.starts_with("enroll decode: ")) << first->error().text;
  auto second = ::qv::testing::run_awaitable(io, read_enroll_line(s));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
}

TEST(EnrollStream, WritesOneLineFeedEndedLineAndReportsAFailedWrite) {
  asio::io_context io;
  auto raw = std::make_unique<EnrollChunkStream>(io.get_executor(), std::deque<std::string>{});
  auto written = raw->written;
  auto* handle = raw.get();
  EnrollStream s(std::move(raw));
  auto ok = ::qv::testing::run_awaitable(io, write_enroll_line(s, EnrollInviteChallenge{"n"}));
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ(*written, R"({"type":"enroll-invite-challenge","nonce":"n"})" "\n");
  handle->fail_writes = true;
  auto failed = ::qv::testing::run_awaitable(io, write_enroll_line(s, EnrollInviteChallenge{"n"}));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, Status(std::unexpected(QvError(ErrorKind::Transport, "enroll send: connection reset"))));
}

}  // namespace detail_enroll_stream_test
}  // namespace qv::enroll
