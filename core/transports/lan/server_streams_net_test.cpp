// Upload streams: resuming at the committed offset, one stream per file, the first bad frame.
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/transports/lan/server_net_test_support_internal.h"
#include "testing/tcp_relay.h"

namespace qv::lan {
namespace detail_server_streams_net_test {

using server_net_test::SnServer;
using server_net_test::SnFile;
using server_net_test::sn_str;
using qv::testing::eventually;
using server_net_test::sn_read;
using server_net_test::sn_upload_target;

// Prepares the one file on `conn`: its upload token, or "" when refused.
std::string prepared_token(qv::testing::TlsTestConn& conn, SnServer& srv, const SnFile& file) {
  if (!conn.send_request("POST", "/api/localsend/v2/prepare-upload",
                         qv::testing::prepare_body_json(srv.sid_hex, srv.eph, {file.meta}))) {
    return "";
  }
  auto r = conn.read_reply();
  if (!r || r->status != 200) return "";
  return nlohmann::json::parse(r->body)["tokens"][file.id()];
}

// The blocks a stream holds in flight come out of the budget of held bodies
// (four frames for a stream of two blocks or more, one below that): a stream
// that needs more than is left is answered busy and commits nothing.
TEST(DataServerNet, AStreamsBlocksInFlightComeOutOfTheBodyBudget) {
  struct Case {
    const char* name;
    std::string content;  // in blocks of 4 bytes: frames of 24
    std::uint64_t budget;
    int status;
  };
  const std::vector<Case> cases = {
      {"four frames in flight, past the budget", "0123456789abcdefghijklmnopqrstuv", 95, 503},
      {"four frames in flight, within it", "0123456789abcdefghijklmnopqrstuv", 96, 200},
      {"one frame, within it", "0123", 24, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPlaneBounds bounds;
    bounds.body_budget = c.budget;
    SnServer srv(bounds);
    srv.register_receive();
    SnFile file(srv.dir, c.content, 4);
    auto conn = srv.conn();
    ASSERT_TRUE(conn);
    const std::string token = prepared_token(*conn, srv, file);
    ASSERT_FALSE(token.empty());
    const auto blocks = (c.content.size() + 3) / 4;
    auto frames = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, blocks);
    ASSERT_TRUE(conn->send_request("POST", sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, 0),
                                   sn_str(frames)));
    auto r = conn->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    const auto committed = srv.server().committed_offsets(srv.sid, file.meta.file_id);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->committed_sealed_offset, c.status == 200 ? frames.size() : 0u);
  }
}

// A stream still running when its session ends keeps its hands off the
// partial the end parked: once the next session of the same device resumed
// it and committed more, the old stream's refused frames cut nothing back,
// and the new session ends with the whole file.
TEST(DataServerNet, AStreamOfAnEndedSessionLeavesItsParkedPartialAlone) {
  SnServer srv;
  srv.register_receive();
  srv.server().set_session_owner(srv.sid, "dev");
  SnFile file(srv.dir, "0123456789abcdefghijklmnopqrstuv", 4);  // 8 blocks, frames of 24
  auto old = srv.conn();
  ASSERT_TRUE(old);
  const std::string token = prepared_token(*old, srv, file);
  ASSERT_FALSE(token.empty());
  const auto frames = sn_str(qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, 8));
  ASSERT_TRUE(old->write(fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                                     sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, 0),
                                     frames.size()) +
                         frames.substr(0, 48)));
  ASSERT_TRUE(eventually(
      [&] { return srv.server().committed_offsets(srv.sid, file.meta.file_id)->committed_sealed_offset == 48; }));
  srv.server().end_session_keeping_partials(srv.sid);

  transfer::SessionIdBytes next{};
  next.fill(0xcd);
  srv.server().register_session(next, srv.eph);
  srv.server().set_transfer_key(next, srv.key);
  srv.server().set_event_sink(next, srv.sink);
  srv.server().set_session_owner(next, "dev");
  auto resumed = srv.server().prepare_file(next, srv.eph, file.meta);
  ASSERT_TRUE(resumed) << resumed.error().text;
  ASSERT_EQ(srv.server().committed_offsets(next, file.meta.file_id)->committed_block_index, 2u);
  auto upload = [&](std::uint64_t from, std::uint64_t to) {
    const auto at = srv.server().committed_offsets(next, file.meta.file_id)->committed_sealed_offset;
    return srv.server().upload_frames(next, file.meta.file_id, *resumed, at,
                                      qv::testing::seal_frames(srv.key, next, file.meta, file.content, from, to));
  };
  ASSERT_TRUE(upload(2, 5));

  // The old stream's next frames are refused; its end cuts nothing.
  ASSERT_TRUE(old->write(frames.substr(48)));
  auto refused = old->read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto done = upload(5, 8);
  EXPECT_TRUE(done) << done.error();
}

