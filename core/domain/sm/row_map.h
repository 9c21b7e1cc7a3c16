// The rows of one state table: each key in exactly one state, with the instant
// it entered that state. Not thread-safe: the table or its owner guards it.
//
// Rows are kept in key order, so scans, expiry passes and replays visit them in
// the same order every time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "core/domain/sm/transition.h"

namespace qv::sm {

template <class Key, class State, class Payload, class Compare = std::less<>>
class RowMap {
 public:
  struct Row {
    State state;
    std::int64_t entered = 0;
    Payload payload{};
  };
  using Map = std::map<Key, Row, Compare>;
  using Change = StateChange<State>;

  template <class K>
  const Row* find(const K& key) const {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : &it->second;
  }
  template <class K>
  Row* find(const K& key) {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : &it->second;
  }

  // Inserts the row in `state` (entered = now) or moves it there. A row already
  // in `state` keeps its `entered` and yields no change. `fill(Row&, bool
  // created)` runs on every call, after the state is set, so the table decides
  // which payload fields an upsert changes.
  template <class Fill>
  std::optional<Change> upsert(const Key& key, State state, std::int64_t now, Fill&& fill) {
    auto [it, created] = rows_.try_emplace(key, Row{state, now, Payload{}});
    Row& row = it->second;
    std::optional<Change> change;
    if (created) {
      change = Change{std::nullopt, state, 0};
    } else if (row.state != state) {
      change = Change{row.state, state, held_ms(row.entered, now)};
      row.state = state;
      row.entered = now;
    }
    std::forward<Fill>(fill)(row, created);
    return change;
  }
  std::optional<Change> upsert(const Key& key, State state, std::int64_t now) {
    return upsert(key, state, now, [](Row&, bool) {});
  }

  // Takes the row out; no change when there is none.
  template <class K>
  std::optional<Change> remove(const K& key, std::int64_t now) {
    auto it = rows_.find(key);
    if (it == rows_.end()) return std::nullopt;
    Change change{it->second.state, std::nullopt, held_ms(it->second.entered, now)};
    rows_.erase(it);
    return change;
  }

  const Map& rows() const { return rows_; }
  Map& rows() { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

 private:
  Map rows_;
};

}  // namespace qv::sm
