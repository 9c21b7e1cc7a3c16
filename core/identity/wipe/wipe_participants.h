// The stores and services outside the identity area that the local wipe
// resets. Each joins the registry for one stage; the wipe runs the stages in
// a fixed order and, within a stage, the participants in the order they
// joined. A participant resets only its own state, under its own lock, and
// must not call back into the wipe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/wipe/wipe_cause.h"

namespace qv::identity {

enum class WipeStage : std::uint8_t {
  StopLiveServices,    // close the signalling connection, stop the presence heartbeat
  ResetAccountStores,  // contacts, labels, groups, caches ... the roster, the LAN address book
  ResetLinkMemo,       // the link memo and the lists that belong with it
  RefeedDiscovery,     // re-feed friend LAN sightings, clear the dark aliases
  EndPairings,         // end quick-share sessions, cancel in-flight pairings
  NotifyFriends,       // friendship-ended rows, friend listener, refresh
  RestartDiscovery,    // restart discovery, write the emptied pairing records
  ResetClipboard,      // clipboard preferences with sharing disabled (resetting causes only)
  ResetAppSettings,    // app settings to their reset state, auto-delete period 0 (resetting causes only)
};

using WipeStep = std::function<Status(WipeCause)>;

class WipeParticipants {
 public:
  // Adds `step` to `stage` under `name` (shown in the warning when it fails).
  void join(WipeStage stage, std::string name, WipeStep step);

  struct Entry {
    WipeStage stage;
    std::string name;
    WipeStep step;
  };
  // The participants of `stage`, in the order they joined (a copy, so a step
  // may run without the registry's lock).
  std::vector<Entry> of(WipeStage stage) const;

 private:
  NamedMutex<std::vector<Entry>> entries_{"wipe participants lock"};
};

}  // namespace qv::identity
