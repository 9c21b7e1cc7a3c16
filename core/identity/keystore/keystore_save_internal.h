// Private to the key store: the save step for callers that already hold the
// store's save lock.
#pragma once

#include "core/identity/keystore/device_keystore.h"

namespace qv::identity::detail {

Status keystore_save_locked(DeviceKeystore& store, KeystoreBlob blob);

}  // namespace qv::identity::detail
