#include "core/domain/crypto/secret_bytes.h"
#include "core/identity/files/atomic_write.h"
#include "core/identity/files/read_whole_file.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/platform/host_key_store/host_key_store.h"

namespace qv::identity {
namespace {

// Under the save lock, with the wrapped key made for `salt` before it was
// taken. Nothing when the salt changed meanwhile (a re-key by a save): the
// caller wraps again.
std::optional<Status> rekey_locked(DeviceKeystore& store, const KeystoreSalt& salt,
                                   std::optional<platform::WrappedKey>& fresh) {
  auto plain = store.contents.with([](std::optional<KeystoreBlob>& c) {
    return c ? std::optional<crypto::SecretBytes>(encode_keystore_blob(*c)) : std::nullopt;
  });
  if (!plain) return Status{};
  if (store.sealing.with([](KeystoreSealing& s) { return s.salt; }) != salt) return std::nullopt;

  const auto& folder = store.data_folder();
  auto remove_backup = [&] {
    std::error_code ec;
    std::filesystem::remove(folder / std::string(names::kKeystoreBackupFile), ec);
  };
  if (!fresh) {
    remove_backup();
    return fail(ErrorKind::Keystore, "OS key store unavailable");
  }
  if (auto old = read_whole_file(folder / std::string(names::kKeystoreFile))) {
    (void)write_file_atomic(folder, names::kKeystoreBackupFile, *old);  // a failed backup is not fatal
  }
  auto written = write_keystore_file(store, fresh->key.key(), salt, crypto::ByteView(fresh->wrapped), plain->view());
  if (!written) {
    remove_backup();
    return written;
  }
  store.sealing.with([&](KeystoreSealing& s) {
    s.file_key = std::move(fresh->key);
    s.wrapped_key = std::move(fresh->wrapped);
  });
  return Status{};
}

}  // namespace

// The OS key store is asked before the save lock is taken, so writers and
// readers never wait on it.
Status rekey_keystore_to_os(DeviceKeystore& store) {
  for (;;) {
    if (!store.contents.with([](std::optional<KeystoreBlob>& c) { return c.has_value(); })) return {};
    const KeystoreSalt salt = store.sealing.with([](KeystoreSealing& s) { return s.salt; });
    std::optional<platform::WrappedKey> fresh;
    if (platform::os_key_store_usable(store.data_folder())) fresh = platform::os_key_store_wrap(salt);
    auto done = store.save_lock.with([&](std::monostate&) { return rekey_locked(store, salt, fresh); });
    if (done) return std::move(*done);
  }
}

}  // namespace qv::identity
