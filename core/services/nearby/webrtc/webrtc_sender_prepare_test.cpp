#include "core/services/nearby/webrtc/webrtc_sender_prepare.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/transports/lan/localsend/prepare_request_internal.h"
#include "core/transports/webrtc/dc_frame.h"
#include "testing/run_awaitable.h"

namespace qv::nearby {
namespace {

namespace asio = boost::asio;
namespace dc = transports::webrtc;

// A lane whose one answer is scripted; it keeps the frames it was asked to send.
struct ScriptedPrepareLane final : transports::WebrtcLane {
  Result<crypto::Bytes> answer = crypto::Bytes{};
  std::vector<crypto::Bytes> sent;
  asio::awaitable<Result<crypto::Bytes>> webrtc_request(std::vector<crypto::Bytes> frames, std::chrono::milliseconds,
                                                        bool) override {
    for (auto& f : frames) sent.push_back(std::move(f));
    co_return answer;
  }
  std::chrono::milliseconds prepare_timeout() const override { return std::chrono::milliseconds(120'000); }
  asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> prepare_upload(ports::SessionId,
                                                                               ports::SessionPubKey,
                                                                               std::vector<transfer::FileMeta>) override {
    co_return std::unexpected(ports::DataPlaneError::transport("unused"));
  }
  asio::awaitable<ports::DataResult<bool>> upload(ports::SessionId, ports::FileId, std::string, std::uint64_t,
                                                  crypto::Bytes) override {
    co_return false;
  }
  asio::awaitable<ports::DataResult<bool>> upload_stream(ports::SessionId, ports::FileId, std::string, std::uint64_t,
                                                         std::uint64_t, std::shared_ptr<ports::BodySource>) override {
    co_return false;
  }
  bool can_stream() const override { return true; }
  std::string_view lane() const override { return ports::kLaneServerP2p; }
  asio::awaitable<void> close() override { co_return; }
};

crypto::Bytes answer_frame(std::string_view json) {
  return dc::encode_dc_frame(dc::DcKind::PrepareAnswer,
                             crypto::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

transfer::FileMeta one_file(std::string name) {
  transfer::FileMeta m;
  m.file_name = std::move(name);
  m.size = 1;
  m.block_hashes.resize(1);
  m.file_id.fill(7);
  return m;
}

struct PrepareRig {
  asio::io_context ctx;
  ScriptedPrepareLane lane;
  ports::SessionId sid{};
  ports::SessionPubKey pub{};
  PrepareRig() { sid.fill(0xab); }
  ports::DataResult<ports::PrepareUploadReply> run(std::vector<transfer::FileMeta> files) {
    return *qv::testing::run_awaitable(ctx, webrtc_sender_prepare(lane, sid, pub, std::move(files)));
  }
};

TEST(WebrtcSenderPrepare, TurnsTheReceiversAnswerIntoTokensOrWordsForTheUser) {
  const std::string other_sid(32, 'c');
  struct Case {
    const char* name;
    Result<crypto::Bytes> answer;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"request failed", std::unexpected(QvError(ErrorKind::Transport, "webrtc response timed out")),
       "webrtc response timed out"},
      {"empty answer", crypto::Bytes{}, "empty webrtc response"},
      {"a status frame", dc::encode_dc_status_frame(true, ""), "unexpected webrtc response to prepare"},
      {"not json", answer_frame("nope"), "decode prepare resp: "},
      {"engine refusal", dc::encode_prepare_refusal("InvalidArgument(\"engine\")"), "peer could not save: engine"},
      {"declined", dc::encode_prepare_refusal("nearby session rejected by receiver"), "the transfer was declined: Peer"},
      {"larger than consented", dc::encode_prepare_refusal("nearby session rejected by receiver: larger than consented"),
       "prepare rejected: nearby session rejected by receiver: larger than consented"},
      {"a prepare limit", dc::encode_prepare_refusal("prepare: too many offered files"),
       "prepare rejected: prepare: too many offered files"},
      {"accepted", answer_frame(R"({"ok":true,"session_id":")" + other_sid + R"(","tokens":{"f":"t"},"upload_stream":true})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareRig rig;
    rig.lane.answer = c.answer;
    auto r = rig.run({one_file("a")});
    ASSERT_EQ(rig.lane.sent.size(), 1u);
    EXPECT_EQ(rig.lane.sent[0][0], static_cast<std::uint8_t>(dc::DcKind::Prepare));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(crypto::hex_lower(r->session_id), other_sid);
      EXPECT_EQ(r->tokens.at("f"), "t");
      EXPECT_TRUE(r->upload_stream);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ports::DataPlaneError::Kind::Transport);
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
  }
}

TEST(WebrtcSenderPrepare, AnAnswerWithAnUndecodableSessionIdKeepsTheSendersOwn) {
  for (const char* sid : {"zz", "", "abababababababababababababababab0"}) {
    PrepareRig rig;
    rig.lane.answer = answer_frame(std::string(R"({"ok":true,"session_id":")") + sid + R"("})");
    auto r = rig.run({one_file("a")});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->session_id, rig.sid) << sid;
    EXPECT_TRUE(r->tokens.empty());
  }
}

// A body that fits one message is one prepare frame; a longer one goes in
// pieces of 65,533 bytes whose last says so; one above the prepare limit is
// never sent.
TEST(WebrtcSenderPrepare, ABodyOf65534BytesIsOneFrameAndALongerOneGoesInPieces) {
  PrepareRig rig;
  // Files of 255-byte names while they fit, then the last name lengthened
  // to hit the length exactly.
  auto body_len = [&](const std::vector<transfer::FileMeta>& files) {
    return lan::encode_prepare_upload_body(rig.sid, rig.pub, files)->size();
  };
  for (const std::size_t target : {65'534u, 65'535u, 200'000u}) {
    SCOPED_TRACE(target);
    std::vector<transfer::FileMeta> files;
    for (;;) {
      files.push_back(one_file(std::string(255, 'n')));
      if (body_len(files) > target) {
        files.pop_back();
        break;
      }
    }
    files.back().file_name.append(target - body_len(files), 'm');
    ASSERT_EQ(body_len(files), target);
    const std::string body = *lan::encode_prepare_upload_body(rig.sid, rig.pub, files);
    rig.lane.sent.clear();
    rig.lane.answer = answer_frame(R"({"ok":true})");
    auto r = rig.run(files);
    EXPECT_TRUE(r) << r.error().text;
    if (target == 65'534u) {
      ASSERT_EQ(rig.lane.sent.size(), 1u);
      EXPECT_EQ(rig.lane.sent[0][0], static_cast<std::uint8_t>(dc::DcKind::Prepare));
      EXPECT_EQ(rig.lane.sent[0].size(), target + 1);
      continue;
    }
    ASSERT_EQ(rig.lane.sent.size(), (target + dc::kDcPreparePiece - 1) / dc::kDcPreparePiece);
    std::string joined;
    for (std::size_t i = 0; i < rig.lane.sent.size(); ++i) {
      const crypto::Bytes& m = rig.lane.sent[i];
      ASSERT_LE(m.size(), dc::kDcMessageLimit);
      EXPECT_EQ(m[0], static_cast<std::uint8_t>(dc::DcKind::PreparePart));
      EXPECT_EQ(m[1], i + 1 < rig.lane.sent.size() ? 1 : 0) << i;
      joined.append(m.begin() + 2, m.end());
    }
    EXPECT_EQ(joined, body);
  }
  EXPECT_EQ(webrtc_prepare_body_too_large(dc::kDcPrepareLimit), std::nullopt);
  const auto over = webrtc_prepare_body_too_large(dc::kDcPrepareLimit + 1);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->text, "prepare body is 67108865 bytes, above the 67108864 byte prepare limit");
}

}  // namespace
}  // namespace qv::nearby
