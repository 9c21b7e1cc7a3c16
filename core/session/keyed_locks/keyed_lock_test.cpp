#include "core/session/keyed_locks/keyed_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::session {
namespace {

bool is_initial(const KeyedState& s) {
  return s.bytes.empty() && !s.flag_a && !s.flag_b && s.choice == KeyedState::kNone;
}

TEST(KeyedLock, HoldersOfOneKeyShareOneRecordAndOtherKeysDoNot) {
  auto first = keyed_lock_for("peer-shared");
  auto second = keyed_lock_for("peer-shared");
  auto other = keyed_lock_for("peer-other");
  ASSERT_TRUE(is_initial(first.record->state));
  EXPECT_EQ(first.key, "peer-shared");
  {
    std::lock_guard lock(first.record->mutex);
    first.record->state.flag_a = true;
    first.record->state.choice = 2;
  }
  std::lock_guard lock(second.record->mutex);
  EXPECT_TRUE(second.record->state.flag_a);
  EXPECT_EQ(second.record->state.choice, 2);
  EXPECT_TRUE(is_initial(other.record->state));
}

TEST(KeyedLock, ARecordWithoutHoldersIsForgottenAndComesBackFresh) {
  {
    auto held = keyed_lock_for("peer-dropped");
    held.record->state.bytes = {1, 2, 3};
    held.record->state.flag_b = true;
  }
  auto again = keyed_lock_for("peer-dropped");
  EXPECT_TRUE(is_initial(again.record->state));
}

TEST(KeyedLock, CallsForOtherKeysPruneDeadEntries) {
  auto warm = keyed_lock_for("prune-warm");  // sweeps what earlier tests left behind
  const std::size_t before = keyed_lock_registry_size();
  { auto a = keyed_lock_for("prune-a"), b = keyed_lock_for("prune-b"); }
  EXPECT_EQ(keyed_lock_registry_size(), before + 2);
  auto c = keyed_lock_for("prune-c");
  EXPECT_EQ(keyed_lock_registry_size(), before + 1);
}

TEST(KeyedLock, ConcurrentCallersOfOneKeyEndUpWithOneRecord) {
  auto anchor = keyed_lock_for("peer-raced");
  std::vector<std::shared_ptr<KeyedRecord>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = keyed_lock_for("peer-raced").record; });
  for (auto& t : threads) t.join();
  for (const auto& r : seen) EXPECT_EQ(r, anchor.record);
}

}  // namespace
}  // namespace qv::session
