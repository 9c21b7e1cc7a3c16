#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/transports/lan/lan_data_server.h"
#include "testing/lan_test_client.h"
#include "testing/stepped_clock.h"
#include "testing/netns_pair.h"
#include "testing/temp_dir.h"

namespace qv::lan {
namespace {

using std::chrono::milliseconds;

// Records every event a session's sink gets, and can refuse prepares.
class SnRecordingSink : public ports::UploadSink {
 public:
  void on_event(const ports::UploadEvent& e) override {
    std::lock_guard lock(mutex_);
    tags_.push_back(static_cast<int>(e.index()));
    if (auto* f = std::get_if<ports::UploadFailed>(&e)) failures_.push_back(f->message);
  }
  Status admit_prepare(const std::vector<transfer::FileMeta>&) override {
    if (refuse_) return fail(ErrorKind::Io, "could-not-write-download");
    return {};
  }
  std::vector<int> tags() {
    std::lock_guard lock(mutex_);
    return tags_;
  }
  bool refuse_ = false;

 private:
  std::mutex mutex_;
  std::vector<int> tags_;
  std::vector<std::string> failures_;
};

// Polls `done` until it holds, for events that leave no other trace (a
// listener coming back, a connection slot let go); false after a long guard.
template <class F>
bool sn_eventually(F done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// Bounds that all differ, and a sweeper that never wakes, so a test that waits
// for the sleeper of one step's deadline finds that step's and no other's.
DataPlaneBounds sn_distinct_bounds() {
  DataPlaneBounds b;
  b.tls_handshake = milliseconds(7'000);
  b.first_head = milliseconds(10'000);
  b.busy_reply = milliseconds(11'000);
  b.body_read = milliseconds(50'000);
  b.mid_head = milliseconds(60'000);
  b.write_chunk = milliseconds(61'000);
  b.shutdown = milliseconds(62'000);
  b.stream_piece = milliseconds(63'000);
  b.body_whole = milliseconds(80'000);
  b.idle_head = milliseconds(300'000);
  b.sweep_interval = std::chrono::hours(24 * 365);
  return b;
}

std::uint64_t sn_ms(milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

struct SnServer {
  qv::testing::TempDir dir;
  qv::testing::SteppedClock clock;
  identity::TlsIdentity id = identity::generate_self_signed_cert();
  DataServerStart started;
  crypto::ByteArray<32> key{};
  crypto::ByteArray<32> eph{};
  transfer::SessionIdBytes sid{};
  std::string sid_hex;
  std::shared_ptr<SnRecordingSink> sink = std::make_shared<SnRecordingSink>();

  explicit SnServer(DataPlaneBounds bounds = {}) {
    key.fill(9);
    eph.fill(5);
    sid.fill(0xab);
    sid_hex = crypto::hex_lower(sid);
    DataServerOptions o;
    o.bounds = bounds;
    o.clock = &clock;
    o.temp_root = dir.path();
    auto s = start_dataplane_server("127.0.0.1", 0, id.cert_der, id.key_der.clone(), crypto::ByteArray<32>{}, o);
    EXPECT_TRUE(s) << s.error().text;
    started = std::move(*s);
  }
  LanDataServer& server() { return *started.server; }
  std::uint16_t port() const { return started.bound.port; }
  std::unique_ptr<qv::testing::TlsTestConn> conn() { return qv::testing::TlsTestConn::open("127.0.0.1", port()); }
  void register_receive() {
    server().register_session(sid, eph);
    server().set_transfer_key(sid, key);
    server().set_event_sink(sid, sink);
  }
};

struct SnFile {
  std::string content;
  transfer::FileMeta meta;
  SnFile(const qv::testing::TempDir& dir, std::string c, std::uint32_t block) : content(std::move(c)) {
    std::ofstream(dir / "src.bin", std::ios::binary) << content;
    meta = *transfer::file_meta_of(dir / "src.bin", block);
  }
  std::string id() const { return crypto::hex_lower(meta.file_id); }
};

std::string sn_str(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string sn_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sn_upload_target(const std::string& route, const std::string& sid, const std::string& fid,
                             const std::string& token, std::uint64_t offset) {
  return fmt::format("/api/localsend/v2/{}?sessionId={}&fileId={}&token={}&offset={}", route, sid, fid, token, offset);
}

TEST(DataServerNet, InfoIsDisabledForEveryMethod) {
  SnServer srv;
  auto c = srv.conn();
  ASSERT_TRUE(c);
  for (std::string_view method : {"GET", "POST", "PUT"}) {
    ASSERT_TRUE(c->send_request(method, "/api/localsend/v2/info?fingerprint=x", ""));
    auto r = c->read_reply();
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->head + r->body,
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 25\r\nContent-Type: application/json\r\nConnection: "
              "keep-alive\r\n\r\n{\"error\":\"info-disabled\"}");
  }
}

TEST(DataServerNet, PrepareAndUploadCodes) {
  SnServer srv;
  srv.register_receive();
  SnFile file(srv.dir, "abcdefghij", 4);
  auto good = qv::testing::prepare_body_json(srv.sid_hex, srv.eph, {file.meta});
  auto with = [&](auto edit) {
    auto j = nlohmann::json::parse(good);
    edit(j);
    return j.dump();
  };
  crypto::ByteArray<32> other_eph{};
  other_eph.fill(6);
  transfer::SessionIdBytes stranger{};
  stranger.fill(0x11);
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string error;
  } prepares[] = {
      {"not json", "POST", "/api/localsend/v2/prepare-upload", "{", 400, "bad-body"},
      {"bad session id", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["session_id"] = "abc"; }), 400, "bad-session-id"},
      {"padded eph", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["session_pub_key"] = j["session_pub_key"].template get<std::string>() + "="; }), 400,
       "bad-eph"},
      {"unregistered session", "POST", "/api/localsend/v2/prepare-upload",
       qv::testing::prepare_body_json(crypto::hex_lower(stranger), srv.eph, {file.meta}), 403, "unknown-session"},
      {"other eph", "POST", "/api/localsend/v2/prepare-upload",
       qv::testing::prepare_body_json(srv.sid_hex, other_eph, {file.meta}), 403, "eph-mismatch"},
      {"long name", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["files"][0]["file_name"] = std::string(256, 'n'); }), 400, "name-too-long"},
      {"bad file id", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["files"][0]["file_id"] = "abc"; }), 400, "bad-file-id"},
      {"bad block hash", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["files"][0]["block_hashes"][1] = "zz"; }), 400, "bad-block-hash"},
      {"bad merkle", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["files"][0]["merkle_root"] = "00"; }), 400, "bad-merkle"},
      {"merkle mismatch", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["files"][0]["merkle_root"] = std::string(64, '0'); }), 400, "merkle-mismatch"},
      {"block size", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["files"][0]["block_size"] = 4194305; }), 400, "block-size"},
      {"size not the blocks", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["files"][0]["size"] = 1'000'000; }), 400, "bad-size"},
      {"bad sha256", "POST", "/api/localsend/v2/prepare-upload",
       with([](auto& j) { j["files"][0]["sha256"] = "0"; }), 400, "bad-sha256"},
      {"empty hash list", "POST", "/api/localsend/v2/prepare-upload", with([](auto& j) {
         j["files"][0]["block_hashes"] = nlohmann::json::array();
         j["files"][0]["merkle_root"] = std::string(64, '0');
       }),
       400, "engine"},
      {"get prepare", "GET", "/api/localsend/v2/prepare-upload", good, 404, "not-found"},
      {"trailing slash", "POST", "/api/localsend/v2/upload/", "", 404, "not-found"},
      {"localsend register", "POST", "/api/localsend/v2/register", "{}", 404, "not-found"},
  };
  auto c = srv.conn();
  ASSERT_TRUE(c);
  for (const auto& p : prepares) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(c->send_request(p.method, p.target, p.body));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, p.status);
    EXPECT_EQ(r->body, "{\"error\":\"" + p.error + "\"}");
  }
  // A refused prepare leaves nothing on disk and no session.
  EXPECT_TRUE(std::filesystem::is_empty(srv.server().scratch_dir()));
  EXPECT_TRUE(srv.sink->tags().empty());

  ASSERT_TRUE(c->send_request("POST", "/api/localsend/v2/prepare-upload", good));
  auto ok = c->read_reply();
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  auto reply = nlohmann::json::parse(ok->body);
  EXPECT_TRUE(ok->body.starts_with("{\"session_id\":\"" + srv.sid_hex + "\",\"tokens\":{")) << ok->body;
  EXPECT_TRUE(ok->body.ends_with(",\"upload_stream\":true}"));
  const std::string token = reply["tokens"][file.id()];
  ASSERT_EQ(token.size(), 32u);

  auto frames = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, 3);
  auto upper_token = token;
  for (auto& ch : upper_token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upper_sid = srv.sid_hex;
  for (auto& ch : upper_sid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto bad_frame = qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, 1);
  bad_frame.back() ^= 1;
  Case uploads[] = {
      {"missing", "POST", "/api/localsend/v2/upload?sessionId=" + srv.sid_hex, "", 400, "missing-params"},
      {"upper session", "POST", sn_upload_target("upload", upper_sid, file.id(), token, 0), "", 403,
       "unknown-session"},
      {"unknown file", "POST", sn_upload_target("upload", srv.sid_hex, std::string(32, '0'), token, 0), "", 403,
       "unknown-file"},
      {"token case", "POST", sn_upload_target("upload", srv.sid_hex, file.id(), upper_token, 0), "", 403,
       "invalid-token"},
      {"offset 7", "POST", sn_upload_target("upload", srv.sid_hex, file.id(), token, 7), "", 400,
       "non-boundary-offset"},
      {"cut header", "POST", sn_upload_target("upload", srv.sid_hex, file.id(), token, 0), sn_str(frames).substr(0, 24 + 2),
       400, "truncated-frame-header"},
      {"bad frame", "POST", sn_upload_target("upload", srv.sid_hex, file.id(), token, 24), sn_str(bad_frame), 500,
       "verification-failed"},
      {"stream missing", "POST", "/api/localsend/v2/upload-stream?fileId=x", "", 400, "missing-params"},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    auto uc = srv.conn();
    ASSERT_TRUE(uc);
    ASSERT_TRUE(uc->send_request(u.method, u.target, u.body));
    auto r = uc->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, u.status);
    EXPECT_EQ(r->body, "{\"error\":\"" + u.error + "\"}");
  }
  // The cut header committed block 0: the upload resumes at 24.
  EXPECT_EQ(srv.server().committed_offsets(srv.sid, file.meta.file_id)->committed_sealed_offset, 24u);
  ASSERT_TRUE(c->send_request("POST", sn_upload_target("upload", srv.sid_hex, file.id(), token, 24),
                              sn_str(frames).substr(24)));
  auto done = c->read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "");
  auto path = srv.server().scratch_dir() / fmt::format("{}.{}.part", srv.sid_hex, file.id());
  EXPECT_EQ(sn_read(path), file.content);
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
    ASSERT_TRUE(sn_eventually([&] {
      return srv.server().committed_offsets(srv.sid, file.meta.file_id)->committed_sealed_offset == first.size() + 24;
    }));
    // A parallel stream of the same file is refused while the first runs.
    auto parallel = srv.conn();
    ASSERT_TRUE(parallel->send_request("POST", sn_upload_target("upload-stream", srv.sid_hex, file.id(), token, 0), ""));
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
  ASSERT_TRUE(sn_eventually([&] {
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
  // Prepared, one Progress per block, Completed.
  std::vector<int> want = {0};
  for (int i = 0; i < 8; ++i) want.push_back(1);
  want.push_back(2);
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
    ASSERT_TRUE(conn->send_request("POST", "/api/localsend/v2/prepare-upload",
                                   qv::testing::prepare_body_json(srv.sid_hex, srv.eph, {file.meta})));
    auto r = conn->read_reply();
    ASSERT_TRUE(r && r->status == 200);
    const std::string token = nlohmann::json::parse(r->body)["tokens"][file.id()];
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

TEST(DataServerNet, FramingBoundsAndClose) {
  const DataPlaneBounds b = sn_distinct_bounds();
  SnServer srv(b);
  {
    // 65,536 head bytes are read on; more are dropped without a reply.
    auto c = srv.conn();
    ASSERT_TRUE(c->write("GET /api/localsend/v2/info HTTP/1.1\r\nX: " + std::string(65'536 - 41, 'a')));
    ASSERT_TRUE(c->write("\r\n\r\n"));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    auto big = srv.conn();
    ASSERT_TRUE(big->write("GET /x HTTP/1.1\r\nX: " + std::string(70'000, 'a')));
    EXPECT_TRUE(big->closed_without_bytes());
  }
  {
    // A body above 64 MiB is refused without being read or answered.
    auto c = srv.conn();
    ASSERT_TRUE(c->write("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"));
    EXPECT_TRUE(c->closed_without_bytes());
  }
  // Each bound closes without a reply once the clock reaches it: no head,
  // part of a head, part of a body.
  struct Stall {
    const char* name;
    std::string sent;
    milliseconds bound;
  };
  const Stall stalls[] = {{"no head", "", b.first_head},
                          {"part of a head", "GET /x HTT", b.first_head},
                          {"part of a body", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", b.body_read}};
  for (const auto& st : stalls) {
    SCOPED_TRACE(st.name);
    // A step of its own, so no bound an earlier connection left armed
    // shares this one's deadline.
    srv.clock.advance(1);
    auto c = srv.conn();
    ASSERT_TRUE(c);
    if (!st.sent.empty()) ASSERT_TRUE(c->write(st.sent));
    ASSERT_TRUE(srv.clock.wait_for_sleeper(srv.clock.mono_ms() + sn_ms(st.bound)));
    srv.clock.advance(sn_ms(st.bound));
    EXPECT_TRUE(c->closed_without_bytes());
  }
  {
    // "Connection: CLOSE" closes after the reply, which still says keep-alive.
    auto c = srv.conn();
    ASSERT_TRUE(c->send_request("GET", "/nope", "", "Connection: CLOSE\r\n"));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_NE(r->head.find("Connection: keep-alive"), std::string::npos);
    EXPECT_TRUE(c->closed_without_bytes());
  }
}

// A peer that sends a byte now and then, each far within what one read may
// take, is still cut off when the deadline of its step passes: the first
// request's head, a later request's head, an ordinary body.
TEST(DataServerNet, ADrippingPeerIsCutOffAtItsStepsDeadline) {
  DataPlaneBounds b = sn_distinct_bounds();
  b.body_read = std::chrono::hours(1);  // no single read stalls here
  enum class Step : std::uint8_t { FirstHead, LaterHead, Body };
  for (Step step : {Step::FirstHead, Step::LaterHead, Step::Body}) {
    SCOPED_TRACE(static_cast<int>(step));
    SnServer srv(b);
    srv.register_receive();
    SnFile file(srv.dir, "abcdefghij", 4);
    auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
    ASSERT_TRUE(token);
    auto c = srv.conn();
    ASSERT_TRUE(c);
    std::uint64_t deadline = 0;
    switch (step) {
      case Step::FirstHead:
        deadline = srv.clock.mono_ms() + sn_ms(b.first_head);
        ASSERT_TRUE(c->write("GET /x HTTP/1.1\r\nX: "));
        break;
      case Step::LaterHead: {
        ASSERT_TRUE(c->send_request("GET", "/api/localsend/v2/info", ""));
        auto r = c->read_reply();
        ASSERT_TRUE(r);
        ASSERT_TRUE(c->write("GET /x HTTP/1.1\r\nX: "));
        deadline = srv.clock.mono_ms() + sn_ms(b.mid_head);
        break;
      }
      case Step::Body:
        ASSERT_TRUE(c->write(fmt::format("POST {} HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
                                         sn_upload_target("upload", srv.sid_hex, file.id(), *token, 0))));
        deadline = body_deadline_ms(srv.clock.mono_ms(), 1000, b.body_whole);
        break;
    }
    if (!srv.clock.wait_for_sleeper(deadline)) {
      ADD_FAILURE() << "the step's deadline was never armed";
      continue;
    }
    const std::uint64_t drip = (deadline - srv.clock.mono_ms()) / 8;
    while (srv.clock.mono_ms() < deadline) {
      ASSERT_TRUE(c->write("a"));
      srv.clock.advance(drip);
    }
    EXPECT_TRUE(c->closed_without_bytes());
  }
}

// A large declared body is refused on its head alone where its route,
// session or token refuse it anyway: the answer comes before a byte of the
// body is sent, and the connection ends, since the body was never read.
TEST(DataServerNet, ALargeBodyIsRefusedOnItsHeadAlone) {
  SnServer keyless;
  SnServer srv;
  srv.register_receive();
  SnFile file(srv.dir, "abcdefghij", 4);
  auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
  ASSERT_TRUE(token);
  struct Case {
    const char* name;
    SnServer* server;
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"prepare while no session is keyed", &keyless, "/api/localsend/v2/prepare-upload", 403, "unknown-session"},
      {"unknown session", &srv, sn_upload_target("upload", std::string(32, '0'), file.id(), *token, 0), 403,
       "unknown-session"},
      {"unknown file", &srv, sn_upload_target("upload", srv.sid_hex, std::string(32, '0'), *token, 0), 403,
       "unknown-file"},
      {"wrong token", &srv, sn_upload_target("upload", srv.sid_hex, file.id(), std::string(32, 'f'), 0), 403,
       "invalid-token"},
      {"no such route", &srv, "/api/localsend/v2/register", 404, "not-found"},
      {"info", &srv, "/api/localsend/v2/info", 403, "info-disabled"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = k.server->conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write(fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n", k.target, kMaxBodyBytes)));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, "{\"error\":\"" + k.error + "\"}");
    EXPECT_TRUE(c->closed_without_bytes());
  }
}

// The bodies held at once share one budget: a request whose body does not
// fit is told "busy" before its body is read, and the room comes back once
// the holder's request is answered.
TEST(DataServerNet, HeldBodiesShareOneBudget) {
  DataPlaneBounds b = sn_distinct_bounds();
  b.body_budget = 100'000;
  SnServer srv(b);
  srv.register_receive();
  SnFile file(srv.dir, "abcdefghij", 4);
  auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
  ASSERT_TRUE(token);
  constexpr std::size_t kLen = 80'000;
  const std::string head = fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                                       sn_upload_target("upload", srv.sid_hex, file.id(), *token, 0), kLen);
  auto holder = srv.conn();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->write(head + std::string(1'000, 'x')));
  // Its body is being read, under its share, once the body's bound is armed.
  ASSERT_TRUE(srv.clock.wait_for_sleeper(srv.clock.mono_ms() + sn_ms(b.body_read)));

  auto refused = srv.conn();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->write(head));
  auto r = refused->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\":\"busy\"}");
  EXPECT_TRUE(refused->closed_without_bytes());

  ASSERT_TRUE(holder->write(std::string(kLen - 1'000, 'x')));
  auto held = holder->read_reply();
  ASSERT_TRUE(held);
  EXPECT_NE(held->status, 503);
  auto next = srv.conn();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->write(head + std::string(kLen, 'x')));
  auto n = next->read_reply();
  ASSERT_TRUE(n);
  EXPECT_NE(n->status, 503);
}

TEST(DataServerNet, LifecycleBindRekeyStop) {
  SnServer srv;
  EXPECT_NE(srv.port(), 0);
  EXPECT_EQ(srv.server().listener_addr(), srv.started.bound);
  auto again = start_dataplane_server("127.0.0.1", srv.port(), srv.id.cert_der, srv.id.key_der.clone(),
                                      crypto::ByteArray<32>{}, {.temp_root = srv.dir.path()});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.starts_with(fmt::format("bind data 127.0.0.1:{}: ", srv.port())))
      << again.error().text;

  // A re-bind keeps open connections working.
  auto open = srv.conn();
  ASSERT_TRUE(open);
  srv.server().request_rebind();
  ASSERT_TRUE(open->send_request("GET", "/api/localsend/v2/info", ""));
  ASSERT_TRUE(open->read_reply());
  // The listener comes back on the same port.
  EXPECT_TRUE(sn_eventually([&] { return srv.conn() != nullptr; }));

  const auto before = srv.server().tls_cert_fingerprint();
  auto next = identity::generate_self_signed_cert();
  ASSERT_TRUE(srv.server().rekey_tls(next.cert_der, next.key_der.view()));
  EXPECT_NE(srv.server().tls_cert_fingerprint(), before);
  const std::uint8_t junk[] = {1, 2, 3};
  EXPECT_EQ(srv.server().rekey_tls(next.cert_der, junk).error(),
            QvError(ErrorKind::Keystore, "invalid TLS private key DER: unknown or invalid key format"));

  const auto scratch = srv.server().scratch_dir();
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
  struct stat st{};
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  srv.server().stop();
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_TRUE(open->closed_without_bytes());
}

// Runs `openssl s_client` against the server; empty when openssl is missing.
std::string sn_s_client(std::uint16_t port, const std::string& args) {
  const std::string cmd =
      fmt::format("echo | timeout 5 openssl s_client -connect 127.0.0.1:{} {} 2>&1", port, args);
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(DataServerNet, TlsVersionsNoClientCertNoResumption) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  SnServer srv;
  EXPECT_NE(sn_s_client(srv.port(), "-tls1_3").find("New, TLSv1.3"), std::string::npos);
  EXPECT_NE(sn_s_client(srv.port(), "-tls1_2").find("New, TLSv1.2"), std::string::npos);
  auto old = sn_s_client(srv.port(), "-tls1_1");
  EXPECT_EQ(old.find("New, TLSv1.1"), std::string::npos) << old;
  auto re = sn_s_client(srv.port(), "-reconnect");
  EXPECT_EQ(re.find("Reused,"), std::string::npos) << re;
  EXPECT_EQ(re.find("Acceptable client certificate CA names"), std::string::npos);
  EXPECT_EQ(re.find("TLS session ticket:"), std::string::npos);
}

TEST(DataServerNet, SweeperPrunesEveryInterval) {
  DataPlaneBounds b;
  b.sweep_interval = milliseconds(60'000);
  const std::uint64_t interval = sn_ms(b.sweep_interval);
  SnServer srv(b);
  const std::uint64_t start = srv.clock.mono_ms();
  // The first sweep ran at the start; the next waits one interval.
  ASSERT_TRUE(srv.clock.wait_for_sleeper(start + interval));
  srv.register_receive();
  srv.server().set_session_owner(srv.sid, "dev");
  SnFile file(srv.dir, "abcdefghij", 4);
  auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
  ASSERT_TRUE(token);
  ASSERT_TRUE(srv.server().upload_frames(srv.sid, file.meta.file_id, *token, 0,
                                         qv::testing::seal_frames(srv.key, srv.sid, file.meta, file.content, 0, 1)));
  const auto part = srv.server().scratch_dir() / fmt::format("{}.{}.part", srv.sid_hex, file.id());
  srv.server().end_session_keeping_partials(srv.sid);
  // A sweep just before the partial's age is up keeps it ...
  srv.clock.advance(kRetainedMaxAgeMs - 1);
  ASSERT_TRUE(srv.clock.wait_for_sleeper(start + kRetainedMaxAgeMs - 1 + interval));
  EXPECT_TRUE(std::filesystem::exists(part));
  // ... and the next one drops it.
  srv.clock.advance(interval);
  ASSERT_TRUE(srv.clock.wait_for_sleeper(start + kRetainedMaxAgeMs - 1 + 2 * interval));
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST(DataServerNet, Ipv6CompanionServesLoopback) {
  qv::testing::TempDir dir;
  auto id = identity::generate_self_signed_cert();
  auto s = start_dataplane_server("0.0.0.0", 0, id.cert_der, id.key_der.clone(), crypto::ByteArray<32>{},
                                  {.temp_root = dir.path()});
  ASSERT_TRUE(s) << s.error().text;
  // The companion opens just after the start reports.
  std::unique_ptr<qv::testing::TlsTestConn> c;
  if (!sn_eventually([&] { return (c = qv::testing::TlsTestConn::open("::1", s->bound.port)) != nullptr; })) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(c->send_request("GET", "/api/localsend/v2/info", ""));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

// A connection over the caps is told the receiver is busy, after a complete
// handshake, so its sender does not take it for a certificate that failed;
// only past the number told at once is one closed at accept.
TEST(DataServerNet, ConnectionsOverTheCapAreToldBusy) {
  const DataPlaneBounds b = sn_distinct_bounds();
  SnServer srv(b);
  std::vector<std::unique_ptr<qv::testing::TlsTestConn>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto c = srv.conn();
    ASSERT_TRUE(c) << i;
    held.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<qv::testing::TlsTestConn>> told;
  for (std::size_t i = 0; i < kMaxBusyReplies; ++i) {
    auto c = srv.conn();
    ASSERT_TRUE(c) << i;
    told.push_back(std::move(c));
  }
  // The next one is closed before the handshake: no byte of TLS comes back.
  EXPECT_FALSE(qv::testing::TlsTestConn::open("127.0.0.1", srv.port(), milliseconds(2000)));

  ASSERT_TRUE(told.back()->send_request("GET", "/api/localsend/v2/info", ""));
  auto r = told.back()->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head + r->body,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 16\r\nContent-Type: application/json\r\n"
            "Connection: keep-alive\r\n\r\n{\"error\":\"busy\"}");
  EXPECT_TRUE(told.back()->closed_without_bytes());
  told.pop_back();

  // A slot let go serves the next connection.
  held.pop_back();
  EXPECT_TRUE(sn_eventually([&] {
    auto again = srv.conn();
    if (!again || !again->send_request("GET", "/api/localsend/v2/info", "")) return false;
    auto info = again->read_reply();
    return info && info->status == 403;
  }));
  // One bound covers a told connection whole: one that never sends its head
  // is closed when it passes.
  srv.clock.advance(sn_ms(b.busy_reply));
  EXPECT_TRUE(told.front()->closed_without_bytes());
}

TEST(DataServerNet, SilentTlsHandshakeIsDropped) {
  const DataPlaneBounds b = sn_distinct_bounds();
  SnServer srv(b);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{30, 0};  // a guard against a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(srv.clock.wait_for_sleeper(srv.clock.mono_ms() + sn_ms(b.tls_handshake)));
  srv.clock.advance(sn_ms(b.tls_handshake));
  char c = 0;
  const ssize_t got = ::recv(fd, &c, 1, 0);
  const int err = errno;
  // Closed with nothing sent: an orderly end, or a reset when the close
  // races the kernel's handling of the unread connection.
  EXPECT_TRUE(got == 0 || (got < 0 && err == ECONNRESET)) << "recv " << got << ": " << std::strerror(err);
  ::close(fd);
}

// Connects a plain TCP socket and tells whether the server closed it without
// sending a byte; nullopt when the connect itself failed.
std::optional<bool> sn_closed_silently_v6(const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c = 0;
  const auto n = ::recv(fd, &c, 1, 0);
  ::close(fd);
  return n == 0;
}

TEST(DataServerNet, Ipv6CompanionServesLoopbackAndLinkLocalOnly) {
  auto pair = qv::testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const auto& a = (*pair)->a();
  const auto& b = (*pair)->b();
  qv::testing::TempDir dir;
  auto id = identity::generate_self_signed_cert();
  Result<DataServerStart> s = fail(ErrorKind::Internal, "not started");
  {
    // The server's threads and sockets live in host a.
    qv::testing::NetnsThreadScope in_a(a);
    ASSERT_TRUE(in_a.ok()) << in_a.error();
    s = start_dataplane_server("0.0.0.0", 0, id.cert_der, id.key_der.clone(), crypto::ByteArray<32>{},
                               {.temp_root = dir.path()});
  }
  ASSERT_TRUE(s) << s.error().text;
  const auto port = s->bound.port;
  auto info_ok = [&](const std::string& ip) {
    // The companion opens just after the start reports.
    std::unique_ptr<qv::testing::TlsTestConn> c;
    sn_eventually([&] { return (c = qv::testing::TlsTestConn::open(ip, port, milliseconds(3000))) != nullptr; });
    if (!c || !c->send_request("GET", "/api/localsend/v2/info", "")) return false;
    auto r = c->read_reply();
    return r && r->status == 403;
  };
  {
    qv::testing::NetnsThreadScope in_a(a);
    EXPECT_TRUE(info_ok("::1"));
  }
  qv::testing::NetnsThreadScope in_b(b);
  ASSERT_TRUE(in_b.ok()) << in_b.error();
  const auto ll = a.ipv6_link_local();
  if (!ll.empty()) EXPECT_TRUE(info_ok(ll + "%" + b.ifname)) << ll;
  EXPECT_TRUE(info_ok(a.ipv4));
  // A unique-local peer is closed at accept without a byte.
  EXPECT_EQ(sn_closed_silently_v6(a.ipv6_ula, port), std::optional<bool>(true));
}

}  // namespace
}  // namespace qv::lan
