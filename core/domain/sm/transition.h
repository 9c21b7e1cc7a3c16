// What one change of a state table row produces, and the two log events every
// table writes under `qv::sm`.
//
// A table builds its records while it holds its lock and writes them only after
// releasing it (see TableOutput), so logging never runs under a table lock.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::sm {

// now - entered, saturating at the ends of the signed 64-bit range.
constexpr std::int64_t held_ms(std::int64_t entered, std::int64_t now) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, entered, &out)) {
    return entered > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// A clock reading as the signed millisecond value rows keep.
constexpr std::int64_t to_row_ms(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return ms > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

// What a row operation did to a row's state: from none (a new row), to none
// (a removed row), or from one state to another. Produced only when the state
// changed.
template <class State>
struct StateChange {
  std::optional<State> from;
  std::optional<State> to;
  std::int64_t held_ms = 0;
};

// One logged change. `from` and `to` are state names (nullopt: no row).
struct TransitionRecord {
  std::string_view sm;
  std::string id;
  std::string role;
  std::string session;
  std::optional<std::string_view> from;
  std::optional<std::string_view> to;
  std::int64_t held_ms = 0;
  std::string cause;

  friend bool operator==(const TransitionRecord&, const TransitionRecord&) = default;
};

// An event that named a row the table does not hold (or a refusal that tables
// report the same way). The table is unchanged.
struct StaleRecord {
  std::string_view sm;
  std::string id;
  std::string session;
  std::string cause;

  friend bool operator==(const StaleRecord&, const StaleRecord&) = default;
};

// Builds the record of a change; `state_name(State)` names the states.
template <class State>
TransitionRecord make_record(std::string_view sm, std::string id, std::string role, std::string session,
                             const StateChange<State>& change, std::string_view cause) {
  TransitionRecord r{sm, std::move(id), std::move(role), std::move(session), std::nullopt, std::nullopt,
                     change.held_ms, std::string(cause)};
  if (change.from) r.from = state_name(*change.from);
  if (change.to) r.to = state_name(*change.to);
  return r;
}

// "None", or "Some(" name ")".
std::string state_text(std::optional<std::string_view> state);

// Writes "state table transition" (debug, `qv::sm`): sm, id (first 16
// characters), role, session (first 12 characters), from, to, held_ms, cause.
void log_transition(const TransitionRecord& r);

// Writes "state table event names a row this table is not holding" (debug,
// `qv::sm`): sm, id (first 16 characters), session (first 12), stale=true, cause.
void log_stale(const StaleRecord& r);

}  // namespace qv::sm
