#include "core/domain/capped_ordered_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

std::vector<std::string> keys_of(const CappedOrderedMap<int>& m) {
  std::vector<std::string> keys;
  m.for_each([&](std::string_view k, const int&) { keys.emplace_back(k); });
  return keys;
}

TEST(CappedOrderedMap, EvictsOldestInsertionFirst) {
  CappedOrderedMap<int> m(3);
  capped_map_insert(m, "a", 1);
  capped_map_insert(m, "b", 2);
  capped_map_insert(m, "c", 3);
  capped_map_insert(m, "a", 10);  // an update keeps a's age
  capped_map_insert(m, "d", 4);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(m.find("a"), nullptr);
  ASSERT_NE(m.find("d"), nullptr);
  EXPECT_EQ(*m.find("d"), 4);

  // The updated value was kept until a was evicted.
  CappedOrderedMap<int> n(2);
  capped_map_insert(n, "a", 1);
  capped_map_insert(n, "a", 2);
  EXPECT_EQ(n.size(), 1u);
  EXPECT_EQ(*n.find("a"), 2);
}

TEST(CappedOrderedMap, RemovedKeysLeaveTheOrder) {
  // The oldest key removed by other means: the next oldest is evicted instead.
  CappedOrderedMap<int> m(3);
  for (const char* k : {"a", "b", "c"}) capped_map_insert(m, k, 0);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  capped_map_insert(m, "d", 0);
  capped_map_insert(m, "e", 0);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"c", "d", "e"}));

  // A key inserted again after its removal is as young as its new insertion.
  CappedOrderedMap<int> r(3);
  capped_map_insert(r, "a", 1);
  capped_map_insert(r, "b", 2);
  r.erase("a");
  capped_map_insert(r, "c", 3);
  capped_map_insert(r, "a", 4);
  capped_map_insert(r, "d", 5);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(*r.find("a"), 4);
}

TEST(CappedOrderedMap, StaysBoundedUnderChurn) {
  CappedOrderedMap<int> m(4);
  capped_map_insert(m, "keep", 0);
  for (int i = 0; i < 10000; ++i) {
    const std::string k = "k" + std::to_string(i);
    capped_map_insert(m, k, i);
    ASSERT_TRUE(m.erase(k));
  }
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"keep"}));
  // After the churn, age order is intact: three fresh keys fit beside "keep",
  // the fourth evicts "keep" and nothing else.
  for (const char* k : {"x", "y", "z"}) capped_map_insert(m, k, 1);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"keep", "x", "y", "z"}));
  capped_map_insert(m, "w", 1);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_EQ(m.size(), 4u);
}

TEST(CappedOrderedMap, MovedMapKeepsWorking) {
  CappedOrderedMap<std::string> a(2);
  capped_map_insert(a, std::string(40, 'k'), std::string("v"));
  CappedOrderedMap<std::string> b = std::move(a);
  ASSERT_NE(b.find(std::string(40, 'k')), nullptr);
  capped_map_insert(b, "x", std::string("1"));
  capped_map_insert(b, "y", std::string("2"));
  EXPECT_FALSE(b.contains(std::string(40, 'k')));
  EXPECT_TRUE(b.contains("x"));
}

}  // namespace
}  // namespace qv