TEST(DataServerNet, HalfUploadHalfStreamEndsIdentical) {
  SnServer srv;
  srv.register_receive();
  SnFile file(srv.dir, "0123456789abcdefghijklmnopqrstuv", 4);  // 8 blocks
  auto c = srv.conn();
  ASSERT_TRUE(c);
  auto body = qv::testing::prepare_body_json(srv.sid_hex, srv.eph, {file.meta});
  ASSERT_TRUE(c->send_request("POST", "/api/localsend/v2/prepare-upload", body));
  auto r = c->read_reply();
  ASSERT_TRUE(r && r->status == 200);
  const std::string token = nlohmann::json::parse(r->body)["tokens"][file.id()];
  // A second prepare of the same file issues nothing new.
  ASSERT_TRUE(c->send_request("POST", "/api/localsend/v2/prepare-upload", body));
  auto again = c->read_reply();
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("\"tokens\":{}"), std::string::npos) << again->body;

  auto first = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, 4);
  ASSERT_TRUE(c->send_request("POST", sn_upload_target("upload", srv.sid_hex, file.id(), token, 0), sn_str(first)));
  ASSERT_EQ(c->read_reply()->status, 200);

  // A stream cut in the middle of a frame gets no reply.
  auto rest = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 4, 8);
  {
    auto cut = srv.conn();
    ASSERT_TRUE(cut);
    std::string head = fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                                   sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, first.size()),
                                   rest.size());
    ASSERT_TRUE(cut->write(head + sn_str(rest).substr(0, 24 + 10)));
    // The stream is under way once its first frame is committed.
    ASSERT_TRUE(eventually([&] {
      return srv.server().committed_offsets(srv.sid, file.meta.file_id)->committed_sealed_offset == first.size() + 24;
    }));
    // A parallel stream of the same file is refused while the first runs;
    // its sender reads the refusal after writing a body larger than the
    // sockets hold, which the receiver reads out instead of resetting.
    auto parallel = srv.conn();
    const std::string unread_body(16u << 20, '\0');
    ASSERT_TRUE(parallel->send_request("POST", sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, 0),
                                       unread_body));
    auto p = parallel->read_reply();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 409);
    EXPECT_EQ(p->body, "{\"error\":\"stream-in-flight\"}");
  }  // the cut client goes away
  const auto committed = srv.server().committed_offsets(srv.sid, file.meta.file_id)->committed_sealed_offset;
  EXPECT_EQ(committed, first.size() + 24);

  // The next stream is admitted at the committed offset once the cut one has
  // let go of the file; ending before the last block answers 200 and keeps
  // the connection.
  auto mid = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 5, 7);
  std::unique_ptr<qv::testing::TlsTestConn> s;
  std::optional<qv::testing::HttpReply> m;
  ASSERT_TRUE(eventually([&] {
    s = srv.conn();
    if (!s || !s->send_request("POST", sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, committed),
                               sn_str(mid))) {
      return false;
    }
    m = s->read_reply();
    return m && m->status != 409;
  }));
  EXPECT_EQ(m->status, 200);
  auto last = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 7, 8);
  ASSERT_TRUE(s->send_request("POST", sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, committed + 48),
                              sn_str(last)));
  auto l = s->read_reply();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 200);
  auto path = srv.server().scratch_dir() / fmt::format("{}.{}.part", srv.sid_hex, file.id());
  EXPECT_EQ(sn_read(path), file.content);
  // Prepared, one Progress per block, Completed (once the file is synced,
  // after the answer).
  std::vector<int> want = {0};
  for (int i = 0; i < 8; ++i) want.push_back(1);
  want.push_back(2);
  EXPECT_TRUE(qv::testing::eventually([&] { return srv.sink->tags() == want; }));
  EXPECT_EQ(srv.sink->tags(), want);
}

// A stream whose frames are opened on several cores still ends at the first
// bad frame: a block sealed under the wrong index (or a flipped bit) at block
// 3 is refused with its verification failure, blocks 0 to 2 stay committed and
// written, and nothing after it is.
TEST(DataServerNet, AStreamEndsAtItsFirstBadFrameWithTheBlocksBeforeItCommitted) {
  struct Case {
    const char* name;
    bool flip_bit;  // else block 4's frame stands where block 3's belongs
    const char* failure;
  };
  const Case cases[] = {{"flipped bit", true, "AEAD tag verification failed"},
                        {"frame of another block", false, "AEAD tag verification failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnServer srv;
    srv.register_receive();
    SnFile file(srv.dir, "0123456789abcdefghijklmnopqrstuv", 4);  // 8 blocks
    auto conn = srv.conn();
    ASSERT_TRUE(conn);
    const std::string token = prepared_token(*conn, srv, file);
    ASSERT_FALSE(token.empty());
    constexpr std::size_t kFrame = 4 + 20;
    auto body = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, 8);
    if (c.flip_bit) {
      body[3 * kFrame + 9] ^= 0x10;
    } else {
      auto fourth = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 4, 5);
      std::copy(fourth.begin(), fourth.end(), body.begin() + 3 * kFrame);
    }
    ASSERT_TRUE(conn->send_request("POST", sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, 0),
                                   sn_str(body)));
    auto reply = conn->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "{\"error\":\"verification-failed\"}");
    const auto committed = srv.server().committed_offsets(srv.sid, file.meta.file_id);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->committed_block_index, 3u);
    EXPECT_EQ(committed->committed_sealed_offset, 3 * kFrame);
    auto path = srv.server().scratch_dir() / fmt::format("{}.{}.part", srv.sid_hex, file.id());
    EXPECT_EQ(sn_read(path), file.content.substr(0, 12));
    // Prepared, three blocks, then the failure.
    EXPECT_EQ(srv.sink->tags(), (std::vector<int>{0, 1, 1, 1, 3})) << c.failure;
  }
}

