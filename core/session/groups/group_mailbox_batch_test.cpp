#include "core/session/groups/group_mailbox_batch.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::groups {
namespace detail_group_mailbox_batch_test {

// The batch ref names the group only in the group-id forms the server issues.
TEST(GroupBatchRef, OnlyLowercaseHexOfTheGroupIdWidthsMakesARef) {
  const std::array<std::uint8_t, 8> nonce{0, 1, 2, 3, 0xab, 0xcd, 0xef, 0xff};
  const std::string text = "group batch_ref: group id must be lowercase hex of the group-id width";
  struct Case {
    std::string id;
    std::optional<std::string> ref;
  };
  const Case cases[] = {
      {std::string(32, 'a'), "g:" + std::string(32, 'a') + ":00010203abcdefff"},
      {"0123456789abcdef", "g:0123456789abcdef:00010203abcdefff"},
      {std::string(31, 'a') + "A", std::nullopt},
      {std::string(24, 'a'), std::nullopt},
      {std::string(31, 'a') + "g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto ref = group_batch_ref(c.id, nonce);
    if (c.ref) {
      ASSERT_TRUE(ref.has_value()) << ref.error().text;
      EXPECT_EQ(*ref, *c.ref);
    } else {
      ASSERT_FALSE(ref.has_value());
      EXPECT_EQ(ref.error().kind, ErrorKind::InvalidArgument);
      EXPECT_EQ(ref.error().text, text);
    }
  }
}

}  // namespace detail_group_mailbox_batch_test
}  // namespace qv::groups
