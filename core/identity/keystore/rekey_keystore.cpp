#include "core/domain/crypto/secret_bytes.h"
#include "core/identity/files/atomic_write.h"
#include "core/identity/files/read_whole_file.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/platform/host_key_store/host_key_store.h"

namespace qv::identity {
namespace {

Status rekey_locked(DeviceKeystore& store) {
  auto plain = store.contents.with([](std::optional<KeystoreBlob>& c) {
    return c ? std::optional<crypto::SecretBytes>(encode_keystore_blob(*c)) : std::nullopt;
  });
  if (!plain) return {};
  const KeystoreSalt salt = store.sealing.with([](KeystoreSealing& s) { return s.salt; });

  const auto& folder = store.data_folder();
  auto remove_backup = [&] {
    std::error_code ec;
    std::filesystem::remove(folder / std::string(names::kKeystoreBackupFile), ec);
  };
  std::optional<platform::WrappedKey> fresh;
  if (platform::os_key_store_usable(folder)) fresh = platform::os_key_store_wrap(salt);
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
  return {};
}

}  // namespace

Status rekey_keystore_to_os(DeviceKeystore& store) {
  return store.save_lock.with([&](std::monostate&) { return rekey_locked(store); });
}

}  // namespace qv::identity
