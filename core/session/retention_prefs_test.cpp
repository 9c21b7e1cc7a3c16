#include "core/session/retention_prefs.h"

#include <gtest/gtest.h>

namespace qv::session {
namespace {

TEST(RetentionPrefs, ReadsAsWrittenAndAsOlderAndLaterVersionsWrite) {
  struct Case {
    std::string text;
    std::optional<std::optional<std::uint32_t>> read;  // nullopt: refused
  };
  const Case cases[] = {
      {serialize_retention_prefs(7), std::optional<std::uint32_t>(7)},
      {serialize_retention_prefs(std::nullopt), std::optional<std::uint32_t>()},
      {R"({"auto_delete_days":0})", std::optional<std::uint32_t>()},
      {R"({})", std::optional<std::uint32_t>()},
      {R"({"auto_delete_days":30,"later":true})", std::optional<std::uint32_t>(30)},
      {R"({"auto_delete_dayr":7})", std::nullopt},
      {R"({"later":true})", std::nullopt},
      {R"({"auto_delete_days":-1})", std::nullopt},
      {R"({"auto_delete_days":4294967296})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_retention_prefs(c.text);
    ASSERT_EQ(r.has_value(), c.read.has_value()) << (r ? "" : r.error());
    if (r) EXPECT_EQ(*r, *c.read);
  }
}

// A store that a flipped bit damaged is moved aside and logged at open; one
// that still reads must not read as a window turned off.
TEST(RetentionPrefs, NoFlippedBitTurnsAWindowOffUnseen) {
  const std::string text = serialize_retention_prefs(7);
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = text;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      const auto r = parse_retention_prefs(flipped);
      EXPECT_TRUE(!r || r->has_value()) << flipped;
    }
  }
}

}  // namespace
}  // namespace qv::session
