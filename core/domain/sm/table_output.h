// What state table operations produce while a lock is held: transition lines,
// stale lines and peer-phase events, kept in the order produced and written
// only once the lock is released.
//
//   sm::TableOutput out;                        // declared before the lock
//   owner_lock.with([&](auto& s) { s.relay.apply(key, ev, now, out); });
//   out.flush();                                // logs, then emits
//
// Anything left unflushed is written when the object is destroyed, so declare
// it outside the locked scope. Not thread-safe; one per operation.
#pragma once

#include <variant>
#include <vector>

#include "core/domain/sm/peer_phase.h"
#include "core/domain/sm/transition.h"

namespace qv::sm {

class TableOutput {
 public:
  using Item = std::variant<TransitionRecord, StaleRecord, PeerPhaseEvent>;

  TableOutput() = default;
  ~TableOutput() { flush(); }
  TableOutput(TableOutput&& other) noexcept : items_(std::move(other.items_)) { other.items_.clear(); }
  TableOutput& operator=(TableOutput&&) = delete;
  TableOutput(const TableOutput&) = delete;
  TableOutput& operator=(const TableOutput&) = delete;

  void add(TransitionRecord r) { items_.emplace_back(std::move(r)); }
  void add(StaleRecord r) { items_.emplace_back(std::move(r)); }
  void add(PeerPhaseEvent e) { items_.emplace_back(std::move(e)); }

  // Writes every item in order (log lines through the logging API, events to
  // the peer-phase slot) and empties the output. Call with no table lock held.
  void flush();

  const std::vector<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

}  // namespace qv::sm
