// The "app_update" member of "services": the app-update policy's verdict, or
// "busy" while its lock is held. It is the one service member without a
// "name" of its own.
//
// The account services register a provider that only tries the policy's lock
// (never waits): `busy` when that fails or the lock is poisoned, otherwise the
// four values read under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::introspect {

enum class UpdateVerdict : std::uint8_t { None = 0, Available = 1, Required = 2 };
// "none", "available" or "required".
std::string_view update_verdict_name(UpdateVerdict v);

enum class BuildPlatform : std::uint8_t { Android = 0, Ios = 1, Desktop = 2 };
// "Android", "Ios" or "Desktop".
std::string_view build_platform_name(BuildPlatform p);

struct BuildRecord {
  BuildPlatform platform = BuildPlatform::Desktop;
  std::uint32_t build = 0;
};

struct AppUpdateRead {
  bool busy = false;  // the policy's lock was held or poisoned; the rest is unread
  UpdateVerdict kind = UpdateVerdict::None;
  std::uint32_t min_build = 0;
  std::optional<BuildRecord> build;
  std::optional<std::uint64_t> last_fetch_ms;  // monotonic instant of the last client-policy fetch
};

// "busy", or {"build": "Desktop/412" or null, "kind", "last_fetch_age_s": whole
// seconds since the last fetch at `now_ms` (0 for a fetch after now) or null, "min_build"}.
nlohmann::json app_update_value(const AppUpdateRead& read, std::uint64_t now_ms);

}  // namespace qv::introspect
