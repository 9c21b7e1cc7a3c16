// `app_lifecycle`: whether the application is in the foreground. At most one
// row. Edges are numbered so that two edges raced from different threads are
// applied in number order and the loser is ignored.
//
// One process-wide table (app_lifecycle_table()), behind its own mutex; the
// class can also be built alone for tests. Thread-safe; logging happens after
// the lock is released. Nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/row_map.h"

namespace qv::sm {

enum class AppLifecycleState : std::uint8_t { Foreground = 0, Background = 1 };
std::string_view state_name(AppLifecycleState s);

// The next edge number from the process-wide counter (first value 1). Take it
// before reading the clock for the edge.
std::uint64_t next_app_lifecycle_edge();

class AppLifecycleTable {
 public:
  AppLifecycleTable() = default;
  AppLifecycleTable(const AppLifecycleTable&) = delete;
  AppLifecycleTable& operator=(const AppLifecycleTable&) = delete;

  // Applies one edge; answers whether the state changed. An edge whose number
  // is not above the last applied one is logged as out of order and ignored.
  // `now` is monotonic ms.
  bool edge(AppLifecycleState state, std::uint64_t edge_number, std::int64_t now);

  // The current state; nullopt before the first edge.
  std::optional<AppLifecycleState> state() const;

 private:
  struct Row {
    AppLifecycleState state = AppLifecycleState::Foreground;
    std::uint64_t edge = 0;
    std::int64_t entered = 0;
  };
  NamedMutex<std::optional<Row>> row_{"app_lifecycle table lock"};
};

// The process-wide table, created empty on first use.
AppLifecycleTable& app_lifecycle_table();

}  // namespace qv::sm
