/*
 * Applies numbered edges to a single optional row under its mutex. A caller takes a number from
 * next_app_lifecycle_edge and passes it to edge, which collects its log output while locked and
 * flushes it afterwards.
 */
#include "core/domain/sm/app_lifecycle_table.h"

#include <atomic>

#include "core/domain/sm/sm_names.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {

std::string_view state_name(AppLifecycleState s) {
  switch (s) {
    case AppLifecycleState::Foreground: return "Foreground";
    case AppLifecycleState::Background: return "Background";
  }
  return "Foreground";
}

std::uint64_t next_app_lifecycle_edge() {
  // Relaxed order is enough, since the atomic add alone makes the numbers distinct.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

bool AppLifecycleTable::edge(AppLifecycleState state, std::uint64_t edge_number, std::int64_t now) {
  TableOutput out;
  const bool changed = row_.with([&](std::optional<Row>& row) {
    if (row && row->edge >= edge_number) {
      out.add(StaleRecord{kAppLifecycle, {}, {}, "out-of-order lifecycle edge"});
      return false;
    }
    // The stored edge number stays as well: with 5 in the row, a repeat numbered 8 is dropped and
    // edge 6 can still apply.
    if (row && row->state == state) return false;
    StateChange<AppLifecycleState> change{std::nullopt, state, 0};
    // Reads the old row, so it must run before the row is replaced.
    if (row) change = {row->state, state, held_ms(row->entered, now)};
    row = Row{state, edge_number, now};
    out.add(make_record(kAppLifecycle, {}, {}, {}, change, "lifecycle edge"));
    return true;
  });
  out.flush();
  return changed;
}

std::optional<AppLifecycleState> AppLifecycleTable::state() const {
  return row_.with([](const std::optional<Row>& row) -> std::optional<AppLifecycleState> {
    if (!row) return std::nullopt;
    return row->state;
  });
}

AppLifecycleTable& app_lifecycle_table() {
  static AppLifecycleTable table;
  return table;
}

}  // namespace qv::sm
