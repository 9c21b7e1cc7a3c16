#include "core/session/keyed_locks/keyed_lock.h"

#include <unordered_map>

namespace qv::session {
namespace keyed_lock_detail {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<KeyedRecord>> records;  // guarded by mutex
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: holders may outlive static teardown
  return *r;
}

}  // namespace keyed_lock_detail

KeyedLock keyed_lock_for(std::string_view key) {
  auto& reg = keyed_lock_detail::registry();
  std::lock_guard lock(reg.mutex);
  std::erase_if(reg.records, [](const auto& entry) { return entry.second.expired(); });
  std::string owned(key);
  auto& slot = reg.records[owned];
  if (auto live = slot.lock()) return KeyedLock{std::move(owned), std::move(live)};
  auto fresh = std::make_shared<KeyedRecord>();
  slot = fresh;
  return KeyedLock{std::move(owned), std::move(fresh)};
}

std::size_t keyed_lock_registry_size() {
  auto& reg = keyed_lock_detail::registry();
  std::lock_guard lock(reg.mutex);
  return reg.records.size();
}

void mark_keyed_lock(KeyedRecord& record) {
  std::lock_guard guard(record.mutex);
  record.state.flag_a = true;
}

}  // namespace qv::session
