#include "core/session/introspect/app_update_section.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_values.h"

namespace qv::introspect {

std::string_view update_verdict_name(UpdateVerdict v) {
  switch (v) {
    case UpdateVerdict::None: return "none";
    case UpdateVerdict::Available: return "available";
    case UpdateVerdict::Required: return "required";
  }
  return "none";
}

std::string_view build_platform_name(BuildPlatform p) {
  switch (p) {
    case BuildPlatform::Android: return "Android";
    case BuildPlatform::Ios: return "Ios";
    case BuildPlatform::Desktop: return "Desktop";
  }
  return "Desktop";
}

nlohmann::json app_update_value(const AppUpdateRead& read, std::uint64_t now_ms) {
  if (read.busy) return obs::snapshot::busy();
  nlohmann::json build = nullptr;
  if (read.build) build = std::string(build_platform_name(read.build->platform)) + "/" + std::to_string(read.build->build);
  nlohmann::json age = nullptr;
  if (read.last_fetch_ms) age = (now_ms > *read.last_fetch_ms ? now_ms - *read.last_fetch_ms : 0) / 1000;
  return {{"build", std::move(build)},
          {"kind", update_verdict_name(read.kind)},
          {"last_fetch_age_s", std::move(age)},
          {"min_build", read.min_build}};
}

}  // namespace qv::introspect
