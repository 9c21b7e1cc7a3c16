#include "core/services/nearby/webrtc/webrtc_migration.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/services/nearby/webrtc/scripted_webrtc_answers_internal.h"
#include "core/wires/control/session_setup_messages.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::nearby {
namespace {

using testing_support::ScriptedWebrtcAnswers;

struct MigrationRig {
  qv::testing::SteppedClock clock;
  boost::asio::io_context ctx;
  transfer::SessionIdBytes sid{};
  std::shared_ptr<ScriptedWebrtcAnswers> transports = std::make_shared<ScriptedWebrtcAnswers>();
  std::shared_ptr<qv::testing::FakeControlTransport> line = std::make_shared<qv::testing::FakeControlTransport>();
  std::shared_ptr<std::atomic<bool>> user_cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> released;
  std::unique_ptr<WebrtcMigrationHandler> handler;

  MigrationRig() {
    sid.fill(4);
    WebrtcReofferContext c;
    c.transports = transports;
    c.clock = &clock;
    handler = std::make_unique<WebrtcMigrationHandler>(std::move(c), sid,
                                                       [this](const std::string& id) { released.push_back(id); });
  }
  std::string sid_text() const { return crypto::hex_lower(sid); }
  std::optional<std::optional<WebrtcCapturedCancel>> migrate(std::string sdp) {
    wires::WebrtcOffer offer{sid_text(), std::move(sdp)};
    return qv::testing::run_awaitable_stepping(ctx, clock, handler->answer_midsession_offer(offer, line, user_cancel));
  }
};

// The sender's offers that move a running LAN receive onto a data channel:
// each is answered on the session's line after the channel before it is
// closed, a cancel of either side during the answer is what comes back, and
// the session's direct Wi-Fi group is let go.
TEST(WebrtcMigration, EachMidSessionOfferIsAnsweredAfterTheChannelBeforeItCloses) {
  struct Case {
    const char* name;
    int offers;
    bool user_cancels = false;    // during the first answer, which reads on
    bool peer_cancels = false;    // a "cancel" of the session on the line, read by the answer
    bool cancel_returned;
    std::vector<int> closes_at_answer;
    int closes;
  };
  const std::vector<Case> cases = {
      {"no channel before: answered at once", 1, false, false, false, {0}, 0},
      {"a user cancel stops the answer within one poll", 1, true, false, false, {0}, 0},
      {"a cancel on the line comes back though the answer opened its channel", 1, false, true, true, {0}, 0},
      {"two migrations one after the other: the second closes the first's channel", 2, false, false, false, {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationRig rig;
    qv::testing::LogCapture logs;
    std::uint64_t cancelled_at = 0;
    if (c.user_cancels) {
      rig.transports->read_on_from = 1;
      rig.transports->on_answer = [&](int) {
        rig.user_cancel->store(true);
        cancelled_at = rig.clock.mono_ms();
      };
    }
    if (c.peer_cancels) {
      rig.transports->read_extra = 1;
      rig.line->push(wires::ControlMessage(wires::Cancel{rig.sid_text(), std::nullopt}));
    }
    std::optional<WebrtcCapturedCancel> last;
    for (int i = 0; i < c.offers; ++i) {
      auto r = rig.migrate("v=0 offer " + std::to_string(i));
      ASSERT_TRUE(r);
      last = *r;
    }
    if (c.user_cancels) EXPECT_LE(rig.clock.mono_ms() - cancelled_at, 50u);
    EXPECT_EQ(last.has_value(), c.cancel_returned);
    if (last) EXPECT_EQ(last->session_id, rig.sid_text());
    EXPECT_EQ(rig.transports->answers, c.offers);
    EXPECT_EQ(rig.transports->closes_at_answer, c.closes_at_answer);
    EXPECT_EQ(rig.transports->closes, c.closes);
    ASSERT_EQ(rig.transports->first_read.size(), static_cast<std::size_t>(c.offers));
    EXPECT_TRUE(std::holds_alternative<wires::WebrtcOffer>(*rig.transports->first_read[0]));
    EXPECT_EQ(rig.released, std::vector<std::string>(static_cast<std::size_t>(c.offers), rig.sid_text()));
    EXPECT_EQ(logs.count("answering mid-session webrtc offer (LAN→WebRTC migration)"), static_cast<std::size_t>(c.offers));
    std::size_t without_channel = 0;
    for (const auto& e : logs.events()) {
      without_channel += e.message == "answering the sender's mid-session webrtc re-offer" &&
                         e.fields.find("had_channel=false") != std::string::npos;
    }
    EXPECT_EQ(without_channel, 1u);
  }
}

// The LAN data server's tables as the migrated channel reaches them.
struct RecordingTables final : ports::UploadTables {
  std::vector<std::string> calls;
  Result<std::string> prepare_file(const transfer::SessionIdBytes& s, const crypto::ByteArray<32>&,
                                   const transfer::FileMeta& f) override {
    calls.push_back("prepare " + crypto::hex_lower(s).substr(0, 4) + " " + f.file_name);
    return std::string("lan-token");
  }
  std::expected<void, std::string> upload_frames(const transfer::SessionIdBytes& s, const transfer::FileId&,
                                                 std::string_view token, std::uint64_t offset,
                                                 crypto::ByteView body) override {
    calls.push_back("frames " + crypto::hex_lower(s).substr(0, 4) + " " + std::string(token) + " " +
                    std::to_string(offset) + " " + std::to_string(body.size()));
    return {};
  }
  std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes&,
                                                              const transfer::FileId&) const override {
    return std::nullopt;
  }
  std::expected<std::filesystem::path, std::string> finalize_file(const transfer::SessionIdBytes&,
                                                                  const transfer::FileId&) override {
    return std::unexpected(std::string("unused"));
  }
  std::expected<std::uint32_t, std::string> begin_stream(const transfer::SessionIdBytes& s, const transfer::FileId&,
                                                         std::string_view token, std::uint64_t offset) override {
    calls.push_back("stream " + crypto::hex_lower(s).substr(0, 4) + " " + std::string(token) + " " +
                    std::to_string(offset));
    return 4'194'304u;
  }
  void end_stream(const transfer::SessionIdBytes& s, const transfer::FileId&) override {
    calls.push_back("end stream " + crypto::hex_lower(s).substr(0, 4));
  }
  void end_streams(const transfer::SessionIdBytes& s) override {
    calls.push_back("end streams " + crypto::hex_lower(s).substr(0, 4));
  }
};

// The channel of a migrated LAN receive answers with a handler over the
// data server's own session: the LAN's tokens open its streams and its
// blocks land in the files the LAN prepared.
TEST(WebrtcMigration, TheMigratedChannelsBlocksGoToTheLanSessionsFiles) {
  MigrationRig rig;
  auto tables = std::make_shared<RecordingTables>();
  auto answer = lan_webrtc_migration(rig.transports, tables, rig.sid, nullptr, {});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(lan_webrtc_migration(rig.transports, nullptr, rig.sid, nullptr, {}));
  auto r = qv::testing::run_awaitable_stepping(
      rig.ctx, rig.clock, answer(wires::WebrtcOffer{rig.sid_text(), "v=0"}, rig.line, rig.user_cancel));
  ASSERT_TRUE(r);
  ASSERT_TRUE(rig.transports->handler);
  auto& h = *rig.transports->handler;
  ports::FileId file{};
  file.fill(6);
  const crypto::Bytes frame(30, 1);
  auto begun = qv::testing::run_awaitable_stepping(rig.ctx, rig.clock, h.begin_stream(file, "lan-token", 0));
  ASSERT_TRUE(begun && *begun);
  EXPECT_EQ(**begun, 4'194'304u);
  auto ingested = qv::testing::run_awaitable_stepping(rig.ctx, rig.clock, h.ingest(file, "lan-token", 0, frame));
  ASSERT_TRUE(ingested && *ingested);
  h.stream_release(file);
  // The LAN's own streams of the session were ended before the answer: the
  // sender left them, and their claims would refuse the channel's stream.
  // The channel's own stream lets the file go when it ends.
  EXPECT_EQ(tables->calls, (std::vector<std::string>{"end streams 0404", "stream 0404 lan-token 0",
                                                     "frames 0404 lan-token 0 30", "end stream 0404"}));
}

}  // namespace
}  // namespace qv::nearby
