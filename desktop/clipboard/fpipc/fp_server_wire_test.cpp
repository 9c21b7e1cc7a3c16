#include "desktop/clipboard/fpipc/fp_server_wire.h"

#include <gtest/gtest.h>

#include "testing/fp_protocol_golden.h"

namespace qv::desktop::fpipc {
namespace {

namespace golden = testing::fp_golden;

// Reads from `bytes`, counting what was taken; past the end is the read error "end of stream".
struct Reader {
  std::string bytes;
  std::size_t pos = 0;
  FpResult<FpRequest> read() {
    return read_fp_request([this](char* buf, std::size_t n) -> FpResult<void> {
      if (bytes.size() - pos < n) return std::unexpected(std::string("end of stream"));
      std::copy_n(bytes.data() + pos, n, buf);
      pos += n;
      return {};
    });
  }
};


TEST(FpServerWire, RequestsItReads) {
  Reader list{golden::kListRequest + "extra bytes"};
  auto l = list.read();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->op, FpRequest::Op::List);
  EXPECT_EQ(list.pos, 2u) << "nothing after a LIST's two bytes is read";

  Reader whole{golden::kFetchAbWhole};
  EXPECT_EQ(whole.read(), (FpRequest{FpRequest::Op::Fetch, "ab", 0, 0}));
  Reader ranged{golden::kFetchRanged};
  EXPECT_EQ(ranged.read(), (FpRequest{FpRequest::Op::Fetch, "g-1", 100, 50}));

  const std::string id1024(1024, 'i');
  Reader longest{golden::bytes({3, 2}) + golden::le32(1024) + id1024 + std::string(16, '\0')};
  auto ok = longest.read();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->id, id1024);
}

TEST(FpServerWire, RequestsItRefuses) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
    std::size_t read;  // bytes taken before the refusal
  };
  const Case cases[] = {
      {"version 2", golden::bytes({2, 1}), "unsupported protocol version 2", 2},
      {"unknown op", golden::bytes({3, 9}), "unknown opcode 9", 2},
      {"id of 1025 bytes, refused unread", golden::bytes({3, 2}) + golden::le32(1025) + std::string(1025, 'i'),
       "clip id of 1025 bytes is too long", 6},
      {"id not utf-8", golden::bytes({3, 2}) + golden::le32(1) + "\xff" + std::string(16, '\0'), "clip id is not utf-8", 7},
      {"cut inside the range", golden::bytes({3, 2}) + golden::le32(1) + "a" + std::string(9, '\0'), "end of stream", 15},
      {"nothing at all", "", "end of stream", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r{c.bytes};
    auto got = r.read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
    EXPECT_EQ(r.pos, c.read);
  }
}

TEST(FpServerWire, RepliesAreTheGoldenBytes) {
  EXPECT_EQ(fp_error_reply("unsupported protocol version 2"), golden::kErrorVersion2);
  EXPECT_EQ(fp_list_reply({{"g-0", "", "d", 0, true}, {"g-1", "g-0", "a.txt", 5, false}}), golden::kListReply);
  EXPECT_EQ(std::string(kFpOkHeader) + fp_data_frame_head(3) + "hel" + fp_data_frame_head(2) + "lo" +
                std::string(kFpEndFrame),
            golden::kFetchReply);
  EXPECT_EQ(std::string(kFpOkHeader) + fp_data_frame_head(1) + "h" + fp_error_frame("gone"), golden::kFetchErrorFrame);
}

TEST(FpServerWire, ListLeavesOutUnsafeNamesAndWhatIsInside) {
  const std::vector<FpListEntry> in = {
      {"g-0", "", "..", 0, true},      {"g-1", "g-0", "inside", 1, false}, {"g-2", "", "a/b", 1, false},
      {"g-3", "", "ok", 0, true},      {"g-4", "g-3", "fine", 2, false},   {"g-5", "", std::string("n\0ul", 4), 1, false},
      {"g-6", "", "back\\slash", 1, false}, {"g-7", "g-9", "orphan", 1, false}, {"g-8", "", ".", 0, true},
  };
  auto kept = fp_servable_entries(in);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "g-3");
  EXPECT_EQ(kept[1].id, "g-4");
}

}  // namespace
}  // namespace qv::desktop::fpipc
