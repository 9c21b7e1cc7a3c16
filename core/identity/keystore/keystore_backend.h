// Which facility protects this device's key store, for the `keystore_backend`
// command. Thread-safe; takes the sealing lock briefly.
#pragma once

#include "core/identity/keystore/device_keystore.h"
#include "core/platform/host_key_store/host_key_store.h"

namespace qv::identity {

// PassphraseWrappedFile for a version 1 store; otherwise the registered host
// key store's backend, or DesktopOsKeyring when none is registered or it does
// not know (255, or a value outside the known ones).
platform::KeystoreBackend keystore_backend_kind(DeviceKeystore& store);

}  // namespace qv::identity
