/*
 * Checks the BLE frame codec by cutting lines at a given budget, inspecting or damaging the
 * frames, feeding them to a reassembler and comparing what comes out. Most tests run through two
 * helpers: one copies out the frames the splitter lends, the other pushes frames in order and
 * sorts the answers into delivered lines and error texts. The reassembler keeps state between
 * pushes, so several tests send a further message through the same one to see that nothing was
 * left behind. The CRC, the budget arithmetic and the log tag are checked apart from that, against
 * fixed values.
 */
#include "core/wires/ble/ble_frame.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::wires::detail_ble_frame_test {

using Frame = std::vector<std::uint8_t>;

// Copies each frame, because the view the splitter returns is valid only until its next call. A
// temporary passed as `line` lives to the end of the caller's full expression, so it outlasts the
// splitter.
std::vector<Frame> split_all(std::string_view line, std::size_t budget, std::uint16_t msg_id = 7) {
  std::vector<Frame> out;
  BleFrameSplitter s(msg_id, budget, crypto::as_bytes(line));
  while (auto f = s.next()) out.emplace_back(f->begin(), f->end());
  return out;
}

// ASCII text that changes along its length, so that a lost or misplaced slice shows. With seed
// 'a', index 0 gives 'a', 1 gives 'h', and 13 gives 'o' (13 * 7 + 1 = 92, 92 % 26 = 14).
std::string text_of(std::size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 26);
  return s;
}

// Tells the header size from seq: 13 bytes at 0, else 5. This holds for lines of at most 65536
// frames, before seq wraps back to 0.
std::size_t payload_of(const Frame& f) { return f.size() - (get_le16(f.data() + 2) == 0 ? 13 : 5); }

// Feeds frames; answers the lines delivered and the errors met, in order.
struct Fed {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
};
// A push has three outcomes: an error, a finished line, or an empty optional while the message
// goes on, which is not recorded. Feeding continues after an error, so a test can see how later
// frames fare.
Fed feed(BleFrameReassembler& r, const std::vector<Frame>& frames) {
  Fed out;
  for (const auto& f : frames) {
    auto got = r.push("conn-1", crypto::ByteView(f));
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::Protocol);
      out.errors.push_back(got.error().text);
    } else if (*got) {
      out.lines.push_back(**got);
    }
  }
  return out;
}

TEST(BleFrameSplit, PayloadSizesAndHeaders) {
  struct Case {
    std::size_t len, budget;
    std::vector<std::size_t> payloads;
  };
  const Case cases[] = {
      {22, 20, {7, 15}},   // the smallest budget: 7 in the first frame, 15 after
      {7, 20, {7}},        // exactly fills the first frame
      {8, 20, {7, 1}},     // one byte more: a second frame of one byte
      {0, 20, {0}},        // the empty line: one header-only frame
      {499, 512, {499}},
      {500, 512, {499, 1}},
      {1200, 182, {169, 177, 177, 177, 177, 177, 146}},
      {10, 900, {10}},     // a budget over 512 counts as 512
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.len << " @ " << c.budget);
    const std::string line = text_of(c.len);
    const auto frames = split_all(line, c.budget);
    ASSERT_EQ(frames.size(), c.payloads.size());
    // Ties the count worked out from lengths alone to the frames really cut.
    EXPECT_EQ(ble_frame_count(c.len, c.budget), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      EXPECT_EQ(payload_of(f), c.payloads[i]);
      EXPECT_LE(f.size(), std::min<std::size_t>(c.budget, 512));
      EXPECT_EQ(get_le16(f.data()), 7);
      EXPECT_EQ(get_le16(f.data() + 2), i);
      EXPECT_EQ(f[4], i + 1 == frames.size() ? 1 : 0);
    }
    EXPECT_EQ(get_le32(frames[0].data() + 5), c.len);
    EXPECT_EQ(get_le32(frames[0].data() + 9), ble_crc32(crypto::as_bytes(line)));
  }
}

