#include "core/transports/webrtc/endpoint/sender.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transports/webrtc/dc_frame.h"
#include "testing/log_capture.h"
#include "testing/scripted_webrtc_peer.h"
#include "testing/stepped_clock.h"

namespace qv::transports::webrtc {
namespace sender_test {

namespace asio = boost::asio;
using Bytes = crypto::Bytes;
using ports::DataPlaneError;
using ports::DataResult;

const ports::FileId kFile{};

// Chunks given in order; the end after the last.
struct ChunkSource final : ports::BodySource {
  explicit ChunkSource(std::vector<Bytes> c) : chunks(std::move(c)) {}
  asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(std::uint64_t i) override {
    if (i >= chunks.size()) co_return std::nullopt;
    co_return std::span<const std::uint8_t>(chunks[i]);
  }
  std::vector<Bytes> chunks;
};

Bytes status(bool ok, std::string_view reason = "") { return encode_dc_status_frame(ok, reason); }

}  // namespace sender_test
}  // namespace qv::transports::webrtc

namespace qv::ports {
void PrintTo(const DataPlaneError& e, std::ostream* os) { *os << debug_data_plane_error(e); }
}  // namespace qv::ports

namespace qv::transports::webrtc {
namespace sender_test {

class Sender : public ::testing::Test {
 protected:
  Sender() {
    channel->open();
    EstablishedPeer peer;
    peer.channel = channel;
    peer.inbound = inbound;
    peer.ice_failed = std::make_shared<platform::Watch<bool>>(false);
    WebrtcEnv env;
    env.clock = &clock;
    env.console = [](std::string_view) {};
    lane = std::make_shared<SenderLane>(env, peer, std::chrono::milliseconds(1'000), WebrtcSenderPrepare{});
  }
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(ctx, std::move(op), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      *out = std::move(v);
    });
    poll();
    return out;
  }
  void poll() {
    ctx.restart();
    ctx.poll();
  }
  void step(std::uint64_t ms) {
    clock.advance(ms);
    poll();
  }
  void answer(Bytes m) {
    ASSERT_TRUE(inbound->push_blocking(std::move(m)));
    poll();
  }
  // The kinds of every frame sent so far.
  std::vector<int> kinds() const {
    std::vector<int> out;
    for (const auto& m : channel->sent) out.push_back(m.empty() ? -1 : m[0]);
    return out;
  }
  std::shared_ptr<std::optional<DataResult<bool>>> stream(std::vector<Bytes> chunks, std::uint64_t declared) {
    return start(lane->upload_stream({}, kFile, "tok", 0, declared, std::make_shared<ChunkSource>(std::move(chunks))));
  }

