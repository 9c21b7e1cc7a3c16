/*
 * Runs one table of inserts through a set of capacity two and checks, after each insert, both the
 * answer and the full contents, oldest first.
 */
#include "core/domain/bounded_seen_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace bounded_seen_set_test_detail {

std::vector<std::string> held(const BoundedSeenSet& s) {
  std::vector<std::string> out;
  s.for_each([&](std::string_view k, const SeenMark&) { out.emplace_back(k); });
  return out;
}

TEST(BoundedSeenSet, NewKeysEvictTheOldestAndAKeySeenChangesNothing) {
  struct Step {
    const char* key;
    bool is_new;
    std::vector<std::string> after;
  };
  const Step steps[] = {
      {"a", true, {"a"}},
      {"b", true, {"a", "b"}},
      {"a", false, {"a", "b"}},  // seen: nothing evicted, its age kept
      {"c", true, {"b", "c"}},
      {"b", false, {"b", "c"}},
  };
  // The set lives across all steps, so a row depends on those before it: "c" pushes out "a"
  // because the repeated "a" was not made younger.
  BoundedSeenSet set(2);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(bounded_seen_insert(set, s.key), s.is_new);
    EXPECT_EQ(held(set), s.after);
  }
}

}  // namespace bounded_seen_set_test_detail
}  // namespace qv
