#include "core/wires/server_signal/relay_line.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::wires {
namespace {

constexpr std::size_t kChunk = 48'000;
constexpr std::size_t kMax = 262'144;

struct ChunkCase {
  const char* name;
  std::size_t line_bytes;
  std::vector<std::pair<std::uint8_t, std::size_t>> chunks;  // flag, line bytes carried
};

class RelayLineChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(RelayLineChunks, CutsAndReassembles) {
  const auto& c = GetParam();
  std::string line(c.line_bytes, 'x');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  auto chunks = relay_line_chunks(line, kChunk, kMax);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().text;
  ASSERT_EQ(chunks->size(), c.chunks.size());
  RelayLineAssembler assembler(kMax);
  std::optional<std::string> got;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const auto& chunk = (*chunks)[i];
    EXPECT_EQ(chunk[0], c.chunks[i].first) << i;
    EXPECT_EQ(chunk.size() - 1, c.chunks[i].second) << i;
    auto fed = assembler.feed(chunk);
    ASSERT_TRUE(fed.has_value()) << fed.error().text;
    EXPECT_EQ(fed->has_value(), i + 1 == chunks->size());
    if (*fed) got = **fed;
  }
  EXPECT_EQ(got, line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayLineChunks,
    ::testing::Values(ChunkCase{"empty_line_is_one_zero_byte", 0, {{0, 0}}},
                      ChunkCase{"one_byte", 1, {{0, 1}}},
                      ChunkCase{"exactly_one_chunk", 48'000, {{0, 48'000}}},
                      ChunkCase{"one_byte_over_a_chunk", 48'001, {{1, 48'000}, {0, 1}}},
                      ChunkCase{"two_hundred_kib_in_five", 200 * 1024,
                                {{1, 48'000}, {1, 48'000}, {1, 48'000}, {1, 48'000}, {0, 12'800}}},
                      ChunkCase{"largest_line", 262'144,
                                {{1, 48'000}, {1, 48'000}, {1, 48'000}, {1, 48'000}, {1, 48'000}, {0, 22'144}}}),
    [](const ::testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.name); });

TEST(RelayLine, SenderRefusesALineTheReceiverWouldRefuse) {
  auto chunks = relay_line_chunks(std::string(kMax + 1, 'x'), kChunk, kMax);
  ASSERT_FALSE(chunks.has_value());
  EXPECT_EQ(chunks.error().kind, ErrorKind::Protocol);
  EXPECT_EQ(chunks.error().text, "signal control message exceeds max size: 262145 > 262144");
}

TEST(RelayLine, ReceiverRefusesALineOverTheMaximumAndStartsAfresh) {
  RelayLineAssembler assembler(kMax);
  crypto::Bytes more(kChunk + 1, 'x');
  more[0] = 1;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(assembler.feed(more).has_value());
  crypto::Bytes last(22'145 + 1, 'x');  // 262,145 in all
  last[0] = 0;
  auto over = assembler.feed(last);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text, "signal control message exceeds max size: 262145 > 262144");
  EXPECT_EQ(assembler.pending_bytes(), 0u);
  const crypto::Bytes small{0, '{', '}'};
  auto next = assembler.feed(small);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::optional<std::string>("{}"));
}

TEST(RelayLine, EmptyPayloadIsSkippedAndBadUtf8Refused) {
  RelayLineAssembler assembler(kMax);
  auto skipped = assembler.feed({});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  const crypto::Bytes bad{0, 0xFF};
  auto refused = assembler.feed(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with("signal deliver not utf-8: ")) << refused.error().text;
}

}  // namespace
}  // namespace qv::wires
