// One process-wide registry of per-key shared records. The send paths that
// must serialise their work per peer or per offer (the nearby send ladder, the
// post-accept ladder, the lane heal, the send to a friend) ask it for the
// record of their key and share it with every other holder of that key while
// any of them still holds it; a record nobody holds any more is forgotten at
// the next call.
//
// Thread-safe. keyed_lock_for takes the registry's own mutex for the whole
// call and returns before the caller locks the record, so the registry mutex is
// never held together with a record's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::session {

// What the holders of one key share. Its users give the fields their meaning
// and change them only under `mutex`.
struct KeyedState {
  static constexpr std::uint8_t kNone = 255;

  std::vector<std::uint8_t> bytes;
  bool flag_a = false;
  bool flag_b = false;
  std::uint8_t choice = kNone;
};

struct KeyedRecord {
  std::mutex mutex;
  KeyedState state;  // guarded by mutex
};

struct KeyedLock {
  std::string key;
  std::shared_ptr<KeyedRecord> record;
};

// The record of `key`: the one a live holder already has, else a fresh one in
// its initial state. Sweeps out every record without a holder first. Blocks
// only on the registry mutex; never fails.
KeyedLock keyed_lock_for(std::string_view key);

// Sets the mark of a record (`flag_a`) under its mutex: a resumed send holds
// this key. The nearby send ladder marks its own sends' records.
void mark_keyed_lock(KeyedRecord& record);

// How many keys the registry lists right now, dead or alive (for tests).
std::size_t keyed_lock_registry_size();

}  // namespace qv::session
