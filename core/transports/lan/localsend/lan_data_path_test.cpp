/*
 * Feeds hand-written text and replies to the parsing and mapping functions of the LAN data path
 * and compares what comes back, so no socket or server takes part. Most checks are tables of cases
 * run by one loop, with SCOPED_TRACE naming the input that failed. Refusals are compared as whole
 * DataPlaneError values, so the kind, the status and the exact wording are part of what is pinned
 * here. The reply bodies use the error codes that the LAN server's routes answer with, which makes
 * a renamed code show up as a failed case.
 */
#include "core/transports/lan/localsend/lan_data_path.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::lan {
namespace {

using K = ports::DataPlaneError::Kind;
using ports::DataPlaneError;

// Copies the characters byte for byte, so a body need not be valid UTF-8; the status 500 case
// below relies on this with its single 0xff byte.
LanReply reply(std::uint16_t status, std::string_view body) { return {status, crypto::Bytes(body.begin(), body.end())}; }

// A path after the authority is dropped, a missing port becomes 53317, and IPv6 hosts keep their
// brackets and zone. A leading plus is accepted, so ":+99" gives 99, while a bare plus, a minus,
// trailing letters and 65536, one above the 16-bit range, are refused.
TEST(LanDataPath, ParsesBaseUrls) {
  struct Case {
    std::string url;
    // Empty means the URL must be refused.
    std::optional<BaseUrl> want;
  };
  const std::vector<Case> cases = {
      {"https://192.168.1.2:53318/ignored", BaseUrl{"192.168.1.2", 53318}},
      {"https://host.local", BaseUrl{"host.local", 53317}},
      {"https://[::1]:53317", BaseUrl{"[::1]", 53317}},
      {"https://[fe80::1%eth0]:+99/x", BaseUrl{"[fe80::1%eth0]", 99}},
      {"https://h:65535", BaseUrl{"h", 65535}},
      {"http://h:1", std::nullopt},
      {"HTTPS://h:1", std::nullopt},
      {"https://h:", std::nullopt},
      {"https://h:+", std::nullopt},
      {"https://h:-1", std::nullopt},
      {"https://h:65536", std::nullopt},
      {"https://h:1a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_base_url(c.url);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line reads the value and there is none after a
      // failure.
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), DataPlaneError::transport(c.url.starts_with("https://") ? "bad port" : "base_url must be https://"));
    }
  }
}

TEST(LanDataPath, PinnableFingerprintsAndTokens) {
  // 63 digits plus one make the 64 that pass, in either case. The refusals cover 64 zeros, a
  // length of 63, a letter outside hex and empty text.
  EXPECT_TRUE(is_pinnable_fingerprint(std::string(63, 'a') + "F"));
  EXPECT_FALSE(is_pinnable_fingerprint(std::string(64, '0')));
  EXPECT_FALSE(is_pinnable_fingerprint(std::string(63, 'a')));
  EXPECT_FALSE(is_pinnable_fingerprint(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_pinnable_fingerprint(""));
  EXPECT_TRUE(is_upload_token("0123456789abcdef0123456789abcdef"));
  // A token is exactly 32 lowercase hex digits. Two of these have the wrong length, 31 and 33; the
  // others are 32 characters long and fail only by an uppercase letter, a space or a line break.
  for (std::string bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef 123456789abcdef",
                          "0123456789abcdef\r\n23456789abcdef"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_upload_token(bad));
  }
}

