/*
 * Pins the frame layout byte by byte and checks which malformed inputs the readers turn down.
 * Encoders are compared with literal bytes, not just read back, so a mistake shared by writer and
 * reader would still show. The prepare answers are compared as exact JSON text, then decoded
 * again.
 */
#include "core/transports/webrtc/dc_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::transports::webrtc {
namespace dc_frame_test {

crypto::Bytes bytes_of(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

// An id made of one repeated byte is easy to spot in an expected frame.
ports::FileId file_of(std::uint8_t b) {
  ports::FileId f;
  f.fill(b);
  return f;
}

// The envelope case is 30 bytes: kind 1, id 16, offset 8, length 2, token 2, payload 1. The eight
// offset bytes all differ, so a swapped byte order cannot pass.
TEST(DataChannelFrames, EncodeToExactBytes) {
  const struct {
    const char* name;
    crypto::Bytes got;
    crypto::Bytes want;
  } cases[] = {
      {"plain frame", encode_dc_frame(DcKind::Prepare, bytes_of("{}")), {1, '{', '}'}},
      {"stream-end", encode_dc_frame(DcKind::StreamEnd, {}), {7}},
      {"accepted status", encode_dc_status_frame(true, ""), {4, 1}},
      {"refused status", encode_dc_status_frame(false, "no"), {4, 0, 'n', 'o'}},
      {"envelope",
       encode_dc_envelope_frame(DcKind::Upload, file_of(0xAB), 0x0102030405060708ull, "tk", bytes_of("P")),
       {3,    0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
        0xAB, 1,    2,    3,    4,    5,    6,    7,    8,    0,    2,    't',  'k',  'P'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(DataChannelFrames, ReadersTakeWhatTheLayoutAllows) {
  EXPECT_FALSE(decode_dc_frame({}));
  const crypto::Bytes end{7};
  const auto f = decode_dc_frame(end);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 7);
  EXPECT_TRUE(f->body.empty());

  // The encoded frame is kept in a variable because the parsed token and payload are views on it.
  // Without token or payload it is just the kind byte and the 26-byte head.
  const auto frame = encode_dc_envelope_frame(DcKind::StreamBegin, file_of(3), 77, "", {});
  ASSERT_EQ(frame.size(), 27u);
  // The parser takes the body, so the kind byte has to be cut off first.
  const auto e = parse_upload_envelope(crypto::ByteView(frame).subspan(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file, file_of(3));
  EXPECT_EQ(e->offset, 77u);
  EXPECT_EQ(e->token, "");
  EXPECT_TRUE(e->payload.empty());

  // A head of zeros announces an empty token and would parse; each case built on it sets the low
  // length byte to 1, then gives no token byte or one that is not UTF-8.
  crypto::Bytes head(26, 0);
  const struct {
    const char* name;
    crypto::Bytes body;
  } malformed[] = {
      {"25 bytes", crypto::Bytes(25, 0)},
      {"token past the end", [&] { auto b = head; b[25] = 1; return b; }()},
      {"token not utf-8", [&] { auto b = head; b[25] = 1; b.push_back(0xFF); return b; }()},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.name);
    EXPECT_FALSE(parse_upload_envelope(m.body));
  }

  // First byte 2 is a refusal just like 0, and the stray 0xFF comes back as the three bytes of
  // U+FFFD.
  const struct {
    crypto::Bytes body;
    std::optional<DcStatus> status;
  } statuses[] = {
      {{}, std::nullopt},
      {{1}, DcStatus{true, ""}},
      {{2, 'x'}, DcStatus{false, "x"}},
      {{0, 'a', 0xFF}, DcStatus{false, "a\xEF\xBF\xBD"}},
  };
  for (const auto& s : statuses) {
    const auto got = parse_dc_status(s.body);
    // Fatal, since the lines below read both sides once a status was parsed.
    ASSERT_EQ(got.has_value(), s.status.has_value());
    if (got) {
      EXPECT_EQ(got->accepted, s.status->accepted);
      EXPECT_EQ(got->reason, s.status->reason);
    }
  }
}

// Key order matters because the answer is compared as text.
TEST(DataChannelFrames, PrepareAnswersKeepTheirMemberOrder) {
  PrepareResp ok{true, "ab", std::map<std::string, std::string>{{"f1", "t1"}}, "", true};
  EXPECT_EQ(encode_prepare_resp_json(ok).value(),
            R"({"ok":true,"session_id":"ab","tokens":{"f1":"t1"},"reason":"","upload_stream":true})");
  EXPECT_EQ(decode_prepare_resp(*encode_prepare_resp_json(ok)).value(), ok);

  const auto refusal = encode_prepare_refusal("stream-unsupported");
  // Skips the kind byte, which is checked separately below.
  EXPECT_EQ(std::string(refusal.begin() + 1, refusal.end()),
            R"({"ok":false,"session_id":"","tokens":{},"reason":"stream-unsupported","upload_stream":false})");
  EXPECT_EQ(refusal[0], 2);
  // A reason that is not UTF-8 cannot be written: the answer is still sent, empty.
  EXPECT_EQ(encode_prepare_refusal("bad \xFF"), (crypto::Bytes{2}));

  // Needs no more than "ok": the missing members keep their defaults, the unknown one is ignored,
  // and null leaves tokens unset.
  const auto null_tokens = decode_prepare_resp(R"({"ok":true,"tokens":null,"extra":1})");
  ASSERT_TRUE(null_tokens);
  EXPECT_FALSE(null_tokens->tokens);
  // In order: no JSON at all, not an object, "ok" missing, "ok" not a boolean, a token that is not
  // a string, and tokens given as an array.
  for (const char* bad : {"", "[]", R"({"tokens":{}})", R"({"ok":1})", R"({"ok":true,"tokens":{"a":1}})",
                          R"({"ok":true,"tokens":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_prepare_resp(bad));
  }
}

}  // namespace dc_frame_test
}  // namespace qv::transports::webrtc
