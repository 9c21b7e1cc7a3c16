// What the identity operations work on: the session's key store, the slot of
// the installed identity, and the clock that stamps new certificates. The
// data folder is the key store's. Both referenced objects must outlive every
// call; the context itself is a cheap view, copied freely.
#pragma once

#include <filesystem>

#include "core/identity/keystore/device_keystore.h"
#include "core/identity/state/identity_slot.h"
#include "core/platform/clocks.h"

namespace qv::identity {

struct IdentityContext {
  DeviceKeystore& keystore;
  IdentitySlot& identity;
  const Clock& clock = system_clock();

  const std::filesystem::path& data_dir() const { return keystore.data_folder(); }
};

}  // namespace qv::identity
