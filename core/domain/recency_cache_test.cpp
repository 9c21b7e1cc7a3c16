#include "core/domain/recency_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace detail_recency_cache_test {

std::vector<std::string> recency_keys(const RecencyCache<std::uint8_t>& c) {
  std::vector<std::string> out;
  c.for_each([&](std::string_view k, const std::uint8_t&) { out.emplace_back(k); });
  return out;
}

TEST(RecencyCache, AtCapacityANewKeyDropsTheOldestButAnUpdateDropsNothing) {
  RecencyCache<std::uint8_t> c(2);
  lru_insert(c, "a", std::uint8_t{1});
  lru_insert(c, "b", std::uint8_t{2});
  lru_insert(c, "a", std::uint8_t{3});  // update: keeps its age, evicts nobody
  EXPECT_EQ(recency_keys(c), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*c.find("a"), 3);
  lru_insert(c, "c", std::uint8_t{4});  // new: the oldest ("a") goes
  EXPECT_EQ(recency_keys(c), (std::vector<std::string>{"b", "c"}));
}

TEST(RecencyCache, RemoveAnswersTheValueAndKeepsTheOrderOfTheRest) {
  RecencyCache<std::uint8_t> c(3);
  for (auto [k, v] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) lru_insert(c, k, std::uint8_t(v));
  EXPECT_EQ(lru_remove(c, "b"), std::optional<std::uint8_t>(2));
  EXPECT_EQ(lru_remove(c, "b"), std::nullopt);
  EXPECT_EQ(recency_keys(c), (std::vector<std::string>{"a", "c"}));
  // The freed slot takes a new key without evicting anyone.
  lru_insert(c, "d", std::uint8_t{4});
  EXPECT_EQ(recency_keys(c), (std::vector<std::string>{"a", "c", "d"}));
  // A removed key inserted again is the youngest.
  lru_remove(c, "a");
  lru_insert(c, "a", std::uint8_t{5});
  EXPECT_EQ(recency_keys(c), (std::vector<std::string>{"c", "d", "a"}));
}

}  // namespace detail_recency_cache_test
}  // namespace qv