TEST(BleFrameSplit, EmptyLineIsOneThirteenByteFrame) {
  const auto frames = split_all("", 20);
  ASSERT_EQ(frames.size(), 1u);
  // msg_id 7, seq 0, last 1, then length 0 and CRC 0: the whole header with no payload.
  EXPECT_EQ(frames[0], (Frame{7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  BleFrameReassembler r;
  const auto fed = feed(r, frames);
  EXPECT_EQ(fed.lines, std::vector<std::string>{""});
}

// The splitter takes no length limit: past 65536 frames the seq wraps to 0
// and the frame there is still a later frame, not a second first frame.
TEST(BleFrameSplit, SeqWrapIsNotAFirstFrame) {
  // 7 bytes fill the first frame and 15 each of the 65537 later ones, so the frame at index 65536
  // has seq 0 again and one more follows it.
  const std::string line(7 + 15 * 65'537, 'w');
  BleFrameSplitter s(3, 20, crypto::as_bytes(line));
  std::size_t i = 0;
  while (auto f = s.next()) {
    if (i == 65'536) {
      EXPECT_EQ(get_le16(f->data() + 2), 0);
      EXPECT_EQ(f->size(), 20u);
    }
    ++i;
  }
  // Were index 65536 given a first-frame header, it would carry 7 bytes instead of 15, leaving 23
  // for the end and making 65539 frames.
  EXPECT_EQ(i, 65'538u);
}

TEST(BleFrameCrc, StandardCheckValue) {
  // 0xCBF43926 is the published CRC-32 check value for these nine digits.
  EXPECT_EQ(ble_crc32(crypto::as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(ble_crc32({}), 0u);
  // Continuing a CRC gives the CRC of the whole.
  EXPECT_EQ(ble_crc32(crypto::as_bytes("6789"), ble_crc32(crypto::as_bytes("12345"))), 0xCBF43926u);
}

TEST(BleFrameRoundTrip, LinesCrossByteIdentical) {
  const std::size_t budgets[] = {20, 182, 509, 512};
  const std::size_t sizes[] = {0, 1, 7, 22, 4096, 65536};
  BleFrameReassembler r;  // one per link: messages follow each other on it
  // The third message already has id 0, as the 16-bit counter passes 65535.
  std::uint16_t msg_id = 65534;  // message ids wrap; the receiver does not mind
  for (std::size_t budget : budgets) {
    for (std::size_t n : sizes) {
      SCOPED_TRACE(::testing::Message() << n << " @ " << budget);
      const std::string line = text_of(n, static_cast<char>('a' + n % 5));
      const auto frames = split_all(line, budget, msg_id++);
      const auto fed = feed(r, frames);
      // The streamed text is evaluated only when the assertion fails, so front() is not called on
      // an empty list.
      ASSERT_TRUE(fed.errors.empty()) << fed.errors.front();
      ASSERT_EQ(fed.lines.size(), 1u);
      // Compared as a bool so that a failure does not print lines of up to 65536 bytes.
      EXPECT_TRUE(fed.lines[0] == line);
      EXPECT_FALSE(r.in_message());
    }
  }
  // 7 bytes go in the first frame and 65529 are left, which takes 4369 frames of up to 15. At
  // budget 512 it is 499, then 65037 in 129 frames of up to 507.
  EXPECT_EQ(split_all(text_of(65536), 20).size(), 4370u);
  EXPECT_EQ(split_all(text_of(65536), 512).size(), 130u);
}

// Each broken message loses only itself: the message after it arrives.
TEST(BleFrameReassembly, RefusalLosesOnlyItsMessage) {
  const std::string good = "{\"type\":\"link-ping\"}";
  const std::string three = text_of(37);  // three frames at budget 20
  auto frames3 = split_all(three, 20, 1);
  ASSERT_EQ(frames3.size(), 3u);

  struct Case {
    std::string name;
    std::vector<Frame> frames;
    std::string error_prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"seq gap", {frames3[0], frames3[2]}, "ble frame seq gap: expected 1, got 2"});
  {
    auto bad = frames3;
    // Byte 7 of the second frame is payload byte 2 after its 5-byte header, and the first frame
    // carried 7 bytes, so this is byte 9 of the line. The length stays 37 and only the CRC
    // differs.
    bad[1][7] ^= 0x01;
    const auto crc = ble_crc32(crypto::as_bytes(three));
    std::string flipped = three;
    flipped[7 + 2] ^= 0x01;
    cases.push_back({"crc", bad,
                     fmt::format("ble message crc mismatch: expected {:#010x}, got {:#010x} (len 37)", crc,
                                 ble_crc32(crypto::as_bytes(flipped)))});
  }
  {
    auto f = frames3[0];
    put_le16(f.data() + 2, 3);
    cases.push_back({"first seq 3", {f}, "ble first frame seq must be 0, got 3"});
  }
  // Twelve bytes hold the common header and the length but stop one byte short of the CRC's end.
  cases.push_back({"12-byte first", {Frame(frames3[0].begin(), frames3[0].begin() + 12)},
                   "ble first frame too short for integrity prefix: 12 < 13"});
  cases.push_back({"4-byte frame", {Frame{1, 0, 0, 0}}, "ble frame too short: 4 < 5"});
  {
    auto other = split_all(three, 20, 2);
    cases.push_back({"msg_id change", {frames3[0], other[1]}, "ble frame msg_id changed mid-message"});
    // A first frame with another id does not take over from the message in progress; it is refused
    // and the state cleared.
    cases.push_back({"new first mid-message", {frames3[0], other[0]}, "ble frame msg_id changed mid-message"});
    cases.push_back({"same msg_id restarts", {frames3[0], frames3[0]}, "ble frame seq gap: expected 1, got 0"});
  }
  {
    auto f = split_all("abc", 20, 3);
    put_le32(f[0].data() + 5, 4);
    cases.push_back({"length", f, "ble message length mismatch: expected 4, got 3"});
  }
  {
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one. The CRC is taken over
    // these same bytes, so it matches and the text check is what refuses.
    const std::string bad = "ok \xC3\x28 then";
    cases.push_back({"not utf-8", split_all(bad, 20, 4), "ble message not utf-8: "});
  }
  // Both oversize lines cross the limit on their last frame (65527 + 10 and 65395 + 142), so no
  // leftover frame adds a second error.
  cases.push_back({"65537 bytes @20", split_all(text_of(65537), 20, 5),
                   "ble message exceeds max size: 65537 > 65536"});
  cases.push_back({"65537 bytes @512", split_all(text_of(65537), 512, 6),
                   "ble message exceeds max size: 65537 > 65536"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleFrameReassembler r;
    auto frames = c.frames;
    for (auto& f : split_all(good, 20, 9)) frames.push_back(f);
    const auto fed = feed(r, frames);
    // Exactly one error also shows the state was cleared: otherwise the first frame of the good
    // line, sent with id 9, would be refused too.
    ASSERT_EQ(fed.errors.size(), 1u);
    EXPECT_TRUE(fed.errors[0].starts_with(c.error_prefix)) << fed.errors[0];
    EXPECT_EQ(fed.lines, std::vector<std::string>{good});
  }
}

TEST(BleFrameReassembly, OversizeRefusedAtTheCrossingFrame) {
  const auto frames = split_all(text_of(65537), 512);
  BleFrameReassembler r;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    auto got = r.push("c", crypto::ByteView(frames[i]));
    ASSERT_TRUE(got && !*got) << i;
  }
  EXPECT_FALSE(r.push("c", crypto::ByteView(frames.back())));
}

TEST(BleFrameReassembly, LastFieldOtherThanOneDoesNotEnd) {
  auto frames = split_all(text_of(30), 20);
  ASSERT_EQ(frames.size(), 3u);
  // The original values were 0 and 1. With 2 in both, all 30 bytes arrive but no frame ends the
  // line, as reaching the announced length is not enough.
  frames[1][4] = 2;
  frames[2][4] = 2;
  BleFrameReassembler r;
  const auto fed = feed(r, frames);
  EXPECT_TRUE(fed.errors.empty());
  EXPECT_TRUE(fed.lines.empty());
  EXPECT_TRUE(r.in_message());
  // Without the reset the next frame, which has the same default id 7, would be refused for seq 0
  // where 3 is expected.
  r.reset();
  EXPECT_EQ(feed(r, split_all("x", 20)).lines, std::vector<std::string>{"x"});
}

TEST(BleFrameBudget, AdmissionAndMtuAdvert) {
  // The MTU is capped at 512 before the 3-byte header comes off, so 517 gives 509 here, while the
  // advert path below reaches 512.
  const std::pair<std::uint16_t, std::uint16_t> admission[] = {{23, 20}, {185, 182}, {517, 509}, {600, 509},
                                                                {0, 20},  {22, 20},   {512, 509}};
  for (auto [mtu, budget] : admission) EXPECT_EQ(admission_frame_budget(mtu), budget) << mtu;

  struct Adv {
    std::uint16_t local, rx;
    std::optional<std::uint16_t> budget;
  };
  // 600 on both sides counts as 517, giving 514 and then the 512 ceiling. A peer value of 0 is
  // raised to the floor of 20, but a local 0 gives no budget.
  const Adv adverts[] = {{185, 247, 182}, {517, 517, 512}, {0, 517, std::nullopt}, {23, 23, 20},
                         {517, 0, 20},    {600, 600, 512}, {247, 185, 182}};
  for (const auto& a : adverts) {
    EXPECT_EQ(mtu_adv_frame_budget(a.local, a.rx), a.budget) << a.local << "/" << a.rx;
  }
}

TEST(BleFrameLog, LineTypeTag) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"mtu-adv","rxMtu":185})", "mtu-adv"},
      {R"({"type":"seal-salt"})", "seal-salt"},
      {R"({ "type":"mtu-adv"})", "?"},
      {R"({"type":"a_b"})", "?"},
      {R"({"type":""})", "?"},
      {R"({"type":"unterminated)", "?"},
      {"", "?"},
  };
  for (auto [line, tag] : cases) EXPECT_EQ(ble_line_type_tag(line), tag) << line;
  // 40 characters is the longest tag accepted; one more gives "?" rather than a shortened tag.
  const std::string long_tag = "{\"type\":\"" + std::string(41, 'a') + "\"}";
  EXPECT_EQ(ble_line_type_tag(long_tag), "?");
  const std::string max_tag = "{\"type\":\"" + std::string(40, 'a') + "\"}";
  EXPECT_EQ(ble_line_type_tag(max_tag), std::string(40, 'a'));
}

}  // namespace qv::wires::detail_ble_frame_test
