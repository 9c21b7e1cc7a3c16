/*
 * Combines two facts: whether the sealing state holds a wrapped key, and what the registered host
 * key store reports about itself.
 */
#include "core/identity/keystore/keystore_backend.h"

namespace qv::identity {

platform::KeystoreBackend keystore_backend_kind(DeviceKeystore& store) {
  using platform::KeystoreBackend;
  const bool wrapped = store.sealing.with([](KeystoreSealing& s) { return s.wrapped_key.has_value(); });
  if (!wrapped) return KeystoreBackend::PassphraseWrappedFile;
  auto host = platform::registered_host_key_store();
  if (!host) return KeystoreBackend::DesktopOsKeyring;
  const std::uint8_t b = host->backend();
  // Compared as a raw byte before the cast, so 255 takes the fallback.
  if (b > static_cast<std::uint8_t>(KeystoreBackend::PassphraseWrappedFile)) return KeystoreBackend::DesktopOsKeyring;
  return static_cast<KeystoreBackend>(b);
}

}  // namespace qv::identity