  qv::testing::SteppedClock clock;
  std::shared_ptr<qv::testing::ScriptedChannel> channel = std::make_shared<qv::testing::ScriptedChannel>("quorvane-data");
  std::shared_ptr<InboundQueue> inbound = std::make_shared<InboundQueue>(64);
  std::shared_ptr<SenderLane> lane;
  // Last: pending coroutines go before what they use.
  asio::io_context ctx;
};

TEST_F(Sender, AnUploadFrameOfTheLimitIsSentAndOneByteMoreIsNot) {
  const std::size_t fits = kDcMessageLimit - 27 - 3;  // token "tok"
  auto sent = start(lane->upload({}, kFile, "tok", 0, Bytes(fits, 1)));
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(channel->sent[0].size(), kDcMessageLimit);
  answer(status(false, "stream-in-flight"));
  ASSERT_TRUE(*sent);
  EXPECT_EQ(sent->value().error(), DataPlaneError::http(500, "stream-in-flight"));
  auto too_big = start(lane->upload({}, kFile, "tok", 0, Bytes(fits + 1, 1)));
  ASSERT_TRUE(*too_big);
  EXPECT_EQ(too_big->value().error(),
            DataPlaneError::transport("upload envelope is 65536 bytes, above the 65535 byte datachannel message limit"));
  EXPECT_EQ(channel->sent.size(), 1u);
}

TEST_F(Sender, AnUploadsAnswerIsChecked) {
  const struct {
    const char* name;
    Bytes answer;
    DataResult<bool> want;
  } cases[] = {
      {"accepted", status(true), true},
      {"empty", Bytes{}, ports::data_fail(DataPlaneError::transport("empty webrtc response"))},
      {"another kind", Bytes{2, '{', '}'}, ports::data_fail(DataPlaneError::transport("unexpected webrtc response to upload"))},
      {"a status without body", Bytes{4}, ports::data_fail(DataPlaneError::transport("malformed upload ack"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start(lane->upload({}, kFile, "tok", 0, Bytes(8, 1)));
    answer(c.answer);
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, c.want);
  }
  auto late = start(lane->upload({}, kFile, "tok", 0, Bytes(8, 1)));
  step(999);
  EXPECT_FALSE(*late);
  step(1);
  ASSERT_TRUE(*late);
  EXPECT_EQ(late->value().error(), DataPlaneError::transport("webrtc response timed out"));
}

TEST_F(Sender, StreamsEndAsTheirCaseSays) {
  // Stale answers are discarded before a stream begins.
  inbound->push_blocking(status(true));
  const Bytes frame(100, 7);
  auto refused = stream({frame}, 100);
  answer(status(false, "stream-in-flight"));
  ASSERT_TRUE(*refused);
  EXPECT_EQ(refused->value().error(), DataPlaneError::http(500, "stream-in-flight"));
  EXPECT_EQ(kinds(), (std::vector<int>{5}));  // replayable: no stream-end after it

  channel->sent.clear();
  auto confirmed = stream({frame, frame}, 200);
  answer(status(true));
  answer(status(true));
  ASSERT_TRUE(*confirmed);
  EXPECT_EQ(**confirmed, true);
  EXPECT_EQ(kinds(), (std::vector<int>{5, 6, 6, 7}));

  channel->sent.clear();
  auto over = stream({frame, frame}, 150);
  answer(status(true));
  step(500);  // the owed answers' window passes empty
  ASSERT_TRUE(*over);
  EXPECT_EQ(over->value().error(), DataPlaneError::transport("streamed body exceeds declared content-length"));
  EXPECT_EQ(kinds(), (std::vector<int>{5, 6, 7}));

  channel->sent.clear();
  auto short_body = stream({frame}, 150);
  answer(status(true));  // the last stream-end's answer, come late
  answer(status(true));
  step(500);
  ASSERT_TRUE(*short_body);
  EXPECT_EQ(short_body->value().error(), DataPlaneError::transport("streamed body is 100 bytes, declared 150"));
}

TEST_F(Sender, AMidBodyRefusalIsTerminalAndItsOwedAnswerIsDrained) {
  // The source's second frame comes only after the receiver spoke.
  struct Gated final : ports::BodySource {
    Bytes f = Bytes(100, 7);
    InboundQueue* q;
    asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(std::uint64_t i) override {
      if (i == 1) q->push_blocking(encode_dc_status_frame(false, "truncated-frame-header"));
      if (i >= 2) co_return std::nullopt;
      co_return std::span<const std::uint8_t>(f);
    }
  };
  auto src = std::make_shared<Gated>();
  src->q = inbound.get();
  auto r = start(lane->upload_stream({}, kFile, "tok", 0, 200, src));
  answer(status(true));
  // The refusal was seen at the next frame boundary; a stream-end followed.
  answer(status(false, "truncated-frame-header"));  // the receiver's answer to that stream-end
  step(500);
  ASSERT_TRUE(*r);
  EXPECT_EQ(r->value().error(), DataPlaneError::http(500, "truncated-frame-header"));
  EXPECT_EQ(kinds(), (std::vector<int>{5, 6, 6, 7}));
  EXPECT_EQ(inbound->try_pop(), std::nullopt);  // nothing left for the next request
}

// The receiver committed past the offset a resume began at (a block still
// landing when it was asked): the refusal names that case, at the begin as
// mid-body (a stale answer taken for the begin's), and for a single upload,
// so the send asks the receiver again instead of failing.
TEST_F(Sender, ARefusedResumeOffsetIsToldAsANonBoundaryOffset) {
  constexpr std::uint64_t kAt = 1'048'596;
  const std::string refusal = "non-boundary-offset " + std::to_string(kAt);
  const Bytes frame(100, 7);
  auto at_begin = start(lane->upload_stream({}, kFile, "tok", kAt, 100, std::make_shared<ChunkSource>(std::vector<Bytes>{frame})));
  answer(status(false, refusal));
  ASSERT_TRUE(*at_begin);
  EXPECT_EQ(at_begin->value().error(), DataPlaneError::non_boundary_offset(kAt));

  struct Gated final : ports::BodySource {
    Bytes f = Bytes(100, 7);
    InboundQueue* q;
    std::string why;
    asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(std::uint64_t i) override {
      if (i == 1) q->push_blocking(encode_dc_status_frame(false, why));
      if (i >= 2) co_return std::nullopt;
      co_return std::span<const std::uint8_t>(f);
    }
  };
  auto src = std::make_shared<Gated>();
  src->q = inbound.get();
  src->why = refusal;
  auto mid_body = start(lane->upload_stream({}, kFile, "tok", kAt, 200, src));
  answer(status(true));  // a stale answer, taken for the begin's
  step(500);
  ASSERT_TRUE(*mid_body);
  EXPECT_EQ(mid_body->value().error(), DataPlaneError::non_boundary_offset(kAt));
  answer(status(false, refusal));  // its stream-end's, come late

  auto upload = start(lane->upload({}, kFile, "tok", kAt, Bytes(8, 1)));
  answer(status(false, refusal));
  ASSERT_TRUE(*upload);
  EXPECT_EQ(upload->value().error(), DataPlaneError::non_boundary_offset(kAt));
}

// A stream given up on (a user's pause, a refusal mid-body, a begin nobody
// answered in time) still has answers on their way behind the bytes the
// channel held; on a slow path they come after the owed window. The next
// stream takes them as what they are, not as its own begin's answer.
TEST_F(Sender, AnswersOwedByAStreamGivenUpOnAreNotTakenForTheNextStreams) {
  struct Source final : ports::BodySource {
    Bytes f = Bytes(100, 7);
    InboundQueue* q = nullptr;
    bool refuse_at_second = false;  // else the user pauses there
    asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(std::uint64_t i) override {
      if (i == 1 && refuse_at_second) q->push_blocking(encode_dc_status_frame(false, "ingest-io"));
      if (i == 1 && !refuse_at_second) co_return ports::data_fail(DataPlaneError::transport("send paused by the user"));
      if (i >= 2) co_return std::nullopt;
      co_return std::span<const std::uint8_t>(f);
    }
  };
  const struct {
    const char* name;
    bool refuse_at_second;
    bool begin_answered;
    DataPlaneError first_error;
    std::vector<Bytes> late;  // in the order the receiver wrote them
  } cases[] = {
      {"paused, the stream-end accepted", false, true, DataPlaneError::transport("send paused by the user"),
       {status(true)}},
      {"paused while the receiver refused mid-body", false, true, DataPlaneError::transport("send paused by the user"),
       {status(false, "ingest-io"), status(false, "ingest-io")}},
      {"paused, the stream-end refused a cut frame", false, true, DataPlaneError::transport("send paused by the user"),
       {status(false, "truncated-frame-body")}},
      {"refused mid-body", true, true, DataPlaneError::http(500, "ingest-io"), {status(false, "ingest-io")}},
      {"the begin unanswered in time", false, false, DataPlaneError::transport("webrtc stream arm timed out"),
       {status(false, "non-boundary-offset 0"), status(false, "no-stream-in-flight")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<Source>();
    src->q = inbound.get();
    src->refuse_at_second = c.refuse_at_second;
    auto first = start(lane->upload_stream({}, kFile, "tok", 0, 200, src));
    if (c.begin_answered) {
      answer(status(true));
    } else {
      step(1'000);
    }
    step(500);  // the owed window passes before anything more comes
    ASSERT_TRUE(*first);
    EXPECT_EQ(first->value().error(), c.first_error);

    channel->sent.clear();
    auto next = stream({Bytes(100, 7)}, 100);
    for (const Bytes& late : c.late) answer(late);
    answer(status(true));  // the begin's own answer
    answer(status(true));  // its stream-end's
    ASSERT_TRUE(*next);
    ASSERT_TRUE(**next) << ports::debug_data_plane_error(next->value().error());
    EXPECT_TRUE(***next);
    EXPECT_EQ(kinds(), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(inbound->try_pop(), std::nullopt);
  }
}

TEST_F(Sender, AStreamEndNobodyAnswersIsUnconfirmedNotDelivered) {
  qv::testing::LogCapture logs;
  auto r = stream({Bytes(100, 7)}, 100);
  answer(status(true));
  step(999);
  EXPECT_FALSE(*r);
  step(1);
  ASSERT_TRUE(*r);
  ASSERT_TRUE(**r);
  EXPECT_FALSE(***r);  // false: the file verdict decides
  bool labelled = false;
  for (const auto& e : logs.events()) {
    if (e.message == "webrtc stream: stream-end ack") labelled = e.fields.starts_with(" ack=timed-out-taken-as-delivered");
  }
  EXPECT_TRUE(labelled);
}

TEST_F(Sender, ABeginAnswerThatTimesOutIsTerminalAndTheLateAnswerDrained) {
  auto r = stream({Bytes(100, 7)}, 100);
  step(1'000);
  EXPECT_EQ(kinds(), (std::vector<int>{5, 7}));
  answer(status(true));  // the late begin answer
  answer(status(false, "no-stream-in-flight"));
  step(500);
  ASSERT_TRUE(*r);
  EXPECT_EQ(r->value().error(), DataPlaneError::transport("webrtc stream arm timed out"));
  EXPECT_EQ(inbound->try_pop(), std::nullopt);
}

TEST_F(Sender, TheWatchdogProbesEveryFiveSecondsAndGivesUpAfterTwentyOfSilence) {
  auto r = start(lane->webrtc_request(std::vector<Bytes>{encode_dc_frame(DcKind::Prepare, {})}, std::chrono::minutes(2), true));
  step(4'999);
  EXPECT_EQ(kinds(), (std::vector<int>{1}));
  step(1);
  EXPECT_EQ(kinds(), (std::vector<int>{1, 8}));
  step(5'000);
  EXPECT_EQ(kinds(), (std::vector<int>{1, 8, 8}));
  // Sent data stops leaving the channel: the silence bound runs from here.
  channel->held_back = true;
  step(5'000);  // a probe goes into the held-back buffer
  EXPECT_EQ(channel->buffered, 1u);
  for (int i = 0; i < 500 && !*r; ++i) step(50);
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  EXPECT_EQ(r->value().error().text,
            "data path went silent: the request not acknowledged in 20s on a connected path");
}

}  // namespace sender_test
}  // namespace qv::transports::webrtc
