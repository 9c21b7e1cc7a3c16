// The shell's transfer registries' records: one SendEntry per send session a
// command opened (CoreState.send, "send lock"), found by its session id text
// and shared by reference, so a command that found one keeps using it while
// another removes it; and the receiver start_receiver keeps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/command_error.h"
#include "core/domain/named_mutex.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "desktop/commands/file_meta_args.h"
#include "desktop/state/core_state.h"

namespace qv::desktop {

struct SendEntry {
  SendEntry(sessions::SendSessionHandle h, std::shared_ptr<sessions::SendListener> l, std::vector<SessionFile> f)
      : handle(std::move(h)), listener(std::move(l)), files("files lock", std::move(f)) {}

  // Dropping the last reference unregisters the session from the core.
  sessions::SendSessionHandle handle;
  std::shared_ptr<sessions::SendListener> listener;
  NamedMutex<std::vector<SessionFile>> files;

  const std::string& session_id() const { return handle.session_id_text(); }
};

// Whichever variant of the core's receiver start_receiver started: both
// stop through it. A guest's (nearby-only) receiver is replaced by the
// account's once an account appears.
struct ShellReceiver {
  std::unique_ptr<sessions::CoreReceiver> receiver;
  bool with_account = false;
};

// The entry under exactly `session_id`; InvalidArgument "unknown session_id:
// {}" (the id as received) otherwise. "send lock" only for the lookup.
std::expected<std::shared_ptr<SendEntry>, CommandError> session_by_id(CoreState& state, std::string_view session_id);
// Inserts under the entry's session id, replacing (and releasing) any entry
// already there.
void insert_send_session(CoreState& state, std::shared_ptr<SendEntry> entry);
// Removes exactly `session_id`; an absent id is no error.
void remove_send_session(CoreState& state, std::string_view session_id);

}  // namespace qv::desktop
