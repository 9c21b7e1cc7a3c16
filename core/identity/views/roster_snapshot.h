// A copy of the roster for readers outside the identity area.
#pragma once

#include <string>

#include "core/identity/roster/roster_store.h"

namespace qv::identity {

struct RosterSnapshot {
  std::string owner;  // the device id the roster belongs to
  RosterContents contents;
};

// Copies under the roster lock. Thread-safe; never blocks on the disk.
RosterSnapshot roster_snapshot(const RosterStore& store);

}  // namespace qv::identity