// The session's loss watcher hears of a stream that ended on its carrier at
// once, with the sender's address: a reset, or no bytes within the piece
// bound. A stream its sender closed says nothing, nor does a silent one the
// server ends because its session moved to another carrier, or because its
// sender began the file's next stream on a fresh connection: that one lets
// its file go at once, not at the piece bound, and keeps what it committed.
TEST(DataServerNet, AStreamThatEndsOnItsCarrierIsToldToTheSessionsLossWatcher) {
  enum class End { Reset, Silent, SenderClosed, SessionMoved, NextStreamOfItsFile };
  struct Case {
    const char* name;
    End end;
    std::optional<ports::LanDataLoss> told;
  };
  const Case cases[] = {{"reset", End::Reset, ports::LanDataLoss::Broke},
                        {"silent", End::Silent, ports::LanDataLoss::Stalled},
                        {"closed by its sender", End::SenderClosed, std::nullopt},
                        {"silent, its session moved to another carrier", End::SessionMoved, std::nullopt},
                        {"silent, its file's next stream begun elsewhere", End::NextStreamOfItsFile, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;  // outlives the server that calls the watcher
    std::vector<std::pair<ports::LanDataLoss, std::string>> told;
    SnServer srv;
    srv.register_receive();
    srv.server().set_data_path_loss_watcher(srv.sid, [&](ports::LanDataLoss how, const boost::asio::ip::address& from,
                                                         std::chrono::steady_clock::time_point) {
      std::lock_guard l(mu);
      told.emplace_back(how, from.to_string());
    });
    const auto heard = [&] {
      std::lock_guard l(mu);
      return told;
    };
    auto relay = qv::testing::TcpRelay::start({"127.0.0.1", srv.port()});
    ASSERT_TRUE(relay) << relay.error();
    SnFile file(srv.dir, "0123456789abcdefghijklmnopqrstuv", 4);  // 8 blocks
    auto conn = qv::testing::TlsTestConn::open("127.0.0.1", (*relay)->port());
    ASSERT_TRUE(conn);
    const std::string token = prepared_token(*conn, srv, file);
    ASSERT_FALSE(token.empty());
    auto body = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, 8);
    const std::string head = fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                                         sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, 0),
                                         body.size());
    ASSERT_TRUE(conn->write(head + sn_str(body).substr(0, 24 + 10)));
    ASSERT_TRUE(eventually([&] {
      auto at = srv.server().committed_offsets(srv.sid, file.meta.file_id);
      return at && at->committed_sealed_offset == 24;
    }));
    switch (c.end) {
      case End::Reset:
        (*relay)->reset_connections();
        break;
      case End::Silent:
        (*relay)->drop_bytes(true);
        ASSERT_TRUE(conn->write(sn_str(body).substr(24 + 10, 10)));
        break;
      case End::SenderClosed:
        conn.reset();
        break;
      case End::SessionMoved:
        (*relay)->drop_bytes(true);
        srv.server().end_streams(srv.sid);
        break;
      case End::NextStreamOfItsFile:
        (*relay)->drop_bytes(true);
        break;
    }
    // A stream that ends on its carrier does so before a next stream comes
    // (which would end it first): the silent one by the piece bound alone.
    if (c.told) {
      ASSERT_TRUE(eventually([&] {
        if (c.end == End::Silent) srv.clock.advance(5'000);
        return !heard().empty();
      }));
    }
    // The file is let go of however the stream ended, on the server's clock
    // as it stands: a stream refused while the first holds the file ends that
    // first one, so a try after it is admitted.
    ASSERT_TRUE(eventually([&] {
      auto again = srv.conn();
      if (!again || !again->send_request("POST",
                                         sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, 24), "")) {
        return false;
      }
      auto reply = again->read_reply();
      return reply && reply->status != 409;
    }));
    if (!c.told) {
      EXPECT_TRUE(heard().empty());
      const auto kept = srv.server().committed_offsets(srv.sid, file.meta.file_id);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->committed_sealed_offset, 24u);
      continue;
    }
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0].first, *c.told);
    EXPECT_EQ(heard()[0].second, "127.0.0.1");
  }
}

}  // namespace detail_server_streams_net_test
}  // namespace qv::lan
