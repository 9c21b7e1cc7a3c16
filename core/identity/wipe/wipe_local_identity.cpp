#include "core/identity/wipe/wipe_local_identity.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/crypto/secret_bytes.h"
#include "core/identity/files/identity_file_io_internal.h"
#include "core/identity/identity_names.h"
#include "core/identity/keystore/keystore_names.h"
#include "core/identity/wipe/wipe_file_names.h"
#include "core/obs/log.h"
#include "core/platform/host_key_store/host_key_store.h"
#include "core/platform/posix/write_atomic.h"

namespace qv::identity {
namespace {

namespace fs = std::filesystem;

using files::errno_text;

// A missing file is fine; anything else is logged and skipped.
void remove_store_file(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / name;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  log::warn(kIdentityLogTarget, "wipe: removing a local store failed",
            {{"error", errno_text(errno)}, {"file", std::string(name)}});
}

template <std::size_t N>
void remove_store_files(const fs::path& dir, const std::array<std::string_view, N>& names) {
  for (auto name : names) remove_store_file(dir, name);
}

void remove_friend_device_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // a folder that cannot be listed is skipped
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(wipe_files::kFriendDevicesPrefix))
      names.push_back(std::move(name));
  }
  for (const auto& name : names) remove_store_file(dir, name);
}

// The key store's files go first, while its key and its OS key store item
// still exist: if keystore.bin cannot be removed, the wipe stops with the
// store still openable. Only then are the in-memory secrets and the item
// dropped. The save lock keeps a concurrent save from writing the file again
// in between.
Status wipe_keystore(DeviceKeystore& keystore) {
  std::optional<crypto::Bytes> wrapped;
  auto removed = keystore.save_lock.with([&](std::monostate&) -> Status {
    const fs::path dir = keystore.data_folder();
    ::unlink((dir / names::kKeystoreBackupFile).c_str());  // errors ignored
    if (::unlink((dir / names::kKeystoreFile).c_str()) != 0 && errno != ENOENT)
      return fail(ErrorKind::Keystore, fmt::format("remove keystore: {}", errno_text(errno)));
    keystore.contents.with([](std::optional<KeystoreBlob>& c) { c.reset(); });  // the blob wipes its secrets
    wrapped = keystore.sealing.with([](KeystoreSealing& s) {
      crypto::secure_zero(s.file_key.mutable_view());
      s.rekey_pending = true;
      // The wrapped key stays: the next save wraps a new key under a new salt.
      return s.wrapped_key;
    });
    return {};
  });
  if (!removed) return removed;
  if (wrapped) platform::os_key_store_delete(*wrapped);
  return {};
}

// Runs the participants of `stage`. `once_text` set: only the first failure
// is logged, with that text; else each failure is logged with its store.
void run_stage(const WipeParticipants& participants, WipeStage stage, WipeCause cause,
               std::optional<std::string_view> once_text = std::nullopt) {
  bool logged = false;
  for (const auto& p : participants.of(stage)) {
    auto r = p.step(cause);
    if (r) continue;
    const std::string err = format_qv_error(r.error());
    if (once_text) {
      if (!logged) log::warn(kIdentityLogTarget, *once_text, {{"err", err}});
      logged = true;
    } else {
      log::warn(kIdentityLogTarget, "wipe: a store reset failed", {{"store", p.name}, {"err", err}});
    }
  }
}

}  // namespace

Status wipe_local_identity(const IdentityContext& ctx, const WipeParticipants& participants, WipeCause cause) {
  const fs::path& dir = ctx.data_dir();
  const std::string account_id = [&] {
    auto id = ctx.identity.current_account_id();
    return id ? id->text() : std::string{};
  }();

  // Temporary files a killed writer left may hold a complete sealed key store
  // (the account secret among it): they go before anything else.
  platform::remove_atomic_temps(dir, false, names::kKeystoreFile);
  platform::remove_atomic_temps(dir, false);
  if (auto s = wipe_keystore(ctx.keystore); !s) return s;
  ctx.identity.clear_for_wipe();

  run_stage(participants, WipeStage::StopLiveServices, cause);
  run_stage(participants, WipeStage::ResetAccountStores, cause);
  remove_store_files(dir, wipe_files::kAccountFiles);
  run_stage(participants, WipeStage::ResetLinkMemo, cause);
  remove_friend_device_files(dir);
  run_stage(participants, WipeStage::RefeedDiscovery, cause);
  run_stage(participants, WipeStage::EndPairings, cause, "wipe: an in-flight pairing would not cancel");
  run_stage(participants, WipeStage::NotifyFriends, cause);
  run_stage(participants, WipeStage::RestartDiscovery, cause);
  remove_store_files(dir, wipe_files::kLateFiles);
  if (!wipe_keeps_preferences(cause)) {
    run_stage(participants, WipeStage::ResetClipboard, cause, "wipe: clipboard reset failed");
    run_stage(participants, WipeStage::ResetAppSettings, cause);
    remove_store_files(dir, wipe_files::kPreferenceFiles);
  }

  log::info(kIdentityLogTarget, "account revoke: wiped",
            {{"account_id", account_id.substr(0, 8)}, {"cause", wipe_cause_name(cause)}});
  return {};
}

}  // namespace qv::identity
