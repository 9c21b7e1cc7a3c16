// What the data server answers to each route, method and malformed request.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/transports/lan/server_net_test_support_internal.h"

namespace qv::lan {
namespace detail_server_routes_net_test {

using server_net_test::SnServer;
using server_net_test::SnFile;
using server_net_test::sn_str;
using server_net_test::sn_read;
using server_net_test::sn_upload_target;

// Sends three methods over one connection, each with a query, and compares whole replies byte for
// byte, so header order and keep-alive are fixed as well. The body's 25 characters match its
// Content-Length.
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

// Runs in an order its parts need: broken prepares, which must leave no trace, then the good one,
// whose token the uploads use; then broken uploads, one of which commits block 0; then the upload
// that resumes after it.
TEST(DataServerNet, PrepareAndUploadCodes) {
  SnServer srv;
  srv.register_receive();
  // Ten bytes in blocks of 4 make three blocks, of 4, 4 and 2 bytes.
  SnFile file(srv.dir, "abcdefghij", 4);
  auto good = qv::testing::prepare_body_json(srv.sid_hex, srv.eph, {file.meta});
  // Parses `good` afresh for each edit, so a case breaks only what it names and no edit reaches
  // the next.
  auto with = [&](auto edit) {
    auto j = nlohmann::json::parse(good);
    edit(j);
    return j.dump();
  };
  // Used with the registered session, so only the key is wrong; `stranger` below is the reverse,
  // an unregistered session with the right key.
  crypto::ByteArray<32> other_eph{};
  other_eph.fill(6);
  transfer::SessionIdBytes stranger{};
  stranger.fill(0x11);
  // Both tables use it. `error` is the bare code; the loops wrap it into the JSON reply and
  // compare the whole body.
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
         // Both fields change together: the answer is then "engine", not the "merkle-mismatch"
         // that the same root gets while the hashes are still there.
         j["files"][0]["block_hashes"] = nlohmann::json::array();
         j["files"][0]["merkle_root"] = std::string(64, '0');
       }),
       400, "engine"},
      {"get prepare", "GET", "/api/localsend/v2/prepare-upload", good, 404, "not-found"},
      {"trailing slash", "POST", "/api/localsend/v2/upload/", "", 404, "not-found"},
      {"localsend register", "POST", "/api/localsend/v2/register", "{}", 404, "not-found"},
  };
  // The broken prepares share this connection, so each refusal must also leave it open for the
  // next request.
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

  // The unedited body, still on that connection: its success shows that the refusals came from the
  // edits.
  ASSERT_TRUE(c->send_request("POST", "/api/localsend/v2/prepare-upload", good));
  auto ok = c->read_reply();
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  auto reply = nlohmann::json::parse(ok->body);
  // Checked on the raw text, since the parsed object would not show the order of the fields.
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
  // Changes one bit and no length, so the frame arrives whole and fails at its verification.
  bad_frame.back() ^= 1;
  // The order matters. A sealed block of 4 bytes takes 24, so 7 is no boundary. The cut body holds
  // 26 bytes: block 0 whole, which is committed, and 2 bytes of the next header. Only after that
  // is 24 the offset at which the bad frame can be offered.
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
  // Each upload has its own connection, so a refusal that closes it cannot spoil the next case,
  // and `c` stays free for the resumed upload.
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
  // The bad frame in between did not move the offset. Blocks 1 and 2 go out from byte 24, with the
  // token from the prepare.
  ASSERT_TRUE(c->send_request("POST", sn_upload_target("upload", srv.sid_hex, file.id(), token, 24),
                              sn_str(frames).substr(24)));
  auto done = c->read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "");
  auto path = srv.server().scratch_dir() / fmt::format("{}.{}.part", srv.sid_hex, file.id());
  // The file holds plain content, not frames: 4 bytes from the cut upload and 6 from the resumed
  // one.
  EXPECT_EQ(sn_read(path), file.content);
}

}  // namespace detail_server_routes_net_test
}  // namespace qv::lan