TEST(LanDataPath, MapsPrepareReplies) {
  struct Case {
    LanReply in;
    // The loop dereferences this without a check, so each row has to set it; successful replies
    // are tested after the loop.
    std::optional<DataPlaneError> error;
  };
  // Sixteen bytes from 0x00 to 0xff, so the checks of byte 0 and byte 15 below would notice a
  // reversed or shifted decode.
  const std::string sid = "00112233445566778899aabbccddeeff";
  const std::string tok = "0123456789abcdef0123456789abcdef";
  // Four different codes about hashes fold into MerkleRootMismatch, while codes without a mapping
  // keep their status and body. The session id rows try 2, 31 and 33 digits, then 32 with "zz" at
  // the end. A repeated key is an error instead of the last one winning.
  const std::vector<Case> cases = {
      {reply(400, R"({"error":"engine"})"), DataPlaneError::transport("peer could not save: engine")},
      {reply(400, R"({"error":"merkle-mismatch"})"), DataPlaneError::of(K::MerkleRootMismatch)},
      {reply(400, R"({"error":"bad-merkle"})"), DataPlaneError::of(K::MerkleRootMismatch)},
      {reply(400, R"({"error":"bad-block-hash"})"), DataPlaneError::of(K::MerkleRootMismatch)},
      {reply(400, R"({"error":"bad-sha256"})"), DataPlaneError::of(K::MerkleRootMismatch)},
      {reply(400, R"({"error":"bad-eph"})"), DataPlaneError::http(400, R"({"error":"bad-eph"})")},
      {reply(400, R"({"error":"block-size"})"), DataPlaneError::http(400, R"({"error":"block-size"})")},
      {reply(400, "not json"), DataPlaneError::http(400, "not json")},
      {reply(403, R"({"error":"eph-mismatch"})"), DataPlaneError::of(K::SessionPubKeyMismatch)},
      {reply(403, R"({"error":"unknown-session"})"), DataPlaneError::http(403, R"({"error":"unknown-session"})")},
      {reply(500, "\xff"), DataPlaneError::http(500, "\xEF\xBF\xBD")},
      {reply(200, R"({"session_id":")" + sid + R"("})"), DataPlaneError::transport("decode resp: missing field `tokens`")},
      {reply(200, R"({"session_id":")" + sid + R"(","tokens":{"f":"x y"}})"),
       DataPlaneError::transport("decode resp: bad upload token")},
      {reply(200, R"({"session_id":"00","tokens":{}})"), DataPlaneError::transport("bad session id in response")},
      {reply(200, R"({"session_id":")" + sid.substr(1) + R"(","tokens":{}})"),
       DataPlaneError::transport("bad session id in response")},
      {reply(200, R"({"session_id":")" + sid + R"(0","tokens":{}})"),
       DataPlaneError::transport("bad session id in response")},
      {reply(200, R"({"session_id":")" + sid.substr(2) + R"(zz","tokens":{}})"),
       DataPlaneError::transport("bad session id in response")},
      {reply(200, R"({"session_id":")" + sid + R"(","tokens":{},"tokens":{}})"),
       DataPlaneError::transport("decode resp: duplicate key tokens")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in.body.begin(), c.in.body.end()));
    auto r = map_prepare_reply(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error) << debug_data_plane_error(r.error());
  }
  // The unknown key "x" is ignored, and a reply without upload_stream reads as false.
  auto ok = map_prepare_reply(reply(200, R"({"x":1,"session_id":")" + sid + R"(","tokens":{"f1":")" + tok + R"("}})"));
  ASSERT_TRUE(ok) << debug_data_plane_error(ok.error());
  EXPECT_FALSE(ok->upload_stream);
  EXPECT_EQ(ok->tokens.at("f1"), tok);
  EXPECT_EQ(ok->session_id[0], 0x00);
  EXPECT_EQ(ok->session_id[15], 0xff);
  auto streamed = map_prepare_reply(reply(200, R"({"session_id":")" + sid + R"(","tokens":{},"upload_stream":true})"));
  ASSERT_TRUE(streamed);
  EXPECT_TRUE(streamed->upload_stream);
}

// The 7 is the offset the caller sent. The reply does not carry it, so it turns up only in the
// non-boundary error.
TEST(LanDataPath, MapsUploadReplies) {
  EXPECT_EQ(map_upload_status(reply(200, ""), 7), true);
  EXPECT_EQ(map_upload_status(reply(403, R"({"error":"invalid-token"})"), 7).error(), DataPlaneError::of(K::InvalidToken));
  EXPECT_EQ(map_upload_status(reply(400, R"({"error":"non-boundary-offset"})"), 7).error(),
            DataPlaneError::non_boundary_offset(7));
  EXPECT_EQ(map_upload_status(reply(409, R"({"error":"stream-in-flight"})"), 7).error(),
            DataPlaneError::http(409, R"({"error":"stream-in-flight"})"));
  EXPECT_EQ(map_upload_status(reply(400, R"({"error":"truncated-frame-body"})"), 7).error(),
            DataPlaneError::http(400, R"({"error":"truncated-frame-body"})"));
  // A receiver whose disk refused the blocks could not save the file; a
  // block that did not verify stays an HTTP answer.
  EXPECT_EQ(map_upload_status(reply(500, R"({"error":"ingest-io"})"), 7).error(),
            DataPlaneError::transport("peer could not save: ingest-io"));
  EXPECT_EQ(map_upload_status(reply(500, R"({"error":"verification-failed"})"), 7).error(),
            DataPlaneError::http(500, R"({"error":"verification-failed"})"));
}

}  // namespace
}  // namespace qv::lan
