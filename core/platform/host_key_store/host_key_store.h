// The operating system's key store, as the key store file uses it: a random file
// key is handed over ("wrapped") and only the wrapped form is kept in the file;
// the same store turns it back into the key ("unwrapped").
//
// Two paths serve every operation below. A platform layer may register one
// `HostKeyStore` process-wide; when none is registered (the desktop program's
// normal state) the operations use the system keychain directly, which on Linux
// is the Secret Service (one item per identifier, see keychain.h).
//
// None of the operations reports an error text: a failed wrap, unwrap or probe
// is "nothing" or "no", and the key store turns that into its own messages.
// Every function is thread-safe and may block on the keychain (a D-Bus round
// trip): call from a plain or blocking thread, never from a runtime worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::platform {

// Which facility protects the key store's key. The values are fixed; the
// `keystore_backend` command reports the name.
enum class KeystoreBackend : std::uint8_t {
  IosKeychainSecureEnclave = 0,
  IosKeychain = 1,
  AndroidKeystoreStrongBox = 2,
  AndroidKeystoreTee = 3,
  AndroidKeystoreSoftware = 4,
  DesktopOsKeyring = 5,
  PassphraseWrappedFile = 6,
};

// "IosKeychainSecureEnclave" ... "PassphraseWrappedFile".
std::string_view keystore_backend_name(KeystoreBackend b);

// The backend byte a HostKeyStore answers when it does not know.
inline constexpr std::uint8_t kBackendNotKnown = 255;

// A platform's own key store. Implementations must be thread-safe; they are
// called outside every core lock, from whatever thread asks.
class HostKeyStore {
 public:
  virtual ~HostKeyStore() = default;
  // The KeystoreBackend value that protects the keys, or kBackendNotKnown.
  virtual std::uint8_t backend() = 0;
  // Hands `key` to the store under `identifier`; returns the wrapped form.
  virtual Result<crypto::Bytes> wrap(crypto::ByteView key, crypto::ByteView identifier) = 0;
  // The key that `wrapped` stands for under `identifier`.
  virtual Result<crypto::SecretBytes> unwrap(crypto::ByteView wrapped, crypto::ByteView identifier) = 0;
  // Forgets the key of `wrapped`; failures are the store's own business.
  virtual void delete_wrapped(crypto::ByteView wrapped) = 0;
};

// Fills the process-wide slot ("host key store lock"); nullptr empties it. A new
// registration forgets the probe answer cached for the previous store.
void register_host_key_store(std::shared_ptr<HostKeyStore> store);

// The registered store (a new shared reference), or nullptr.
std::shared_ptr<HostKeyStore> registered_host_key_store();

// The keychain item name of a 16-byte identifier: "qv-filekey-" and 32
// lower-case hexadecimal digits (43 characters).
std::string os_key_store_item_name(std::span<const std::uint8_t, 16> identifier);

// Whether a new or re-keyed key store may rely on the OS key store. Yes when
// the registered store passes its probe; otherwise no for a data folder inside
// the temporary folder (TMPDIR, else "/tmp"); otherwise the keychain probe's
// answer. The registered store's answer is cached until the next registration;
// the keychain probe runs once per process.
bool os_key_store_usable(const std::filesystem::path& data_folder);

struct WrappedKey {
  crypto::SecretBytes key;  // 32 fresh random bytes
  crypto::Bytes wrapped;    // what the key store file keeps
};

// A fresh random 32-byte key handed to the OS key store under `identifier`.
std::optional<WrappedKey> os_key_store_wrap(std::span<const std::uint8_t, 16> identifier);

// The 32-byte key of `wrapped` under `identifier`. On the keychain path the
// wrapped bytes must be exactly the identifier's item name (no keychain call
// otherwise). Any answer that is not exactly 32 bytes is nothing.
std::optional<crypto::SecretBytes> os_key_store_unwrap(crypto::ByteView wrapped,
                                                       std::span<const std::uint8_t, 16> identifier);

// Forgets the key of `wrapped` (the local wipe). On the keychain path the item
// named by the wrapped bytes (when they are UTF-8) is deleted. Never fails.
void os_key_store_delete(crypto::ByteView wrapped);

}  // namespace qv::platform
