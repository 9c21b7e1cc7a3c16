#include "core/session/app_pin.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <variant>

#include "core/domain/crypto/argon2id.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/obs/log.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/store_file.h"

namespace qv::session {
namespace {

constexpr std::uint32_t kPinFreeFailures = 5;
constexpr std::uint64_t kPinFirstLockSecs = 30;
constexpr std::uint64_t kPinMaxLockSecs = 900;

std::uint64_t pin_now_secs(const CoreSession& core) { return core.clock().unix_ms() / 1000; }

// The lock-out after `count` consecutive failures: none below 6, then 30 s
// doubling up to 900 s.
std::uint64_t pin_lock_secs(std::uint32_t count) {
  if (count <= kPinFreeFailures) return 0;
  const std::uint32_t shift = std::min<std::uint32_t>(count - (kPinFreeFailures + 1), 16);
  return std::min<std::uint64_t>(kPinFirstLockSecs << shift, kPinMaxLockSecs);
}

QvError pin_locked_error(std::uint64_t locked_until, std::uint64_t now) {
  return QvError(ErrorKind::InvalidArgument, fmt::format("app-pin-locked: retry in {}s", locked_until - now));
}

// The lock-out running now on `prefs`, as its error.
std::optional<QvError> running_lockout(const AppPrefs& prefs, std::uint64_t now) {
  if (prefs.pin && now < prefs.pin->locked_until) return pin_locked_error(prefs.pin->locked_until, now);
  return std::nullopt;
}

// The settings update of a PIN change, refused while a lock-out runs.
Status change_pin_record(CoreSession& core, std::optional<PinRecord> record) {
  const std::uint64_t now = pin_now_secs(core);
  std::optional<QvError> refused;
  Status s = update_app_settings_if(core, [&](AppPrefs& p) {
    refused = running_lockout(p, now);
    if (refused) return false;
    p.pin = std::move(record);
    return true;
  });
  if (refused) return fail(std::move(*refused));
  return s;
}

}  // namespace

Result<std::string> app_pin_kdf(std::string_view pin, crypto::ByteView salt16) {
  if (salt16.size() != crypto::kArgon2SaltSize) return fail(ErrorKind::Internal, "app pin kdf: salt is not 16 bytes");
  const crypto::ByteView password(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
  auto key = crypto::argon2id_derive_32(password, salt16.first<crypto::kArgon2SaltSize>());
  if (!key) return fail(ErrorKind::Internal, fmt::format("app pin kdf: {}", key.error().text));
  return crypto::hex_lower(key->view());
}

bool app_pin_set(CoreSession& core) {
  return core.app_settings().with([](const AppPrefs& p) { return p.pin.has_value(); });
}

Status set_app_pin(CoreSession& core, std::string_view pin) {
  if (pin.size() < kAppPinMinBytes || pin.size() > kAppPinMaxBytes) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("app PIN must be {}..={} characters", kAppPinMinBytes, kAppPinMaxBytes));
  }
  const auto salt = crypto::random_array<16>();
  auto hash = app_pin_kdf(pin, salt);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return change_pin_record(core, PinRecord{crypto::hex_lower(salt), std::move(*hash), 0, 0});
}

Status clear_app_pin(CoreSession& core) { return change_pin_record(core, std::nullopt); }

Result<bool> verify_app_pin(CoreSession& core, std::string_view pin) {
  const std::uint64_t now = pin_now_secs(core);
  struct Counted {
    std::string salt, hash;
  };
  std::optional<QvError> refused;
  std::optional<Counted> counted;
  Status recorded = core.app_settings_write_lock().with([&](std::monostate&) -> Status {
    std::string bytes;
    core.app_settings().with([&](AppPrefs& p) {
      if (!p.pin) {
        refused = QvError(ErrorKind::InvalidArgument, "app-pin-not-set: no app PIN on this device");
        return;
      }
      if (auto lock = running_lockout(p, now)) {
        refused = std::move(lock);
        return;
      }
      PinRecord& r = *p.pin;
      if (r.failures < std::numeric_limits<std::uint32_t>::max()) ++r.failures;
      const std::uint64_t lock_secs = pin_lock_secs(r.failures);
      r.locked_until = lock_secs == 0 ? 0 : now + lock_secs;
      counted = Counted{r.salt, r.hash};
      bytes = serialize_app_prefs(p);
    });
    if (refused) return {};
    return write_store_file(core.data_dir(), kAppSettingsFile, bytes, "write app settings");
  });
  if (refused) return fail(std::move(*refused));
  if (!recorded) {
    // A check that cannot leave its count on disk is refused: otherwise a
    // full disk would let every guess go uncounted across restarts.
    log::warn(kSettingsLogTarget, "persist app pin state failed", {{"error", format_qv_error(recorded.error())}});
    return fail(ErrorKind::Io, fmt::format("app pin: record attempt: {}", recorded.error().text));
  }

  auto salt = crypto::hex_decode(counted->salt);
  if (!salt) return fail(ErrorKind::Internal, fmt::format("app pin salt decode: {}", salt.error().text));
  auto candidate = app_pin_kdf(pin, *salt);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  const auto as_bytes = [](const std::string& s) {
    return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (candidate->size() != counted->hash.size() || !crypto::equal_ct(as_bytes(*candidate), as_bytes(counted->hash)))
    return false;

  Status reset = core.app_settings_write_lock().with([&](std::monostate&) -> Status {
    std::optional<std::string> bytes;
    core.app_settings().with([&](AppPrefs& p) {
      if (!p.pin) return;
      p.pin->failures = 0;
      p.pin->locked_until = 0;
      bytes = serialize_app_prefs(p);
    });
    if (!bytes) return {};
    return write_store_file(core.data_dir(), kAppSettingsFile, *bytes, "write app settings");
  });
  if (!reset) log::warn(kSettingsLogTarget, "persist app pin state failed", {{"error", format_qv_error(reset.error())}});
  return true;
}

}  // namespace qv::session
