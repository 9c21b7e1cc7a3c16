/*
 * Finds, inserts and removes send sessions in the map behind state.send; entries are shared
 * pointers, so a caller's reference outlives the removal.
 */
#include "desktop/state/send_sessions.h"

namespace qv::desktop {

std::expected<std::shared_ptr<SendEntry>, CommandError> session_by_id(CoreState& state, std::string_view session_id) {
  auto entry = state.send.with([&](auto& map) -> std::shared_ptr<SendEntry> {
    auto it = map.find(std::string(session_id));
    return it == map.end() ? nullptr : it->second;
  });
  if (!entry) {
    return std::unexpected(CommandError{std::string(kind_name(ErrorKind::InvalidArgument)),
                                        "unknown session_id: " + std::string(session_id), std::nullopt});
  }
  return entry;
}

void insert_send_session(CoreState& state, std::shared_ptr<SendEntry> entry) {
  std::shared_ptr<SendEntry> replaced;
  const std::string id = entry->session_id();
  state.send.with([&](auto& map) {
    auto& slot = map[id];
    // A new slot is null, so `replaced` stays empty on a first insert.
    replaced = std::move(slot);
    slot = std::move(entry);
  });
  // `replaced` goes here, outside "send lock": its handle unregisters a session.
}

void remove_send_session(CoreState& state, std::string_view session_id) {
  // Declared outside the locked block for the same reason as `replaced` above: this may be the
  // last reference, and it must go after the unlock.
  std::shared_ptr<SendEntry> removed;
  state.send.with([&](auto& map) {
    auto it = map.find(std::string(session_id));
    if (it == map.end()) return;
    removed = std::move(it->second);
    map.erase(it);
  });
}

}  // namespace qv::desktop
